#!/usr/bin/env node
// A workstation on the npm "rtpmidi" package (installed in tests/peers/rtpmidi):
// a session on the given even port that accepts invitations. Reports one JSON
// line per happening on stdout ({"ev":"stream","name":…}, {"ev":"midi","bytes":[…]},
// {"ev":"removed"}, {"ev":"invited-back"}); reads "send B1 B2 …" lines on
// stdin and sends that message to every stream. usage:
// node npm_workstation.cjs <port> [name]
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
// Once invited, it invites the inviter back on the same ports, from the same
// ports and with its session's one SSRC (the inviter sees its own peer
// inviting again): at once (its first IN leaves 1.5 s later), or with
// INVITE_BACK=on-request when the line "invite back" comes on stdin.
// {"ev":"invited-back"} says that both halves of that invitation were answered.
let inviter = null;
let invitedBack = false;
const inviteBack = () => {
  if (invitedBack || !inviter) return;
  invitedBack = true;
  session.connect({ address: inviter.address, port: inviter.port });
};
session.on('streamAdded', (e) => {
  out({ ev: 'stream', name: e.stream.name });
  if (e.stream.isInitiator) {
    e.stream.once('established', () => out({ ev: 'invited-back' }));
    return;
  }
  inviter = inviter ?? e.stream.rinfo1;
  if (process.env.INVITE_BACK !== 'on-request') inviteBack();
});
session.on('streamRemoved', () => out({ ev: 'removed' }));
session.on('message', (_delta, message) => out({ ev: 'midi', bytes: Array.from(message) }));

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (line.trim() === 'invite back') inviteBack();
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
