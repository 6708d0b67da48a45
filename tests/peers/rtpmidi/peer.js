// An AppleMIDI peer on the npm rtpmidi package for the rtpmidi interop test
// and benchmark. Listens on 127.0.0.1-reachable ports PORT and PORT+1 (PORT
// even), writes one JSON line per event to stdout prefixed with "@@", and
// takes JSON commands on stdin:
//   {"cmd":"send","bytes":[...]}  one MIDI message to every stream
//   {"cmd":"bye"}                 ends every stream (BY)
//   {"cmd":"quit"}                ends the session and exits
const readline = require('readline');
const rtpmidi = require('rtpmidi');

rtpmidi.logger.level = 'error';
rtpmidi.logger.silent = true;

const port = Number(process.argv[2]);
const name = process.argv[3] || 'NodePeer';
const out = (o) => process.stdout.write(`@@${JSON.stringify(o)}\n`);

const session = new rtpmidi.Session(port, name, name, undefined, false);
session.controlChannel.on('error', (e) => { out({ event: 'error', message: String(e) }); process.exit(2); });
session.messageChannel.on('error', (e) => { out({ event: 'error', message: String(e) }); process.exit(2); });
session.on('ready', () => out({ event: 'ready', port }));
session.on('streamAdded', ({ stream }) => out({ event: 'connected', name: stream.name }));
session.on('streamRemoved', ({ stream }) => out({ event: 'disconnected', name: stream.name }));
session.on('message', (delta, message) => out({ event: 'message', bytes: Array.from(message) }));
session.start();

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let c;
  try { c = JSON.parse(line); } catch (e) { return; }
  if (c.cmd === 'send') session.sendMessage(session.startTime + session.now(), c.bytes);
  if (c.cmd === 'bye') session.getStreams().forEach((s) => s.end());
  if (c.cmd === 'quit') session.end(() => process.exit(0));
});
process.stdin.on('end', () => process.exit(0));
setTimeout(() => process.exit(3), 60000).unref();
