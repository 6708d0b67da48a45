#!/usr/bin/env node
// A fake DHD core: the WebSocket control API on "/api/ws" with the requests
// the DHD link uses (auth, get, subscribe, set, pushed updates), plus the
// faults the tests need. See README.md for the options and the control
// commands. Everything it does is reported on stdout, one line each: first
// "PORT <n>", then JSON objects {"ev": ...}.

import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import fs from 'node:fs';
import readline from 'node:readline';
import { WebSocketServer } from 'ws';

// ---- options -------------------------------------------------------------

const USAGE = `usage: node core.js [options]
  --port N              listen port, 0 = pick a free one (default 0)
  --host ADDR           listen address (default 127.0.0.1)
  --token T             the token the core accepts (default: any token)
  --auth-code C         refuse every auth with code C (1280, 1281, 1290, ...)
  --error-form F        how a failure code is sent: code (default), error-text,
                        error-object, none
  --success-form V      success value of replies: true (default), "true", True, 1, "1"
  --faders N            number of faders, ids 0..N-1 (default 4)
  --fader-keys LIST     explicit fader ids in map order, e.g. 0,1,10,2
  --fader-form F        nested (default), nested-array, bare
  --label-form F        label (default), default-label, none
  --range MIN:MAX       answer of the range get (default -60:10); "text" sends texts
  --uptime MODE         increasing (default) or frozen
  --delay WHAT:MS       delay the replies to WHAT by MS ms
  --no-reply WHAT       never answer WHAT
  --fail WHAT:CODE      answer WHAT with a failure of CODE
                        (WHAT: auth, faders, fader, subscribe, range, uptime, set, get)
  --meters MS           push a meter update every MS ms to subscribed clients
  --motion N            move the faders, N level changes a second in all
  --on-connect ACTION   run a control command right after each handshake
                        (e.g. "ping hello", "close", "drop", "text oops")
  --redirect N          answer the first N hops with 302 to /api/ws/hop<k> on the same host
  --redirect-to URL     answer the upgrade of /api/ws with 302 Location URL
  --delay-upgrade MS    hold every WebSocket handshake for MS ms before answering
  --tls-cert F --tls-key F   serve wss:// (https) instead of ws://
  --silent              a TCP listener that accepts and never answers
Control commands, one per line on stdin or per text frame on "/_control":
  ping [payload] | close [code] | drop | text <raw> | text-json <JSON string> |
  binary [n] |
  invalid-utf8 | big <bytes> | big-fragmented <bytes> <frame bytes> |
  fragmented <text> | push <json> | deaf | raw <hex> |
  update <id> <field> <json> | freeze | unfreeze | mute | unmute |
  meters <ms>|off | motion <n>|off | quit`;

function parseArgs(argv) {
  const o = {
    port: 0, host: '127.0.0.1', token: null, authCode: null, errorForm: 'code', successForm: 'true',
    faders: 4, faderKeys: null, faderForm: 'nested', labelForm: 'label', range: '-60:10',
    uptime: 'increasing', delay: {}, noReply: new Set(), fail: {}, meters: 0, motion: 0, onConnect: [],
    redirect: 0, redirectTo: null, delayUpgrade: 0, tlsCert: null, tlsKey: null, silent: false,
  };
  const need = (i) => {
    if (i + 1 >= argv.length) die(`${argv[i]} needs a value`);
    return argv[i + 1];
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    switch (a) {
      case '--port': o.port = Number(need(i)); i++; break;
      case '--host': o.host = need(i); i++; break;
      case '--token': o.token = need(i); i++; break;
      case '--auth-code': o.authCode = Number(need(i)); i++; break;
      case '--error-form': o.errorForm = need(i); i++; break;
      case '--success-form': o.successForm = need(i); i++; break;
      case '--faders': o.faders = Number(need(i)); i++; break;
      case '--fader-keys': o.faderKeys = need(i).split(',').filter((s) => s !== ''); i++; break;
      case '--fader-form': o.faderForm = need(i); i++; break;
      case '--label-form': o.labelForm = need(i); i++; break;
      case '--range': o.range = need(i); i++; break;
      case '--uptime': o.uptime = need(i); i++; break;
      case '--delay': { const [w, ms] = need(i).split(':'); o.delay[w] = Number(ms); i++; break; }
      case '--no-reply': o.noReply.add(need(i)); i++; break;
      case '--fail': { const [w, c] = need(i).split(':'); o.fail[w] = Number(c); i++; break; }
      case '--meters': o.meters = Number(need(i)); i++; break;
      case '--motion': o.motion = Number(need(i)); i++; break;
      case '--on-connect': o.onConnect.push(need(i)); i++; break;
      case '--redirect': o.redirect = Number(need(i)); i++; break;
      case '--redirect-to': o.redirectTo = need(i); i++; break;
      case '--delay-upgrade': o.delayUpgrade = Number(need(i)); i++; break;
      case '--tls-cert': o.tlsCert = need(i); i++; break;
      case '--tls-key': o.tlsKey = need(i); i++; break;
      case '--silent': o.silent = true; break;
      case '--help': case '-h': process.stdout.write(USAGE + '\n'); process.exit(0); break;
      default: die(`unknown option ${a}`);
    }
  }
  return o;
}

function die(msg) {
  process.stderr.write(`fake-dhd-core: ${msg}\n${USAGE}\n`);
  process.exit(2);
}

const opt = parseArgs(process.argv.slice(2));

function report(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

// ---- the core's state ----------------------------------------------------

const successValue = { true: true, '"true"': 'true', True: 'True', 1: 1, '"1"': '1' }[opt.successForm] ?? true;

const faders = new Map(); // key (text) -> fader object, in map order
{
  const keys = opt.faderKeys ?? Array.from({ length: opt.faders }, (_, k) => String(k));
  for (const key of keys) {
    const id = Number(key);
    const f = { fader: -10 - id, on: id % 2 === 0, pfl1: false, pfl2: false, solo: false,
      meter: { _input: [-40, -42], _afl: [-160, -160] } };
    if (opt.labelForm === 'label') f.label = `Mic ${id + 1}`;
    else if (opt.labelForm === 'default-label') { f.label = ''; f._defaultlabel = `Default ${id + 1}`; }
    faders.set(key, f);
  }
}

let uptime = 1000;
let muted = false; // "mute": the core answers no request any more
let frozen = opt.uptime === 'frozen';

function faderMapPayload(map) {
  const m = {};
  for (const [k, v] of map) m[k] = v;
  switch (opt.faderForm) {
    case 'bare': return m;
    case 'nested-array': return { audio: { mixers: [{ faders: m }] } };
    default: return { audio: { mixers: { 0: { faders: m } } } };
  }
}

function failure(msgID, method, code) {
  const r = { msgID, method, success: false };
  switch (opt.errorForm) {
    case 'error-text': r.error = String(code); break;
    case 'error-object': r.error = { code, message: `error ${code}` }; break;
    case 'none': break;
    default: r.code = code; r.error = `error ${code}`;
  }
  return r;
}

// What a request is, for --delay, --no-reply and --fail.
function kindOf(req) {
  if (req.method === 'auth') return 'auth';
  if (req.method === 'subscribe') return 'subscribe';
  if (req.method === 'set') return 'set';
  if (req.method === 'get') {
    if (req.path === '/audio/mixers/0/faders/' || req.path === '/audio/mixers/0/faders') return 'faders';
    if (typeof req.path === 'string' && req.path.startsWith('/range/')) return 'range';
    if (req.path === '/general/_uptime') return 'uptime';
    if (typeof req.path === 'string' && /^\/audio\/mixers\/0\/faders\/\d+$/.test(req.path)) return 'fader';
    return 'get';
  }
  return req.method;
}

// ---- connections ---------------------------------------------------------

const clients = new Set();
let nextConn = 1;

function reply(ws, kind, msg, after) {
  if (opt.noReply.has(kind) || muted) return;
  const send = () => {
    if (ws.readyState !== ws.OPEN) return;
    ws.send(JSON.stringify(msg));
    if (after) after();
  };
  const ms = opt.delay[kind];
  if (ms > 0) setTimeout(send, ms);
  else send();
}

// Sends an update to every subscribed connection; answers how many it reached
// (their writes go into `writes` when given).
function broadcastUpdate(map, writes = null) {
  const text = JSON.stringify({ method: 'update', path: '/audio/mixers/0/faders/', payload: faderMapPayload(map) });
  let reached = 0;
  for (const c of clients) {
    if (!c.subscribed || c.readyState !== c.OPEN) continue;
    if (writes) writes.push(written((cb) => c.send(text, cb)));
    else c.send(text);
    reached++;
  }
  return reached;
}

function handleRequest(ws, text) {
  let req;
  try {
    req = JSON.parse(text);
  } catch {
    return; // not JSON: a real core ignores it too
  }
  if (req === null || typeof req !== 'object') return;
  const kind = kindOf(req);
  const { msgID } = req;
  if (kind in opt.fail) {
    reply(ws, kind, failure(msgID, req.method, opt.fail[kind]));
    return;
  }
  switch (kind) {
    case 'auth': {
      let code = opt.authCode;
      if (code == null && opt.token != null && req.token !== opt.token) code = req.token ? 1281 : 1280;
      if (code != null) reply(ws, kind, failure(msgID, 'auth', code));
      else { ws.authed = true; reply(ws, kind, { msgID, method: 'auth', success: successValue }); }
      return;
    }
    case 'fader': {
      const key = req.path.split('/').pop();
      if (faders.has(key)) reply(ws, kind, { msgID, method: 'get', path: req.path, success: successValue, payload: faders.get(key) });
      else reply(ws, kind, failure(msgID, 'get', 404));
      return;
    }
    case 'faders':
      reply(ws, kind, { msgID, method: 'get', path: req.path, success: successValue, payload: faderMapPayload(faders) });
      return;
    case 'subscribe':
      reply(ws, kind, { msgID, method: 'subscribe', path: req.path, success: successValue }, () => { ws.subscribed = true; });
      return;
    case 'range': {
      let payload;
      if (opt.range === 'text') payload = { _min: '-60', _max: '10' };
      else { const [min, max] = opt.range.split(':').map(Number); payload = { _min: min, _max: max }; }
      reply(ws, kind, { msgID, method: 'get', path: req.path, success: successValue, payload });
      return;
    }
    case 'uptime':
      if (!frozen) uptime += 15;
      reply(ws, kind, { msgID, method: 'get', path: req.path, success: successValue, payload: uptime });
      return;
    case 'set': {
      const m = /^\/audio\/mixers\/0\/faders\/(\d+)\/(fader|on|pfl1|pfl2|solo|label)$/.exec(req.path ?? '');
      if (!m || !faders.has(m[1])) {
        reply(ws, kind, failure(msgID, 'set', 404));
        return;
      }
      faders.get(m[1])[m[2]] = req.payload;
      reply(ws, kind, { msgID, method: 'set', path: req.path, success: successValue }, () =>
        broadcastUpdate(new Map([[m[1], { [m[2]]: req.payload }]])));
      return;
    }
    default:
      if (msgID !== undefined) reply(ws, kind, failure(msgID, req.method, 404));
  }
}

// A control command, from stdin or from "/_control"; applies to every
// connected client unless it says otherwise. It is acknowledged with
// {"ev":"control"} only once carried out (what it sends written to the
// socket); a command that is unknown, fails, or has no connection to act on
// gets {"ev":"control-error"} instead, so a test never takes an injection for
// sent when nothing reached the wire.
function control(line) {
  const text = line.trim();
  if (text === '') return;
  const sp = text.indexOf(' ');
  const cmd = sp < 0 ? text : text.slice(0, sp);
  const arg = sp < 0 ? '' : text.slice(sp + 1);
  const refuse = (why) => report({ ev: 'control-error', cmd, line: text, reason: why });
  const writes = [];
  let why;
  try {
    why = carryOut(cmd, arg, writes);
  } catch (e) {
    why = String(e && e.message);
  }
  if (why) {
    refuse(why);
    return;
  }
  Promise.all(writes).then(
    (ends) => report(ends.includes('closed') ? { ev: 'control', cmd, closedByClient: true } : { ev: 'control', cmd }),
    (e) => refuse(`write failed: ${e && e.message}`),
  );
}

// A write's completion: the callback of ws's send and ping. A client that
// hangs up while it is written (as it does on a frame it refuses) has had
// the start of it: that counts as carried out, and the ack says so.
function written(start) {
  return new Promise((resolve, reject) =>
    start((err) => {
      if (!err) resolve('sent');
      else if (err.code === 'EPIPE' || err.code === 'ECONNRESET') resolve('closed');
      else reject(err);
    }),
  );
}

// Carries out one command, adding what it writes to `writes`; answers why it
// could not, or nothing.
function carryOut(cmd, arg, writes) {
  let reached = 0;
  const each = (fn) => {
    for (const c of clients) if (c.readyState === c.OPEN) { fn(c); reached++; }
  };
  const send = (c, data, options = {}) => writes.push(written((cb) => c.send(data, options, cb)));
  const perConnection = new Set(['ping', 'close', 'drop', 'text', 'text-json', 'binary', 'invalid-utf8', 'big',
    'big-fragmented', 'deaf', 'fragmented', 'push']);
  switch (cmd) {
    case 'ping': each((c) => writes.push(written((cb) => c.ping(Buffer.from(arg), undefined, cb)))); break;
    case 'close': each((c) => (arg ? c.close(Number(arg)) : c.close())); break;
    case 'drop': each((c) => c.terminate()); break;
    case 'text': each((c) => send(c, arg)); break;
    case 'text-json': { const t = JSON.parse(arg); each((c) => send(c, String(t))); break; }
    case 'binary': each((c) => send(c, Buffer.alloc(Number(arg || 4), 0x42), { binary: true })); break;
    case 'invalid-utf8': each((c) => send(c, Buffer.from([0x7b, 0xc3, 0x28, 0x7d]), { binary: false })); break;
    case 'big': each((c) => send(c, 'x'.repeat(Number(arg)))); break;
    case 'big-fragmented': {
      const [total, frame] = arg.split(' ').map(Number);
      each((c) => {
        for (let sent = 0; sent < total; sent += frame) {
          const n = Math.min(frame, total - sent);
          send(c, 'y'.repeat(n), { fin: sent + n >= total });
        }
      });
      break;
    }
    case 'deaf': each(makeDeaf); break;
    case 'raw': {
      const bytes = Buffer.from(arg.replace(/\s+/g, ''), 'hex');
      if (bytes.length === 0) return 'no bytes';
      if (deafSockets.size === 0) return 'no deaf connection';
      for (const s of deafSockets.values()) writes.push(written((cb) => s.write(bytes, cb)));
      break;
    }
    case 'fragmented': each((c) => {
      const half = Math.floor(arg.length / 2);
      send(c, arg.slice(0, half), { fin: false });
      send(c, arg.slice(half), { fin: true });
    }); break;
    case 'push': each((c) => send(c, arg)); break;
    case 'update': {
      const [id, field, ...rest] = arg.split(' ');
      const value = JSON.parse(rest.join(' '));
      if (faders.has(id)) faders.get(id)[field] = value;
      if (broadcastUpdate(new Map([[id, { [field]: value }]]), writes) === 0) return 'no subscribed connection';
      break;
    }
    case 'freeze': frozen = true; break;
    case 'mute': muted = true; break;
    case 'unmute': muted = false; break;
    case 'unfreeze': frozen = false; break;
    case 'meters': {
      const ms = arg === 'off' ? 0 : Number(arg);
      if (!(ms >= 0)) return `not a period: ${arg}`;
      setMeters(ms);
      break;
    }
    case 'motion': {
      const n = arg === 'off' ? 0 : Number(arg);
      if (!(n >= 0)) return `not a rate: ${arg}`;
      setMotion(n);
      break;
    }
    case 'quit': process.exit(0); break;
    default: return 'unknown command';
  }
  if (perConnection.has(cmd) && reached === 0) return 'no open connection';
  return null;
}

// A deaf connection: the WebSocket layer no longer sees what the client
// sends, so nothing is answered (not even a Close) and the core never
// closes the TCP connection itself, also after the client half-closes.
// Raw bytes can still be written to it with "raw <hex>".
const deafSockets = new Map(); // conn -> socket
function makeDeaf(c) {
  const s = c._socket;
  const conn = c.conn;
  clients.delete(c);
  for (const ev of ['data', 'end', 'close', 'error', 'timeout']) s.removeAllListeners(ev);
  s.setTimeout(0);
  deafSockets.set(conn, s);
  s.on('data', (d) => report({ ev: 'raw-rx', conn, bytes: d.length, head: d.subarray(0, 2).toString('hex') }));
  s.on('end', () => report({ ev: 'tcp-end', conn }));
  s.on('close', () => { deafSockets.delete(conn); report({ ev: 'tcp-close', conn }); });
  s.on('error', () => {});
}

let meterTimer = null;
let meterTick = 0;
function setMeters(ms) {
  if (meterTimer) clearInterval(meterTimer);
  meterTimer = null;
  if (ms > 0) {
    meterTimer = setInterval(() => {
      meterTick++;
      const m = new Map();
      for (const [k] of faders) {
        const l = -60 + ((meterTick * 7 + Number(k) * 13) % 55);
        m.set(k, { meter: { _input: [l, l - 2] } });
      }
      broadcastUpdate(m);
    }, ms);
  }
}

// Fader automation: every fader rides up and down between -50 and +5 dB in
// 0.5 dB steps, each fader a step apart from the one before, `perSecond`
// level changes a second in all; each change is an update of its own, as a
// core sends them, paced by the clock in slices of 10 ms.
let motionTimer = null;
function setMotion(perSecond) {
  if (motionTimer) clearInterval(motionTimer);
  motionTimer = null;
  if (!(perSecond > 0)) return;
  const keys = [...faders.keys()];
  if (keys.length === 0) return;
  const start = Date.now();
  let sent = 0;
  motionTimer = setInterval(() => {
    for (const due = Math.floor(((Date.now() - start) * perSecond) / 1000); sent < due; sent++) {
      const at = sent % keys.length;
      const k = keys[at];
      const phase = (Math.floor(sent / keys.length) + at) % 220;
      const level = -50 + 0.5 * (phase < 110 ? phase : 220 - phase);
      faders.get(k).fader = level;
      broadcastUpdate(new Map([[k, { fader: level }]]));
    }
  }, 10);
}

function attach(ws, req) {
  const conn = nextConn++;
  ws.conn = conn;
  clients.add(ws);
  report({ ev: 'connection', conn, path: req.url, headers: req.headers });
  ws.on('message', (data, isBinary) => {
    if (isBinary) { report({ ev: 'rx-binary', conn, size: data.length }); return; }
    const text = data.toString('utf8');
    report({ ev: 'rx', conn, text });
    handleRequest(ws, text);
  });
  ws.on('ping', (data) => report({ ev: 'ping', conn, data: data.toString('utf8') }));
  ws.on('pong', (data) => report({ ev: 'pong', conn, data: data.toString('utf8') }));
  ws.on('close', (code, reason) => {
    clients.delete(ws);
    report({ ev: 'close', conn, code, reason: reason.toString('utf8') });
  });
  ws.on('error', (err) => report({ ev: 'error', conn, message: String(err.message) }));
  for (const action of opt.onConnect) control(action);
}

// ---- servers -------------------------------------------------------------

function redirect(socket, location) {
  report({ ev: 'redirect', location });
  socket.end(`HTTP/1.1 302 Found\r\nLocation: ${location}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
}

function startApi() {
  const tls = opt.tlsCert && opt.tlsKey;
  const server = tls
    ? https.createServer({ cert: fs.readFileSync(opt.tlsCert), key: fs.readFileSync(opt.tlsKey) })
    : http.createServer();
  const wss = new WebSocketServer({ noServer: true, maxPayload: 256 << 20 });
  const controlWss = new WebSocketServer({ noServer: true });
  server.on('request', (req, res) => { res.writeHead(404); res.end(); });
  server.on('upgrade', (req, socket, head) => {
    const path = (req.url ?? '').split('?')[0];
    const scheme = tls ? 'wss' : 'ws';
    const base = `${scheme}://${req.headers.host}`;
    if (path === '/_control') {
      controlWss.handleUpgrade(req, socket, head, (ws) => ws.on('message', (d) => control(d.toString('utf8'))));
      return;
    }
    if (path === '/api/ws' && opt.redirectTo) { redirect(socket, opt.redirectTo); return; }
    const hop = path === '/api/ws' ? 0 : Number((/^\/api\/ws\/hop(\d+)$/.exec(path) ?? [])[1] ?? NaN);
    if (Number.isNaN(hop)) {
      report({ ev: 'not-found', path: req.url });
      socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    if (hop < opt.redirect) { redirect(socket, `${base}/api/ws/hop${hop + 1}`); return; }
    if (opt.delayUpgrade > 0) {
      // Watch the socket while the answer is held back: a client that gives
      // up meanwhile is reported instead of being upgraded.
      report({ ev: 'upgrade-held', path: req.url });
      let gone = false;
      const onGone = () => { gone = true; };
      socket.on('end', onGone);
      socket.on('close', onGone);
      socket.on('error', onGone);
      socket.resume();
      setTimeout(() => {
        socket.off('end', onGone);
        socket.off('close', onGone);
        socket.off('error', onGone);
        if (gone || socket.destroyed) { report({ ev: 'gone-before-upgrade', path: req.url }); socket.destroy(); return; }
        wss.handleUpgrade(req, socket, head, (ws) => attach(ws, req));
      }, opt.delayUpgrade);
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => attach(ws, req));
  });
  server.listen(opt.port, opt.host, () => {
    process.stdout.write(`PORT ${server.address().port}\n`);
  });
  if (opt.meters > 0) setMeters(opt.meters);
  if (opt.motion > 0) setMotion(opt.motion);
}

function startSilent() {
  const held = new Set();
  const server = net.createServer((socket) => {
    held.add(socket);
    report({ ev: 'tcp-accept' });
    socket.on('data', () => {}); // read and never answer
    socket.on('close', () => held.delete(socket));
    socket.on('error', () => {});
  });
  server.listen(opt.port, opt.host, () => process.stdout.write(`PORT ${server.address().port}\n`));
}

// The core lives as long as whoever started it: stdin closing ends it.
const rl = readline.createInterface({ input: process.stdin });
rl.on('line', control);
rl.on('close', () => process.exit(0));

if (opt.silent) startSilent();
else startApi();
