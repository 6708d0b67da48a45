// Updates and news in the real program, with update_base pointing at a
// loopback HTTPS server (openssl s_server -WWW with a test CA).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { makeProfile, sleep, waitFor } from './lib/harness.mjs';
import { MENU, SOURCE_DIR, chooseMenuEntry, clickOn, onEl, present, start, textOf, waitPresent } from './lib/page.mjs';

const CONTROL = '[data-testid="update-control"]';
const NEWS = '[data-testid="news-viewer"]';

let dir;
let certs;
before(() => {
  dir = mkdtempSync(path.join(os.tmpdir(), 'kvz-e2e-update-'));
  certs = path.join(dir, 'certs');
  execFileSync('bash', [path.join(SOURCE_DIR, 'tests/http/make_certs.sh'), certs], { stdio: 'ignore' });
});
after(() => rmSync(dir, { recursive: true, force: true }));

/** openssl s_server -WWW over `root`; {port, stop}. */
async function httpsServer(root) {
  const p = spawn(
    'openssl',
    ['s_server', '-accept', '127.0.0.1:0', '-WWW', '-cert', path.join(certs, 'server.pem'), '-key', path.join(certs, 'server.key')],
    { cwd: root, stdio: ['ignore', 'pipe', 'ignore'] },
  );
  let out = '';
  p.stdout.on('data', (d) => (out += d));
  const port = await waitFor(() => Number(/ACCEPT 127\.0\.0\.1:(\d+)/.exec(out)?.[1]), { what: 's_server' });
  return { port, stop: () => p.kill('SIGKILL') };
}

/** A TCP server that accepts and never answers. */
async function stallServer() {
  const sockets = new Set();
  const srv = net.createServer((s) => sockets.add(s));
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return {
    port: srv.address().port,
    stop: () => {
      for (const s of sockets) s.destroy();
      srv.close();
    },
  };
}

/** A profile whose zoduraz.cfg names `base`, and a recording launcher. */
function setUp(base) {
  const profile = makeProfile();
  const cfgDir = path.join(profile.ProgramData, 'Ostraval', 'Korvane', 'Zoduraz');
  mkdirSync(cfgDir, { recursive: true });
  writeFileSync(path.join(cfgDir, 'zoduraz.cfg'), `update_base = ${base}\n`);
  const launcher = path.join(profile.root, 'launcher');
  const record = path.join(profile.root, 'launched');
  writeFileSync(launcher, `#!/bin/sh\nprintf '%s\\n' "$@" > "${record}.tmp"\nmv "${record}.tmp" "${record}"\n`);
  chmodSync(launcher, 0o700);
  const env = { SSL_CERT_FILE: path.join(certs, 'ca.pem'), ZODURAZ_LAUNCHER: launcher, TMPDIR: profile.root };
  return { profile, env, record };
}

test('a newer release turns the footer red; a click downloads, verifies and hands it over, then the program ends', async () => {
  const root = path.join(dir, 'www');
  const bytes = Buffer.from('a Debian package, or so it says\n'.repeat(1000));
  const digest = createHash('sha256').update(bytes).digest('hex').toUpperCase();
  mkdirSync(path.join(root, 'updates/zoduraz'), { recursive: true });
  mkdirSync(path.join(root, 'news'), { recursive: true });
  writeFileSync(path.join(root, 'updates/zoduraz/korvane-zoduraz_amd64.deb'), bytes);
  writeFileSync(path.join(root, 'news/index.html'), '<!doctype html><title>News</title><p>news</p>');
  const server = await httpsServer(root);
  const base = `https://127.0.0.1:${server.port}`;
  writeFileSync(path.join(root, 'updates/zoduraz/linux_version.txt'), `35.1017\r\n\r\n${digest}\r\n`);
  const { profile, env, record } = setUp(base);
  const run = await start(profile, { env });
  const d = run.driver;
  try {
    await waitFor(async () => (await onEl(d, CONTROL, 'el.dataset.state')) === 'available', { what: 'update available' });
    assert.equal(await textOf(d, CONTROL), 'Update available');
    assert.equal(await onEl(d, `${CONTROL} button`, 'el.title'), '35.1016 → 35.1017');

    // The page admits frames from its own origin and the update host only.
    const csp = await d.execAsync(
      `const done = arguments[arguments.length - 1];
       fetch(location.href).then((r) => done(r.headers.get('content-security-policy')), (e) => done(String(e)));`,
    );
    assert.match(csp, new RegExp(`(^|; )frame-src 'self' ${base.replace(/\./g, '\\.')};`));
    assert.doesNotMatch(csp, /\*|https:(?!\/\/127)/, 'nothing else remote');

    // News: the probe reached the page, so the viewer frames it.
    await chooseMenuEntry(d, MENU.news);
    await waitPresent(d, `${NEWS} iframe`, 'news frame');
    assert.equal(await onEl(d, `${NEWS} iframe`, 'el.getAttribute("src")'), `${base}/news/index.html`);
    await clickOn(d, `${NEWS} button.x`, 'news close button');
    await waitFor(async () => !(await present(d, NEWS)), { what: 'news viewer to close' });

    await clickOn(d, `${CONTROL} button`, 'Update available');
    const code = await Promise.race([run.exited, sleep(40000).then(() => 'still running')]);
    assert.equal(code, 0, 'the program ends with 0 after the hand-over');
    const handed = readFileSync(record, 'utf8').split('\n').filter(Boolean);
    assert.equal(handed.length, 1);
    assert.equal(path.basename(handed[0]), 'korvane-zoduraz_amd64.deb');
    assert.ok(readFileSync(handed[0]).equals(bytes), 'the launcher gets the verified file');
  } finally {
    await run.stop();
    server.stop();
    profile.remove();
  }
});

test('an unreachable update host: the check says "Update failed" and News says "No Internet connection."', async () => {
  const closed = await stallServer();
  const port = closed.port;
  closed.stop();
  const { profile, env } = setUp(`https://127.0.0.1:${port}`);
  const run = await start(profile, { env });
  const d = run.driver;
  try {
    // The start-up check failed quietly.
    await waitFor(async () => (await onEl(d, CONTROL, 'el.dataset.state')) === 'error', { what: 'check error' });
    assert.equal(await textOf(d, CONTROL), 'Check for Update');
    assert.equal(await present(d, '.toast'), false);
    await clickOn(d, `${CONTROL} button`, 'Check for Update');
    await waitFor(() => d.exec('return document.body.textContent.includes("Update failed")'), { what: 'Update failed' });
    assert.equal(await d.exec('return document.body.textContent.includes("You are up to date")'), false);

    await chooseMenuEntry(d, MENU.news);
    await waitFor(async () => (await textOf(d, NEWS))?.includes('No Internet connection.'), { what: 'no connection text' });
    assert.equal(await present(d, `${NEWS} iframe`), false);
  } finally {
    await run.stop();
    profile.remove();
  }
});

test('app_version answers at once while a check waits on a stalled server', async () => {
  const stall = await stallServer();
  const { profile, env } = setUp(`https://127.0.0.1:${stall.port}`);
  const run = await start(profile, { env });
  const d = run.driver;
  try {
    const r = await d.execAsync(
      `const done = arguments[arguments.length - 1];
       let checked = false;
       window.__ZODURAZ__.invoke('check_update').then(() => (checked = true), () => (checked = true));
       setTimeout(() => window.__ZODURAZ__.invoke('app_version').then(
         (v) => done({ v, checkedFirst: checked }), (e) => done({ e })), 100);`,
    );
    assert.equal(r.v, '35.1016');
    assert.equal(r.checkedFirst, false, 'app_version did not wait for the stalled check');
  } finally {
    await run.stop();
    stall.stop();
    profile.remove();
  }
});
