// AppleMIDI peers on the npm rtpmidi package for the rtpmidi interop test
// and benchmark: COUNT sessions (default 1) on ports PORT + 2*i and
// PORT + 2*i + 1 (PORT even). Writes one JSON line per event to stdout
// prefixed with "@@" (with MODE "count", MIDI is only counted), and takes
// JSON commands on stdin:
//   {"cmd":"send","bytes":[...]}  one MIDI message to every stream
//   {"cmd":"bye"}                 ends every stream (BY)
//   {"cmd":"stats"}               {"event":"stats","messages":N,"cpuMs":T}
//   {"cmd":"quit"}                ends the sessions and exits
//   {"cmd":"invite","port":P,"from":A}
//                                 a session of its own on a free port pair of
//                                 address A (default 127.0.0.1), as a
//                                 daemon's client has, invites 127.0.0.1:P;
//                                 its events carry the next index
//                                 ({"event":"inviting","index":i,"port":Q})
// usage: node peer.js PORT [NAME] [COUNT] [MODE]
const readline = require('readline');
const rtpmidi = require('rtpmidi');

rtpmidi.logger.level = 'error';
rtpmidi.logger.silent = true;

const port = Number(process.argv[2]);
const name = process.argv[3] || 'NodePeer';
const count = Number(process.argv[4] || 1);
const countOnly = process.argv[5] === 'count';
const out = (o) => process.stdout.write(`@@${JSON.stringify(o)}\n`);

let ready = 0;
let messages = 0;
const sessions = [];
function open(p, i, onError) {
  const session = new rtpmidi.Session(p, name, name, undefined, false);
  session.controlChannel.on('error', onError);
  session.messageChannel.on('error', onError);
  session.on('streamAdded', ({ stream }) => out({ event: 'connected', name: stream.name, index: i }));
  session.on('streamRemoved', ({ stream }) => out({ event: 'disconnected', name: stream.name, index: i }));
  session.on('message', (delta, message) => {
    messages += 1;
    if (!countOnly) out({ event: 'message', bytes: Array.from(message), index: i });
  });
  sessions.push(session);
  return session;
}
for (let i = 0; i < count; i += 1) {
  const fail = (e) => { out({ event: 'error', message: String(e) }); process.exit(2); };
  const session = open(port + 2 * i, i, fail);
  session.on('ready', () => { ready += 1; if (ready === count) out({ event: 'ready', port }); });
  session.start();
}

// A session on a free even port pair of `from` (tried at random above the
// listeners' ports) that invites 127.0.0.1:to.
function inviteFrom(from, to, tries = 20) {
  const p = 40000 + 2 * Math.floor(Math.random() * 10000);
  const i = sessions.length;
  let failed = false;
  const session = open(p, i, () => {
    if (failed) return;
    failed = true;
    try { session.controlChannel.close(); session.messageChannel.close(); } catch (e) { /* closed */ }
    sessions.splice(sessions.indexOf(session), 1);
    if (tries > 0) inviteFrom(from, to, tries - 1);
    else out({ event: 'error', message: 'no free port pair to invite from' });
  });
  session.start = function startOn() {
    this.controlChannel.bind(this.port, from);
    this.messageChannel.bind(this.port + 1, from);
  };
  session.on('ready', () => {
    if (failed) return;
    out({ event: 'inviting', index: i, port: p });
    session.connect({ address: '127.0.0.1', port: to });
  });
  session.start();
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let c;
  try { c = JSON.parse(line); } catch (e) { return; }
  if (c.cmd === 'send') sessions.forEach((s) => s.sendMessage(s.startTime + s.now(), c.bytes));
  if (c.cmd === 'bye') sessions.forEach((s) => s.getStreams().forEach((st) => st.end()));
  if (c.cmd === 'stats') {
    const u = process.cpuUsage();
    out({ event: 'stats', messages, cpuMs: (u.user + u.system) / 1000 });
  }
  if (c.cmd === 'quit') process.exit(0);
  if (c.cmd === 'invite') inviteFrom(c.from || '127.0.0.1', Number(c.port));
});
process.stdin.on('end', () => process.exit(0));
// A peer its test forgot ends by itself.
setTimeout(() => process.exit(3), Number(process.env.PEER_LIFETIME_MS || 60000)).unref();
