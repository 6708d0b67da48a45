#!/usr/bin/env node
// A workstation on the npm "rtpmidi" package (installed in tests/peers/rtpmidi):
// a session on the given even port that accepts invitations. Reports one JSON
// line per happening on stdout ({"ev":"stream","name":…}, {"ev":"midi","bytes":[…]},
// {"ev":"removed"}); reads "send B1 B2 …" lines on stdin and sends that
// message to every stream. usage: node npm_workstation.cjs <port> [name]
const path = require('node:path');
const { createRequire } = require('node:module');
const readline = require('node:readline');

const req = createRequire(path.join(__dirname, '../rtpmidi/package.json'));
const rtpmidi = req('rtpmidi');

const port = Number(process.argv[2]);
const name = process.argv[3] || 'Node DAW';
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');

const session = rtpmidi.manager.createSession({ localName: name, bonjourName: name, port, published: false });
session.on('ready', () => out({ ev: 'ready', port }));
// The package sends MIDI only on a stream whose clock sync it started itself,
// which it does only for streams it invited. So once invited, it invites the
// inviter back on the same ports (the inviter sees its own peer again).
let invitedBack = false;
session.on('streamAdded', (e) => {
  out({ ev: 'stream', name: e.stream.name });
  const back = e.stream.rinfo1;
  if (!invitedBack && back && process.env.INVITE_BACK !== '0') {
    invitedBack = true;
    session.connect({ address: back.address, port: back.port });
  }
});
session.on('streamRemoved', () => out({ ev: 'removed' }));
session.on('message', (_delta, message) => out({ ev: 'midi', bytes: Array.from(message) }));

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const m = /^send ((?:\d+ ?)+)$/.exec(line.trim());
  if (m) session.sendMessage(session.now(), m[1].trim().split(' ').map(Number));
});
process.stdin.on('end', () => {
  try {
    session.end(() => process.exit(0));
  } catch {
    process.exit(0);
  }
  setTimeout(() => process.exit(0), 500).unref();
});
