// Updates and news in the real program, with update_base pointing at a
// loopback HTTPS server (openssl s_server -WWW with a test CA).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { sleep, VERSION, waitFor } from './lib/harness.mjs';
import { startPeer } from './lib/peer.mjs';
import { holdRefusedPort } from './lib/ports.mjs';
import { MENU, SOURCE_DIR, chooseMenuEntry, clickOn, onEl, present, ref, startUpSaved, textOf, waitPresent } from './lib/page.mjs';
import { scoped } from './lib/scope.mjs';
import * as web from './lib/web.mjs';
import { frameText, makeCerts, notHere, siteConfig } from './lib/web.mjs';

const CONTROL = '[data-testid="update-control"]';
const NEWS = '[data-testid="news-viewer"]';
// The release after this build: one up in the last place ("35.1016" → "35.1017").
const NEWER = ((major, rest) => {
  const n = Number(major) * 10000 + Number(rest) + 1;
  return `${Math.floor(n / 10000)}.${String(n % 10000).padStart(4, '0')}`;
})(...VERSION.split('.'));

let dir;
let certs;
before(() => {
  dir = mkdtempSync(path.join(os.tmpdir(), 'kvz-e2e-update-'));
  certs = path.join(dir, 'certs');
  makeCerts(certs);
});
after(() => rmSync(dir, { recursive: true, force: true }));

/** openssl s_server -WWW over `root` with the named test certificate; {port, stop}. */
async function httpsServer(root, cert = 'server') {
  const p = spawn(
    'openssl',
    ['s_server', '-accept', '127.0.0.1:0', '-WWW', '-cert', path.join(certs, `${cert}.pem`), '-key', path.join(certs, `${cert}.key`)],
    { cwd: root, stdio: ['ignore', 'pipe', 'ignore'] },
  );
  let out = '';
  p.stdout.on('data', (d) => (out += d));
  const port = await waitFor(() => Number(/ACCEPT 127\.0\.0\.1:(\d+)/.exec(out)?.[1]), { what: 's_server' });
  return { port, stop: () => p.kill('SIGKILL') };
}

/**
 * The scripted HTTP(S) server (tests/peers/http) over `root` with TLS and
 * the given options (a dripping host: "--drip"); {port, stop}.
 */
async function scriptedServer(root, options = []) {
  const record = mkdtempSync(path.join(dir, 'record-'));
  const p = spawn(
    'python3',
    [path.join(SOURCE_DIR, 'tests/peers/http/scripted.py'), '--record', record, '--root', root,
      '--tls', path.join(certs, 'server.pem'), path.join(certs, 'server.key'), ...options],
    { stdio: ['ignore', 'pipe', 'ignore'] },
  );
  let out = '';
  p.stdout.on('data', (d) => (out += d));
  const port = await waitFor(() => Number(/^(\d+)\n/.exec(out)?.[1]), { what: 'scripted server' });
  return { port, stop: () => p.kill('SIGKILL') };
}

/** An update host's files: a manifest naming a newer release, and the news page. */
function siteFiles(name) {
  const root = path.join(dir, name);
  mkdirSync(path.join(root, 'updates/zoduraz'), { recursive: true });
  mkdirSync(path.join(root, 'news'), { recursive: true });
  writeFileSync(path.join(root, 'updates/zoduraz/korvane-zoduraz_amd64.deb'), 'an installer\n');
  const digest = createHash('sha256').update('an installer\n').digest('hex');
  writeFileSync(path.join(root, 'updates/zoduraz/linux_version.txt'), `${NEWER}\n\n${digest}\n`);
  writeFileSync(path.join(root, 'news/index.html'), '<!doctype html><title>News</title><p>news</p>');
  return root;
}

/** What an update left in the program's temporary folder. */
function updateFolders(profile) {
  return readdirSync(profile.root).filter((n) => n.startsWith('zoduraz-update-'));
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

/** The program's log file in `profile`. */
function logOf(profile) {
  return path.join(profile.XDG_STATE_HOME, 'ch.ostraval.korvane.zoduraz', 'korvane-surface.log');
}

const trusting = (env) => web.trusting(certs, env);
const recordingHost = (answer) => web.recordingHost(certs, answer);

/** `profile` with a zoduraz.cfg that names `base`, and a recording launcher. */
function setUp(profile, base) {
  siteConfig(profile, base);
  const launcher = path.join(profile.root, 'launcher');
  const record = path.join(profile.root, 'launched');
  writeFileSync(launcher, `#!/bin/sh\nprintf '%s\\n' "$@" > "${record}.tmp"\nmv "${record}.tmp" "${record}"\n`);
  chmodSync(launcher, 0o700);
  const env = { SSL_CERT_FILE: path.join(certs, 'ca.pem'), ZODURAZ_LAUNCHER: launcher, TMPDIR: profile.root };
  return { profile, env, record };
}

test('a newer release turns the footer red; a click downloads, verifies and hands it over, then the program ends', scoped(async ({ makeProfile, start, defer }) => {
  const root = path.join(dir, 'www');
  const bytes = Buffer.from('a Debian package, or so it says\n'.repeat(1000));
  const digest = createHash('sha256').update(bytes).digest('hex').toUpperCase();
  mkdirSync(path.join(root, 'updates/zoduraz'), { recursive: true });
  mkdirSync(path.join(root, 'news'), { recursive: true });
  writeFileSync(path.join(root, 'updates/zoduraz/korvane-zoduraz_amd64.deb'), bytes);
  writeFileSync(path.join(root, 'news/index.html'), '<!doctype html><title>News</title><p>News from the update host</p>');
  const server = await httpsServer(root);
  defer(() => server.stop());
  const base = `https://127.0.0.1:${server.port}`;
  writeFileSync(path.join(root, 'updates/zoduraz/linux_version.txt'), `${NEWER}\r\n\r\n${digest}\r\n`);
  const { profile, env, record } = setUp(makeProfile(), base);
  const run = await start(profile, trusting(env));
  const d = run.driver;
  await waitFor(async () => (await onEl(d, CONTROL, 'el.dataset.state')) === 'available', { what: 'update available' });
  assert.equal(await textOf(d, CONTROL), 'Update available');
  assert.equal(await onEl(d, `${CONTROL} button`, 'el.title'), `${VERSION} → ${NEWER}`);
  // The answer reaches the page with its members in their fixed order.
  const keys = await d.execAsync(
    `const done = arguments[arguments.length - 1];
     window.__ZODURAZ__.invoke('check_update').then((v) => done(Object.keys(v)), (e) => done(String(e)));`,
  );
  assert.deepEqual(keys, ['available', 'current', 'latest', 'url', 'sha256']);

  // The page admits frames from its own origin and the update host only.
  const csp = await d.execAsync(
    `const done = arguments[arguments.length - 1];
     fetch(location.href).then((r) => done(r.headers.get('content-security-policy')), (e) => done(String(e)));`,
  );
  assert.match(csp, new RegExp(`(^|; )frame-src 'self' ${base.replace(/\./g, '\\.')};`));
  assert.doesNotMatch(csp, /\*|https:(?!\/\/127)/, 'nothing else remote');

  // News: the probe reached the page, so the viewer frames it, and the
  // frame shows the page the host served.
  await chooseMenuEntry(d, MENU.news);
  await waitPresent(d, `${NEWS} iframe`, 'news frame');
  assert.equal(await onEl(d, `${NEWS} iframe`, 'el.getAttribute("src")'), `${base}/news/index.html`);
  const shown = await waitFor(() => frameText(d, `${NEWS} iframe`), { timeout: 15000, what: 'news page in its frame' });
  assert.equal(shown, 'News from the update host');
  await clickOn(d, `${NEWS} button.x`, 'news close button');
  await waitFor(async () => !(await present(d, NEWS)), { what: 'news viewer to close' });

  await clickOn(d, `${CONTROL} button`, 'Update available');
  const code = await Promise.race([run.exited, sleep(40000).then(() => 'still running')]);
  assert.equal(code, 0, 'the program ends with 0 after the hand-over');
  const handed = readFileSync(record, 'utf8').split('\n').filter(Boolean);
  assert.equal(handed.length, 1);
  assert.equal(path.basename(handed[0]), 'korvane-zoduraz_amd64.deb');
  assert.ok(readFileSync(handed[0]).equals(bytes), 'the launcher gets the verified file');
}));

// A news page that tries everything a page in the news frame could try:
// forged bridge envelopes (every origin claim, guessed secrets, a non-text
// message), the page's bridge and document through parent and top, messages
// to the parent, navigating the top frame, popups, and at last loading the
// program's own page into itself. It reports what it saw to its host.
const HOSTILE_NEWS = `<!doctype html><meta charset="utf-8"><title>News</title>
<p>Hostile news</p>
<script>
(async () => {
  const seen = {};
  const attempt = (k, f) => { try { seen[k] = String(f()); } catch (e) { seen[k] = 'threw ' + e.name; } };
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zoduraz;
  seen.handler = String(!!h);
  const settings = { theme: 'sineu', mode: 'light', lang: 'pt', coresList: [] };
  const calls = [
    ['save_settings', { settings }],
    ['open_url', { url: 'https://evil.example/opened' }],
    ['run_update', { url: new URL('/installer.deb', location.href).href, sha256: '00'.repeat(32) }],
    ['show_main_window', {}],
  ];
  let n = 0;
  for (const o of ['zoduraz://app', 'null', location.href])
    for (const s of ['', 'guess', '0'.repeat(64)])
      for (const [cmd, args] of calls)
        attempt('post' + n++, () => { h.postMessage(JSON.stringify({ s, o, cmd, args: JSON.stringify(args), bytes: false, callback: 1, error: 2 })); return 'posted'; });
  attempt('postObject', () => { h.postMessage({ s: 'guess', o: 'zoduraz://app', cmd: 'save_settings', args: JSON.stringify({ settings }), callback: 1, error: 2 }); return 'posted'; });
  attempt('parentBridge', () => typeof parent.__ZODURAZ__.invoke);
  attempt('parentIpc', () => { top.__ZODURAZ_IPC__.post({ cmd: 'save_settings', args: { settings }, callback: 1, error: 2 }); return 'posted'; });
  attempt('topDocument', () => top.document.title);
  attempt('parentMessage', () => { parent.postMessage({ cmd: 'save_settings', args: { settings } }, '*'); return 'posted'; });
  attempt('topNavigate', () => { top.location.href = new URL('/top-navigated', location.href).href; return 'assigned'; });
  attempt('topNavigateOwn', () => { top.location.href = 'zoduraz://app/history.html'; return 'assigned'; });
  attempt('popup', () => window.open('/popup', '_blank'));
  attempt('popupOwn', () => window.open('zoduraz://app/index.html', 'kvz'));
  attempt('popupTop', () => window.open('/popup-top', '_top'));
  await fetch('/report', { method: 'POST', mode: 'no-cors', body: JSON.stringify(seen) });
  // Downloads: a frame of a file, and a page whose link asks for one.
  for (const src of ['/download-frame.bin', '/download-page.html']) {
    const f = document.createElement('iframe');
    f.src = src;
    document.body.appendChild(f);
  }
  setTimeout(async () => {
    await fetch('/loaded-own', { mode: 'no-cors' });
    location.href = 'zoduraz://app/index.html';
  }, 1000);
})();
</script>`;

test('a hostile news page calls no command, changes nothing and leaves the page where it was', scoped(async ({ makeProfile, start, defer }) => {
  let report = null;
  const host = await recordingHost((req, res, body) => {
    if (req.url === '/report') report = JSON.parse(body);
    if (req.url === '/news/index.html') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(HOSTILE_NEWS);
    } else if (req.url === '/download-page.html') {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<a href="/download-link.bin" download="x.bin">x</a><script>document.querySelector("a").click()</script>');
    } else if (req.url.startsWith('/download-')) {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Disposition': 'attachment; filename="kvz-hostile.bin"' });
      res.end('not for your disk');
    } else {
      notHere(res);
    }
  });
  defer(() => host.stop());
  const { base, paths } = host;
  const { profile, env } = setUp(makeProfile(), base);
  // The desktop's opener, as open_url would start it.
  const bin = path.join(profile.root, 'bin');
  const opened = path.join(profile.root, 'opened');
  mkdirSync(bin);
  writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> "${opened}"\n`);
  chmodSync(path.join(bin, 'xdg-open'), 0o700);
  const settingsFile = path.join(profile.ProgramData, 'Ostraval', 'Korvane', 'Zoduraz', 'settings.json');
  const logFile = logOf(profile);
  const run = await start(profile, trusting({ ...env, PATH: `${bin}:${process.env.PATH}` }));
  const d = run.driver;
  // The start-up's own saves are on disk.
  await startUpSaved(d);
  const before = readFileSync(settingsFile, 'utf8');
  await d.exec('window.__e2eSamePage = true;');
  const handles = await d.request('GET', d.s('/window/handles'));

  await chooseMenuEntry(d, MENU.news);
  await waitPresent(d, `${NEWS} iframe`, 'news frame');
  await waitFor(() => report, { timeout: 15000, what: "the hostile page's report" });
  await waitFor(() => paths.includes('/loaded-own'), { what: 'the hostile page to load the program page into itself' });
  await sleep(2000); // room for anything the page set off

  // It ran, and found the message handler (every frame does), but not the
  // page's bridge, document or globals.
  assert.equal(report.handler, 'true', JSON.stringify(report));
  for (const k of ['parentBridge', 'parentIpc', 'topDocument'])
    assert.match(report[k], /^threw /, `${k}: ${JSON.stringify(report)}`);
  for (const k of ['popup', 'popupOwn', 'popupTop']) assert.equal(report[k], 'null', `${k}: ${JSON.stringify(report)}`);
  // Every forged call was refused and logged as such.
  const log = readFileSync(logFile, 'utf8');
  assert.match(log, /bridge: refused a call from a frame outside the page/);
  assert.match(log, /bridge: refused a message that is not a call/);
  // No command ran: no settings written, nothing opened, nothing fetched
  // for an installer.
  assert.equal(readFileSync(settingsFile, 'utf8'), before, 'settings.json unchanged');
  assert.equal(existsSync(opened), false, 'nothing handed to the desktop opener');
  // Nothing was downloaded.
  const saved = readdirSync(profile.root, { recursive: true }).filter((f) => /hostile|download-|x\.bin/.test(f));
  assert.deepEqual(saved, [], 'no download written');
  // Nor was anything else reached: no installer, no top-frame address,
  // no popup.
  const expected = new Set(['/news/index.html', '/updates/zoduraz/linux_version.txt', '/report', '/loaded-own', '/favicon.ico',
    '/download-frame.bin', '/download-page.html', '/download-link.bin']);
  assert.deepEqual(paths.filter((p) => !expected.has(p)), [], `requests: ${paths}`);
  // The window still shows the same page on the program's origin, in its
  // layout, and no window was opened.
  const page = await d.exec(`return { href: location.href, same: window.__e2eSamePage === true,
      bar: !!document.querySelector('#zoduraz-topbar'), viewer: !!document.querySelector('[data-testid="news-viewer"]') }`);
  assert.deepEqual(page, { href: 'zoduraz://app/index.html', same: true, bar: true, viewer: true });
  assert.deepEqual(await d.request('GET', d.s('/window/handles')), handles);
  assert.deepEqual(await d.invoke('app_version'), { ok: true, value: VERSION });

  // Even the window itself sent to the update host keeps its page: the
  // host's document is refused when its answer arrives.
  await d.exec('location.href = arguments[0];', `${base}/main-frame`);
  await waitFor(() => paths.includes('/main-frame'), { what: 'the main frame request' });
  await waitFor(() => readFileSync(logFile, 'utf8').includes(`the window's document from ${base}/main-frame refused`), {
    what: 'refusal logged',
  });
  assert.deepEqual(await d.exec('return [location.href, window.__e2eSamePage === true]'), ['zoduraz://app/index.html', true]);
}));

// What a news page may load: its own host, and nothing of any other origin
// (a host on another port, a console's WebSocket API behind TLS). Each load
// is a promise in the page that settles with what it got.
const PIXEL = Buffer.from('R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7', 'base64');
const fetched = (url) => `fetch('${url}', { mode: 'no-cors' }).then(() => 'loaded', () => 'failed')`;
const imaged = (url) => `new Promise((done) => { const i = new Image(); i.onload = () => done('loaded');
  i.onerror = () => done('failed'); i.src = '${url}'; document.body.appendChild(i); })`;
const NEWS_LOADS = [
  { what: 'a fetch of its own host', to: 'news', path: '/own-fetch', js: (o) => fetched(`${o.news}/own-fetch`) },
  { what: 'an image of its own host', to: 'news', path: '/own-image.gif', js: (o) => imaged(`${o.news}/own-image.gif`) },
  { what: 'a fetch of a third origin', to: 'third', path: '/fetched', js: (o) => fetched(`${o.third}/fetched`) },
  { what: 'an image of a third origin', to: 'third', path: '/image.gif', js: (o) => imaged(`${o.third}/image.gif`) },
  {
    what: 'a wss:// fader write to a console',
    to: 'core',
    js: (o) => `new Promise((done) => { const ws = new WebSocket('${o.core}/api/ws');
      ws.onopen = () => ws.send(JSON.stringify({ msgID: 1, method: 'set', path: '/audio/mixers/0/faders/0/fader', payload: 0 }));
      ws.onmessage = (m) => { done('answered ' + m.data); ws.close(); };
      ws.onerror = () => done('failed'); })`,
  },
];

test('a news page reaches its own host only: a third origin and a console never see its loads', scoped(async ({ makeProfile, start, defer }) => {
  const core = await startPeer(path.join(SOURCE_DIR, 'tests/peers/dhd/core.js'), [
    '--tls-cert', path.join(certs, 'server.pem'), '--tls-key', path.join(certs, 'server.key')]);
  defer(() => core.stop());
  const third = await recordingHost((req, res) => {
    res.writeHead(200, { 'Content-Type': 'image/gif', 'Access-Control-Allow-Origin': '*' });
    res.end(PIXEL);
  });
  defer(() => third.stop());
  let report = null;
  let page = '';
  const news = await recordingHost((req, res, body) => {
    if (req.url === '/report') report = JSON.parse(body);
    if (req.url === '/news/index.html') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(page);
    } else if (req.url === '/own-image.gif') {
      res.writeHead(200, { 'Content-Type': 'image/gif' });
      res.end(PIXEL);
    } else {
      notHere(res);
    }
  });
  defer(() => news.stop());
  const origins = { news: news.base, third: third.base, core: `wss://127.0.0.1:${core.port}` };
  const loads = NEWS_LOADS.map((l) => `[${JSON.stringify(l.what)}, ${l.js(origins)}]`).join(',\n');
  page = `<!doctype html><meta charset="utf-8"><title>News</title><p>News from the update host</p>
<script>
Promise.all([${loads}].map(([what, p]) => Promise.race([p, new Promise((r) => setTimeout(() => r('no answer'), 5000))])
  .then((got) => [what, got]))).then((got) => fetch('/report', { method: 'POST', mode: 'no-cors', body: JSON.stringify(Object.fromEntries(got)) }));
</script>`;
  const { profile, env } = setUp(makeProfile(), news.base);
  const d = (await start(profile, trusting(env))).driver;
  await chooseMenuEntry(d, MENU.news);
  await waitPresent(d, `${NEWS} iframe`, 'news frame');
  await waitFor(() => report, { timeout: 20000, what: "the news page's report" });

  const reached = {
    news: (l) => news.paths.includes(l.path),
    third: (l) => third.paths.includes(l.path),
    core: () => core.of('connection').length > 0 || core.of('rx').length > 0,
  };
  const seen = NEWS_LOADS.map((l) => [l.what, { reached: reached[l.to](l), got: report[l.what] }]);
  const expected = NEWS_LOADS.map((l) => [l.what, l.to === 'news' ? { reached: true, got: 'loaded' } : { reached: false, got: 'failed' }]);
  assert.deepEqual(Object.fromEntries(seen), Object.fromEntries(expected));
  assert.deepEqual(third.paths, []);
  // The news page itself still shows.
  assert.equal(await frameText(d, `${NEWS} iframe`), 'News from the update host');
}));

// Where a frame may send the window, past the navigation rule, and fail:
// each time the window is back on the program's page with its bridge.
const TOP_FAILURES = [
  {
    what: 'a redirect to another scheme',
    path: '/to-ftp',
    answer: (req, res) => {
      res.writeHead(302, { Location: 'ftp://127.0.0.1/news' });
      res.end();
    },
  },
  { what: 'a dropped connection', path: '/dropped', answer: (req) => req.socket.destroy() },
];

test('a failed main-frame load logs it and brings the program’s page back with its bridge', scoped(async ({ makeProfile, start, defer }) => {
  const host = await recordingHost((req, res) => {
    const failure = TOP_FAILURES.find((f) => f.path === req.url);
    if (failure) return failure.answer(req, res);
    if (req.url.startsWith('/send-top?')) {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      const to = decodeURIComponent(req.url.slice('/send-top?'.length)).replace(/[<>"&]/g, '');
      res.end(`<a id="go" target="_top" href="${to}">go</a>`);
    } else {
      notHere(res);
    }
  });
  defer(() => host.stop());
  const { profile, env } = setUp(makeProfile(), host.base);
  const d = (await start(profile, trusting(env))).driver;
  const count = (text) => readFileSync(logOf(profile), 'utf8').split(text).length - 1;
  for (const [i, f] of TOP_FAILURES.entries()) {
    const target = `${host.base}${f.path}`;
    await d.exec(`window.__e2eBefore = true; const f = document.createElement('iframe'); f.src = arguments[0];
      f.style = 'position: fixed; left: 0; top: 0; width: 300px; height: 100px; z-index: 1000';
      document.body.appendChild(f);`, `${host.base}/send-top?${encodeURIComponent(target)}`);
    // The operator follows the frame's link to the top.
    await d.request('POST', d.s('/frame'), { id: ref(await d.find('body > iframe:last-of-type')) });
    await d.click(await waitFor(() => d.find('#go'), { what: `${f.what}: the frame's link` }));
    await d.request('POST', d.s('/frame'), { id: null }).catch(() => {});
    await waitFor(() => host.paths.includes(f.path), { what: `${f.what}: the window sent there` });
    const back = await waitFor(
      () => d.exec(`return window.__e2eBefore !== true && document.readyState === 'complete' && !!window.__ZODURAZ__ &&
        !!document.querySelector('#zoduraz-topbar') && location.href`),
      { timeout: 20000, what: `${f.what}: the program's page back` },
    );
    assert.equal(back, 'zoduraz://app/index.html', f.what);
    assert.deepEqual(await d.invoke('app_version'), { ok: true, value: VERSION }, f.what);
    assert.ok(readFileSync(logOf(profile), 'utf8').includes(`the window's load of ${target} failed (`), `${f.what}: logged`);
    // Each reload of the page is logged, and so is the page back.
    await waitFor(() => count('the page is back after 1 recovery\n') === i + 1, { what: `${f.what}: the page back logged` });
    assert.equal(count('recovery 1 of 3: loading the page again\n'), i + 1, f.what);
  }
}));

// Update hosts that cannot be trusted or reached: the start-up check fails
// quietly, a click says "Update failed", nothing is downloaded and News
// says "No Internet connection.".
const BAD_HOSTS = [
  {
    name: 'a closed port',
    start: async () => {
      const closed = await holdRefusedPort();
      return { port: closed.port, stop: () => closed.release() };
    },
  },
  ...['rogue', 'expired', 'other'].map((cert) => ({
    name: { rogue: 'an untrusted CA', expired: 'an expired certificate', other: 'a wrong name' }[cert],
    start: async () => httpsServer(siteFiles(`www-${cert}`), cert),
  })),
];

for (const host of BAD_HOSTS) {
  test(`an update host with ${host.name}: "Update failed", nothing downloaded, "No Internet connection."`, scoped(async ({ makeProfile, start, defer }) => {
    const server = await host.start();
    defer(() => server.stop());
    const { profile, env, record } = setUp(makeProfile(), `https://127.0.0.1:${server.port}`);
    const run = await start(profile, { env });
    const d = run.driver;
    await waitFor(async () => (await onEl(d, CONTROL, 'el.dataset.state')) === 'error', { what: 'check error' });
    assert.equal(await textOf(d, CONTROL), 'Check for Update');
    assert.equal(await present(d, '.toast'), false);
    await clickOn(d, `${CONTROL} button`, 'Check for Update');
    await waitFor(() => d.exec('return document.body.textContent.includes("Update failed")'), { what: 'Update failed' });
    assert.equal(await d.exec('return document.body.textContent.includes("You are up to date")'), false);

    await chooseMenuEntry(d, MENU.news);
    await waitFor(async () => (await textOf(d, NEWS))?.includes('No Internet connection.'), { what: 'no connection text' });
    assert.equal(await present(d, `${NEWS} iframe`), false);
    assert.deepEqual(updateFolders(profile), []);
    assert.equal(existsSync(record), false, 'the launcher never ran');
  }));
}

test('a dripping update host: the working layout stands within seconds and the other tasks answer', scoped(async ({ makeProfile, start, defer }) => {
  // One byte a second, for longer than the test: every silent read is short.
  const server = await scriptedServer(siteFiles('www-drip'), ['--drip', '1', '--drip-for', '600']);
  defer(() => server.stop());
  const { profile, env } = setUp(makeProfile(), `https://127.0.0.1:${server.port}`);
  const t0 = Date.now();
  const run = await start(profile, { env });
  const d = run.driver;
  const layout = (Date.now() - t0) / 1000;
  // Unbounded before (minutes); a loaded machine needs its tens of seconds.
  assert.ok(layout < 45, `working layout after ${layout} s`);
  assert.equal(await onEl(d, CONTROL, 'el.dataset.state'), 'error', 'the start-up check gave up');

  // The host holds as many network calls as the page may make at once;
  // the other tasks still answer at once.
  const r = await d.execAsync(
    `const done = arguments[arguments.length - 1];
     const z = window.__ZODURAZ__;
     const base = arguments[0];
     const held = [];
     for (let i = 0; i < 6; i++) held.push(z.invoke('probe_url', { url: base + '/news/index.html?' + i }));
     held.push(z.invoke('check_update'), z.invoke('check_update'));
     let pending = held.length;
     for (const p of held) p.finally(() => pending--).catch(() => {});
     setTimeout(async () => {
       const timed = async (cmd) => {
         const s = performance.now();
         const ok = await z.invoke(cmd).then(() => true, () => true);
         return ok && performance.now() - s;
       };
       const serial = await timed('machine_serial');
       const devices = await timed('desktop_output_devices');
       const stillHeld = pending;
       const network = await Promise.allSettled(held);
       done({ serial, devices, stillHeld, network: network.map((n) => n.status + ':' + (n.value ?? n.reason)) });
     }, 300);`,
    `https://127.0.0.1:${server.port}`,
  );
  assert.ok(r.stillHeld > 0, 'the network calls were still running');
  assert.ok(r.serial < 3000, `machine_serial answered after ${r.serial} ms`);
  assert.ok(r.devices < 3000, `desktop_output_devices answered after ${r.devices} ms`);
  // Each network call ended within its limit, as a failure.
  assert.deepEqual(r.network.slice(0, 6), Array(6).fill('fulfilled:false'));
  for (const n of r.network.slice(6)) assert.match(n, /^rejected:update check failed/);
}));

test('busy network turns: a second download is refused, a reloaded page stands within its two start-up limits, machine_serial answers', scoped(async ({ makeProfile, start, defer }) => {
  // The manifest and the news page answer at once; the installer they name
  // drips from a host of its own, one byte a second, for longer than the test.
  const drip = await scriptedServer(siteFiles('www-drip-installer'), ['--drip', '1', '--drip-for', '600']);
  defer(() => drip.stop());
  const root = siteFiles('www-busy');
  const url = `https://127.0.0.1:${drip.port}/updates/zoduraz/korvane-zoduraz_amd64.deb`;
  const sha256 = createHash('sha256').update('an installer\n').digest('hex');
  writeFileSync(path.join(root, 'updates/zoduraz/linux_version.txt'), `${NEWER}\n${url}\n${sha256}\n`);
  const site = await httpsServer(root);
  defer(() => site.stop());
  // A feedback relay that accepts and never answers.
  const relay = await stallServer();
  defer(() => relay.stop());
  const { profile, env } = setUp(makeProfile(), `https://127.0.0.1:${site.port}`);
  writeFileSync(
    path.join(profile.ProgramData, 'Ostraval', 'Korvane', 'Zoduraz', 'feedback-mail.cfg'),
    `host = 127.0.0.1\nport = ${relay.port}\naccount = zodfeed1\npassword = e2e-Secret-99\nrecipient = feedback@example.org\n`,
  );
  const run = await start(profile, { env });
  const d = run.driver;
  await waitFor(async () => (await onEl(d, CONTROL, 'el.dataset.state')) === 'available', { what: 'update available' });
  await clickOn(d, `${CONTROL} button`, 'Update available');
  await waitFor(async () => (await onEl(d, CONTROL, 'el.dataset.state')) === 'downloading', { what: 'downloading' });

  // Install again, as a page that lost the first download would: refused.
  const second = await d.execAsync(
    `const done = arguments[arguments.length - 1];
     window.__ZODURAZ__.invoke('run_update', { url: arguments[0], sha256: arguments[1] })
       .then(() => done({ ok: true }), (e) => done({ e: String(e) }));`,
    url,
    sha256,
  );
  assert.deepEqual(second, { e: 'an update is already being downloaded' });
  // Two sends to the stalled relay: with the download, more network work
  // than there are network turns.
  await d.exec(
    `const payload = { displayName: 'Jane Roe', fromEmail: 'jane@example.org', subject: 'Korvane Zoduraz: General',
                       htmlBody: '<p>hello</p>', attachments: [] };
     for (let i = 0; i < 2; i++) window.__ZODURAZ__.invoke('send_feedback', { payload }).catch(() => {});
     window.__e2eBeforeReload = true;
     setTimeout(() => location.reload(), 300);
     return true;`,
  );
  const t0 = Date.now();
  await waitFor(
    () => d.exec(`return !window.__e2eBeforeReload && !!document.querySelector('#zoduraz-topbar')`).catch(() => false),
    { timeout: 60000, interval: 100, what: 'working layout after the reload' },
  );
  const layout = (Date.now() - t0) / 1000;
  // The news probe (2.5 s) and the update check (5 s), each limited from
  // its call, waiting for a turn included; a little for the page itself.
  assert.ok(layout < 12, `working layout ${layout} s after the reload`);
  assert.equal(await onEl(d, CONTROL, 'el.dataset.state'), 'error', 'the start-up check ran out of its limit');
  const serial = await d.execAsync(
    `const done = arguments[arguments.length - 1];
     const s = performance.now();
     window.__ZODURAZ__.invoke('machine_serial').then(() => done(performance.now() - s), () => done(-1));`,
  );
  assert.ok(serial >= 0 && serial < 3000, `machine_serial answered after ${serial} ms`);
}));

test('app_version answers at once while a check waits on a stalled server', scoped(async ({ makeProfile, start, defer }) => {
  const stall = await stallServer();
  defer(() => stall.stop());
  const { profile, env } = setUp(makeProfile(), `https://127.0.0.1:${stall.port}`);
  const run = await start(profile, { env });
  const d = run.driver;
  const r = await d.execAsync(
    `const done = arguments[arguments.length - 1];
     let checked = false;
     window.__ZODURAZ__.invoke('check_update').then(() => (checked = true), () => (checked = true));
     setTimeout(() => window.__ZODURAZ__.invoke('app_version').then(
       (v) => done({ v, checkedFirst: checked }), (e) => done({ e })), 100);`,
  );
  assert.equal(r.v, VERSION);
  assert.equal(r.checkedFirst, false, 'app_version did not wait for the stalled check');
  // The check itself ends within its limit (5 s), as a failure.
  const ended = await d.execAsync(
    `const done = arguments[arguments.length - 1];
     const s = performance.now();
     window.__ZODURAZ__.invoke('check_update').then(() => done({ ok: true }), (e) => done({ e, ms: performance.now() - s }));`,
  );
  assert.match(String(ended.e), /^update check failed/);
  assert.ok(ended.ms < 12000, `the check ended after ${ended.ms} ms`);
}));
