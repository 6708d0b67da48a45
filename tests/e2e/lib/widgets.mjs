// The windows that the program draws itself (not its page), as the
// accessibility bus sees them: a session bus of the test's own, on which the
// program's GTK bridge and the window_widgets tool (tests/e2e/tools) meet.
import { execFile, spawn } from 'node:child_process';
import path from 'node:path';

const TOOL = process.env.ZODURAZ_WINDOW_WIDGETS ?? path.resolve('build/tests/e2e/window_widgets');

// A D-Bus session bus of the caller's own (the accessibility bus is started
// on it when the program first asks for it): {address, env, stop()}, ended by
// its pid.
export function sessionBus() {
  return new Promise((resolve, reject) => {
    const p = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    p.once('error', reject);
    p.once('exit', (code) => reject(new Error(`dbus-daemon ended with ${code} before it gave its address`)));
    p.stdout.on('data', (d) => {
      out += d;
      const line = out.split('\n');
      if (line.length < 2) return;
      const address = line[0].trim();
      resolve({
        address,
        env: { DBUS_SESSION_BUS_ADDRESS: address, NO_AT_BRIDGE: '0' },
        stop: () =>
          new Promise((done) => {
            if (p.exitCode !== null || p.signalCode !== null) return done();
            p.once('exit', () => done());
            p.kill('SIGTERM');
          }),
      });
    });
  });
}

// The labels' and buttons' texts of the program `pid`'s windows, or null
// while it is not on the bus; with `press`, the button of that label
// pressed (rejects when there is none).
export function windowWidgets(pid, bus, press) {
  return new Promise((resolve, reject) => {
    const args = press === undefined ? [String(pid)] : [String(pid), press];
    execFile(TOOL, args, { env: { ...process.env, ...bus.env }, timeout: 10000 }, (error, stdout, stderr) => {
      if (!error) return resolve(JSON.parse(stdout));
      if (press === undefined && /is not on the accessibility bus/.test(stderr)) return resolve(null);
      reject(new Error(`window_widgets ${args.join(' ')}: ${stderr || error.message}`));
    });
  });
}
