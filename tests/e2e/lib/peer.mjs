// A test peer as a child process: a node script that prints "PORT <n>" and
// then one JSON report per line, and takes control lines on stdin (the fake
// DHD core, the Ember+ providers). Closing its stdin ends it.
import { spawn } from 'node:child_process';
import readline from 'node:readline';

import { sleep, waitFor } from './harness.mjs';

export async function startPeer(script, args = []) {
  const proc = spawn(process.execPath, [script, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  const events = [];
  let port = null;
  const lines = readline.createInterface({ input: proc.stdout });
  lines.on('line', (line) => {
    const m = /^PORT (\d+)$/.exec(line);
    if (m) port = Number(m[1]);
    else
      try {
        events.push(JSON.parse(line));
      } catch {
        /* not a report */
      }
  });
  const exited = new Promise((r) => proc.on('exit', r));
  await waitFor(() => port, { what: `${script} port` });
  return {
    addr: `127.0.0.1:${port}`,
    events,
    of: (ev) => events.filter((e) => e.ev === ev),
    control: (line) => proc.stdin.write(line + '\n'),
    async stop() {
      proc.stdin.end();
      await Promise.race([exited, sleep(2000)]);
      if (proc.exitCode === null) proc.kill('SIGKILL');
    },
  };
}
