// Ports for the end-to-end tests: ones that stand for "nobody there", and
// the window of the program's own RTP-MIDI session ports.
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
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

// The window of session ports an MCU surface's program takes: 32 slots, a
// pair each.
const SESSION_WINDOW = 64;

function udpFree(port) {
  return new Promise((resolve) => {
    const s = dgram.createSocket('udp4');
    s.once('error', () => {
      s.close();
      resolve(false);
    });
    s.bind(port, '0.0.0.0', () => s.close(() => resolve(true)));
  });
}

/**
 * The first port of a window of 64 UDP ports that are all free now, for the
 * program's RTP-MIDI sessions (ZODURAZ_RTP_PORT_BASE): a program under test
 * then never meets another run's program or tests on the operator's 5100.
 * Chosen at random among the windows in 10000-19999, below the scripted
 * workstations' ports (20000 and up) and the system's ephemeral ones.
 */
export async function freeSessionWindow() {
  for (let attempt = 0; attempt < 100; attempt++) {
    const base = 10000 + SESSION_WINDOW * Math.floor(Math.random() * Math.floor(10000 / SESSION_WINDOW));
    let free = true;
    for (let port = base; port < base + SESSION_WINDOW && free; port++) free = await udpFree(port);
    if (free) return base;
  }
  throw new Error('no free window of RTP-MIDI session ports');
}
