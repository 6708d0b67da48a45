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
  // Control lines the peer could not carry out ({"ev":"control-error"}) that
  // no `command` call has answered for: `stop` fails on them.
  let answered = 0;
  const errors = () => events.filter((e) => e.ev === 'control-error');
  return {
    addr: `127.0.0.1:${port}`,
    port,
    events,
    of: (ev) => events.filter((e) => e.ev === ev),
    control: (line) => proc.stdin.write(line + '\n'),
    /** Sends a control line and waits until the peer carried it out; throws when it could not. */
    async command(line) {
      const cmd = line.trim().split(' ')[0];
      const count = (ev) => events.filter((e) => e.ev === ev && e.cmd === cmd).length;
      const acks = count('control');
      const refusals = count('control-error');
      proc.stdin.write(line + '\n');
      await waitFor(() => count('control') > acks || count('control-error') > refusals, { what: `peer carried out "${line}"` });
      if (count('control-error') > refusals) {
        answered++;
        const e = events.filter((x) => x.ev === 'control-error' && x.cmd === cmd).pop();
        throw new Error(`the peer could not carry out "${line}": ${e.reason ?? 'unknown'}`);
      }
    },
    async stop() {
      proc.stdin.end();
      await Promise.race([exited, sleep(2000)]);
      if (proc.exitCode === null) proc.kill('SIGKILL');
      const left = errors().slice(answered);
      if (left.length > 0) throw new Error(`the peer could not carry out: ${left.map((e) => `"${e.line}" (${e.reason})`).join(', ')}`);
    },
  };
}
