// End-to-end harness: starts the real program under the current display
// with automation allowed, attaches WebKitWebDriver to it and offers a small
// WebDriver client. Each program runs with its own temporary home, so tests
// can run side by side.

import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const BINARY = process.env.ZODURAZ_BINARY ?? path.resolve('build/korvane-surface');
const DRIVER = process.env.WEBKIT_WEBDRIVER ?? '/usr/bin/WebKitWebDriver';
// Set by scripts/run-sanitize.sh for a sanitizer build: stop() then ends the
// program like closing its window, so that its leak check runs, and a
// sanitizer report in its output is kept in this folder (the script fails
// when the folder is not empty) and shown.
const SANITIZER_REPORTS = process.env.ZODURAZ_SANITIZER_REPORTS;
const SANITIZER_REPORT = /^==\d+==ERROR: \w+Sanitizer|: runtime error: |^WARNING: ThreadSanitizer/m;

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

export async function waitFor(fn, { timeout = 10000, interval = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last}` : ''}`);
    await sleep(interval);
  }
}

// A profile: the folders the program keeps between runs. Reuse one across
// launches to test what survives a restart.
export function makeProfile() {
  const root = mkdtempSync(path.join(os.tmpdir(), 'kvz-e2e-'));
  const dirs = {
    root,
    HOME: path.join(root, 'home'),
    XDG_RUNTIME_DIR: path.join(root, 'run'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
    XDG_STATE_HOME: path.join(root, 'state'),
    ProgramData: path.join(root, 'programdata'),
  };
  for (const [k, d] of Object.entries(dirs)) if (k !== 'root') mkdirSync(d, { recursive: true, mode: 0o700 });
  const remove = () => {
    try {
      rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    } catch {
      /* a helper process of the killed program may still be writing */
    }
  };
  return { ...dirs, remove };
}

// Drivers still running when the test process ends are stopped with it.
const leftovers = new Set();
process.on('exit', () => {
  for (const p of leftovers) p.kill('SIGKILL');
});

class Driver {
  constructor(base) {
    this.base = base;
    this.session = null;
  }

  async request(method, url, body) {
    const res = await fetch(this.base + url, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(60000),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${url}: ${json.value?.error}: ${json.value?.message}`);
    return json.value;
  }

  s(url) {
    return `/session/${this.session}${url}`;
  }

  // Runs `script` (a function body) in the page and gives its result.
  exec(script, ...args) {
    return this.request('POST', this.s('/execute/sync'), { script, args });
  }

  // Runs an async function body; `done` is its last argument.
  execAsync(script, ...args) {
    return this.request('POST', this.s('/execute/async'), { script, args });
  }

  title() {
    return this.request('GET', this.s('/title'));
  }

  async find(css) {
    const v = await this.request('POST', this.s('/element'), { using: 'css selector', value: css });
    return Object.values(v)[0];
  }

  async findAll(css) {
    const v = await this.request('POST', this.s('/elements'), { using: 'css selector', value: css });
    return v.map((e) => Object.values(e)[0]);
  }

  click(el) {
    return this.request('POST', this.s(`/element/${el}/click`), {});
  }

  sendKeys(el, text) {
    return this.request('POST', this.s(`/element/${el}/value`), { text });
  }

  text(el) {
    return this.request('GET', this.s(`/element/${el}/text`));
  }

  attr(el, name) {
    return this.request('GET', this.s(`/element/${el}/attribute/${name}`));
  }

  actions(actions) {
    return this.request('POST', this.s('/actions'), { actions });
  }

  closeWindow() {
    return this.request('DELETE', this.s('/window')).catch(() => {});
  }

  // invoke() through the page's bridge: {ok, value} or {ok:false, error}.
  invoke(cmd, args = {}) {
    return this.execAsync(
      `const done = arguments[arguments.length - 1];
       window.__ZODURAZ__.invoke(arguments[0], arguments[1]).then(
         (value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`,
      cmd,
      args,
    );
  }
}

// Starts the program with `profile` and attaches a driver. Gives
// {app, driver, exited (promise of the exit code), stop()}. Under automation
// the program loads its page when the driver attaches: with `attach` false
// the page waits until the test calls `attach()`. `display` runs the program
// on another X display than the test's own.
export async function launch(profile, { env = {}, automation = true, attach = true, display } = {}) {
  const inspectorPort = await freePort();
  const appEnv = {
    ...process.env,
    HOME: profile.HOME,
    XDG_RUNTIME_DIR: profile.XDG_RUNTIME_DIR,
    XDG_CONFIG_HOME: profile.XDG_CONFIG_HOME,
    XDG_DATA_HOME: profile.XDG_DATA_HOME,
    XDG_CACHE_HOME: profile.XDG_CACHE_HOME,
    XDG_STATE_HOME: profile.XDG_STATE_HOME,
    ProgramData: profile.ProgramData,
    WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}`,
    ...(automation ? { ZODURAZ_AUTOMATION: '1' } : {}),
    ...(display ? { DISPLAY: display } : {}),
    ...env,
  };
  const app = spawn(BINARY, [], { env: appEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  app.stderr.on('data', (d) => (stderr += d));
  app.stdout.on('data', () => {});
  const exited = new Promise((resolve) => app.on('exit', (code, signal) => resolve(code ?? `signal ${signal}`)));
  // Once its output has been read to the end.
  const closed = new Promise((resolve) => app.on('close', resolve));

  const driverPort = await freePort();
  const driverProc = spawn(DRIVER, [`--port=${driverPort}`, '--host=127.0.0.1', `--target=127.0.0.1:${inspectorPort}`], {
    stdio: 'ignore',
  });
  driverProc.unref();
  leftovers.add(driverProc);
  driverProc.on('exit', () => leftovers.delete(driverProc));
  const driver = new Driver(`http://127.0.0.1:${driverPort}`);
  await waitFor(() => driver.request('GET', '/status').then(() => true), { what: 'WebKitWebDriver' });

  const attachDriver = async () => {
    const caps = { capabilities: { alwaysMatch: {} } };
    const created = await waitFor(() => driver.request('POST', '/session', caps), {
      timeout: 20000,
      interval: 200,
      what: 'automation session',
    });
    driver.session = created.sessionId;
    // The session attaches before the page's script has run.
    await waitFor(() => driver.exec('return !!(window.__ZODURAZ__ && document.readyState === "complete")'), {
      timeout: 20000,
      what: 'page bridge',
    });
  };
  if (attach) await attachDriver();

  const running = () => app.exitCode === null && app.signalCode === null;
  const stop = async () => {
    if (running() && SANITIZER_REPORTS) {
      app.kill('SIGTERM');
      await Promise.race([exited, sleep(30000)]);
    }
    if (running()) app.kill('SIGKILL');
    await exited;
    driverProc.kill('SIGKILL');
    if (SANITIZER_REPORTS) {
      await Promise.race([closed, sleep(10000)]);
      if (SANITIZER_REPORT.test(stderr)) {
        const file = path.join(SANITIZER_REPORTS, `${path.basename(process.argv[1] ?? 'e2e')}-${app.pid}.txt`);
        writeFileSync(file, stderr);
        process.stderr.write(`sanitizer report from the program (kept in ${file}):\n${stderr}\n`);
      }
    }
  };
  return { app, driver, exited, stop, attach: attachDriver, stderr: () => stderr };
}
