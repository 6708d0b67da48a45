// Ports for the end-to-end tests that stand for "nobody there".
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import readline from 'node:readline';

// The system's Python, as the C++ peers use: a version manager's shim in
// front of it costs seconds per start on a loaded machine.
const PYTHON = existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';

// Python holds the socket: node cannot bind a TCP socket without listening.
const HOLD = `
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
sys.stdin.read()
`;

/**
 * A loopback TCP port on which every connection is refused until `release`:
 * a socket bound to it and never listening is held by a child process, so no
 * test running at the same time can be handed that port and answer on it (as
 * it could if a free port were taken and closed again).
 */
export async function holdRefusedPort() {
  const proc = spawn(PYTHON, ['-c', HOLD], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  const port = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: proc.stdout });
    lines.once('line', (line) => resolve(Number(line)));
    proc.once('error', reject);
    proc.once('exit', (code) => reject(new Error(`the port holder ended (${code})`)));
  });
  if (!Number.isInteger(port) || port <= 0) throw new Error('the port holder gave no port');
  return {
    port,
    async release() {
      proc.stdin.end();
      await exited;
    },
  };
}
