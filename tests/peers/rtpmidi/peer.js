// AppleMIDI peers on the npm rtpmidi package for the rtpmidi interop test
// and benchmark: COUNT sessions (default 1) on ports PORT + 2*i and
// PORT + 2*i + 1 (PORT even). Writes one JSON line per event to stdout
// prefixed with "@@" (with MODE "count", MIDI is only counted), and takes
// JSON commands on stdin:
//   {"cmd":"send","bytes":[...]}  one MIDI message to every stream
//   {"cmd":"bye"}                 ends every stream (BY)
//   {"cmd":"stats"}               {"event":"stats","messages":N,"cpuMs":T}
//   {"cmd":"quit"}                ends the sessions and exits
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
for (let i = 0; i < count; i += 1) {
  const session = new rtpmidi.Session(port + 2 * i, name, name, undefined, false);
  const fail = (e) => { out({ event: 'error', message: String(e) }); process.exit(2); };
  session.controlChannel.on('error', fail);
  session.messageChannel.on('error', fail);
  session.on('ready', () => { ready += 1; if (ready === count) out({ event: 'ready', port }); });
  session.on('streamAdded', ({ stream }) => out({ event: 'connected', name: stream.name, index: i }));
  session.on('streamRemoved', ({ stream }) => out({ event: 'disconnected', name: stream.name, index: i }));
  session.on('message', (delta, message) => {
    messages += 1;
    if (!countOnly) out({ event: 'message', bytes: Array.from(message), index: i });
  });
  session.start();
  sessions.push(session);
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
});
process.stdin.on('end', () => process.exit(0));
setTimeout(() => process.exit(3), 60000).unref();
