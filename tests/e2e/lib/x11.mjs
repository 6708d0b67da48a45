// What the X server says about the program's windows, and a display of a
// test's own with a window manager on it.
//
// A window is named by its id (a number: see windowOf, which finds the
// program's window by its process) or, on a display where only one program
// runs, by its title.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { note as noteForTest } from './diagnostics.mjs';

function x11(tool, args, display) {
  return execFileSync(tool, args, {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'ignore'],
    maxBuffer: 64 << 20,
    env: display ? { ...process.env, DISPLAY: display } : process.env,
  });
}

const select = (win) => (typeof win === 'number' ? ['-id', String(win)] : ['-name', win]);

// Map state of the top-level window `win` ("IsViewable", "IsUnMapped", …),
// or null while it does not exist.
export function mapState(win, display) {
  try {
    const m = /Map State: (\w+)/.exec(x11('xwininfo', select(win), display));
    return m ? m[1] : null;
  } catch {
    return null;
  }
}

// An X property of the top-level window `win`, as xprop prints it, or null
// while the window does not exist.
export function windowProperty(win, property, display) {
  try {
    return x11('xprop', [...select(win), property], display);
  } catch {
    return null;
  }
}

// The id of the client window named exactly `name`, or null.
export function windowId(name, display) {
  try {
    const m = /Window id: (0x[0-9a-f]+)/.exec(x11('xwininfo', ['-name', name], display));
    return m ? Number(m[1]) : null;
  } catch {
    return null;
  }
}

// The id of the top-level window titled `title` that the process `pid`
// made (its _NET_WM_PID), shown or not, or null while there is none. GDK
// gives the process's hidden group leader window the same pid, but no title.
export function windowOf(pid, title, display) {
  let ids;
  try {
    ids = x11('xdotool', ['search', '--pid', String(pid)], display).split('\n').filter(Boolean).map(Number);
  } catch {
    return null; // xdotool ends with 1 when nothing matches
  }
  for (const id of ids) {
    const name = windowProperty(id, '_NET_WM_NAME', display);
    if (name && name.includes(`= ${JSON.stringify(title)}`)) return id;
  }
  return null;
}

// Window ids of a property of the root window (_NET_ACTIVE_WINDOW,
// _NET_CLIENT_LIST_STACKING: bottom first), as numbers.
export function rootWindows(property, display) {
  try {
    return [...x11('xprop', ['-root', property], display).matchAll(/0x[0-9a-f]+/g)].map((m) => Number(m[0]));
  } catch {
    return [];
  }
}

// Asks the window manager to iconify the window (the ICCCM request a
// taskbar sends), and waits until it is unmapped.
export function iconify(id, display) {
  x11('xdotool', ['windowminimize', '--sync', String(id)], display);
}

// Servers still running when the test process ends go with it.
const servers = new Set();
process.on('exit', () => {
  for (const p of servers) p.kill('SIGKILL');
});
function track(child) {
  servers.add(child);
  child.once('exit', () => servers.delete(child));
  return child;
}

function waitExit(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null || child.pid === undefined) resolve();
    else child.once('exit', () => resolve());
  });
}

async function until(fn, what, timeout = 10000) {
  const end = Date.now() + timeout;
  while (!fn()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// An Xvfb display of the caller's own, with the Openbox window manager on
// it: the program started on it is the only one there, takes the focus when
// it shows its window and keeps it, and its windows are the only ones a
// lookup can find. The server takes the first display number that no other
// server holds (it checks the lock file and socket itself, -displayfd) and
// says which once it takes connections. Gives {display, stop()}; both servers
// are ended by their pids.
export async function startDisplay({ note = noteForTest } = {}) {
  const xvfb = track(spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  }));
  const display = await new Promise((resolve, reject) => {
    let got = '';
    xvfb.stdio[3].on('data', (d) => {
      got += d;
      if (got.includes('\n')) resolve(`:${got.trim()}`);
    });
    xvfb.once('exit', (code) => reject(new Error(`Xvfb ended with ${code} before it took a display`)));
    xvfb.once('error', (e) => reject(new Error(`Xvfb could not be started (${e.message}); 'make deps' installs it`)));
  });
  const home = mkdtempSync(path.join(os.tmpdir(), 'kvz-wm-'));
  // On a busy machine Openbox now and then ends with 1 as it starts, saying
  // nothing; the display is still there, so it is started again, and a
  // manager that keeps ending is reported with its code and what it said.
  // Each early end is noted in the test's diagnostics (`note`, by default
  // the running test's: diagnostics.mjs).
  const startWm = () => {
    const child = track(spawn('openbox', ['--sm-disable'], {
      stdio: ['ignore', 'ignore', 'pipe'],
      env: { ...process.env, DISPLAY: display, HOME: home, XDG_CONFIG_HOME: home, XDG_CACHE_HOME: home, XDG_DATA_HOME: home },
    }));
    const state = { child, error: null, ended: null, said: '' };
    child.once('error', (e) => (state.error = e));
    child.stderr.on('data', (d) => (state.said = (state.said + d).slice(-2000)));
    child.once('exit', (code, signal) => (state.ended = signal ?? `code ${code}`));
    return state;
  };
  let wm = startWm();
  let starts = 1;
  const stop = async () => {
    wm.child.kill('SIGTERM');
    await waitExit(wm.child);
    xvfb.kill('SIGTERM');
    await waitExit(xvfb);
    rmSync(home, { recursive: true, force: true });
  };
  try {
    await until(() => {
      if (wm.error) throw new Error(`openbox could not be started (${wm.error.message}); 'make deps' installs it`);
      if (rootWindows('_NET_SUPPORTING_WM_CHECK', display).length > 0) return true;
      if (wm.ended !== null) {
        const said = wm.said.trim() || 'it said nothing';
        note(`openbox ended (${wm.ended}) as it started on ${display}, start ${starts} of 3: ${said}`);
        if (starts >= 3) throw new Error(`openbox ended (${wm.ended}) ${starts} times before it managed ${display}: ${said}`);
        wm = startWm();
        starts++;
      }
      return false;
    }, 'the window manager', 30000);
  } catch (e) {
    await stop();
    throw e;
  }
  return { display, stop };
}

// The window tests' name for the same display.
export const startManagedDisplay = startDisplay;
