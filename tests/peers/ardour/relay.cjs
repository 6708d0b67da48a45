#!/usr/bin/env node
// The RTP-MIDI side of Ardour for the end-to-end test: a session of the npm
// "rtpmidi" package (installed in tests/peers/rtpmidi) on the given even port
// that accepts invitations, joined to Ardour's Mackie Control ports on the
// JACK server through jack_midi_bridge (whose ports CLIENT-NAME:in and
// CLIENT-NAME:out Ardour's session connects its Mackie Control ports to):
// every message the surface sends goes to Ardour's "mackie control in",
// every message Ardour writes to its "mackie control out" goes to the
// surface. What Ardour writes while no
// surface is connected is lost, as on a cable; what it writes before the
// relay's stream has synced its clock is held and sent after it (a stream
// of the package sends nothing before its sync).
// Reports one JSON line per happening on stdout: {"ev":"ready"},
// {"ev":"stream","name":…}, {"ev":"removed"}, {"ev":"to-ardour",
// "bytes":[…]} and {"ev":"to-surface","bytes":[…]}. Ends with its standard
// input. usage: node relay.cjs PORT BRIDGE CLIENT-NAME
const path = require('node:path');
const { spawn } = require('node:child_process');
const { createRequire } = require('node:module');
const readline = require('node:readline');

const req = createRequire(path.join(__dirname, '../rtpmidi/package.json'));
const rtpmidi = req('rtpmidi');
rtpmidi.logger.level = 'error';

const [port, bridgePath, clientName] = [Number(process.argv[2]), process.argv[3], process.argv[4]];
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');

const bridge = spawn(bridgePath, [clientName], {
  stdio: ['pipe', 'pipe', 'inherit'],
});
bridge.on('exit', (code) => {
  out({ ev: 'bridge-exit', code });
  process.exit(4);
});

const session = rtpmidi.manager.createSession({ localName: 'Ardour', bonjourName: 'Ardour', port, published: false });
let sessionReady = false;
let bridgeReady = false;
const ready = () => sessionReady && bridgeReady && out({ ev: 'ready', port });
session.on('ready', () => {
  sessionReady = true;
  ready();
});
// A stream of the package that was invited never syncs its clock, and so
// never sends: once invited, the relay invites the inviter back on the same
// ports (the surface sees its own peer inviting again), and that stream of
// its own carries Ardour's messages.
let inviter = null;
session.on('streamAdded', (e) => {
  out({ ev: 'stream', name: e.stream.name });
  if (e.stream.isInitiator || inviter) return;
  inviter = e.stream.rinfo1;
  session.connect({ address: inviter.address, port: inviter.port });
});
session.on('streamRemoved', (e) => {
  if (!e.stream.isInitiator) inviter = null;
});
session.on('streamRemoved', () => out({ ev: 'removed' }));
session.on('message', (_delta, message) => {
  const bytes = Array.from(message);
  out({ ev: 'to-ardour', bytes });
  bridge.stdin.write(bytes.map((b) => b.toString(16).padStart(2, '0')).join(' ') + '\n');
});

const held = [];
const synced = () => session.getStreams().some((s) => s.isConnected && s.latency !== null && s.timeDifference !== null);
// Ardour's messages go out one a packet, at most one a millisecond, about
// the pace of a MIDI cable: the thousand of its burst as it turns a surface
// on would overflow the surface's socket at once (nothing repairs lost
// system-exclusive messages, the names among them).
const flush = () => {
  if (held.length && synced()) session.sendMessage(session.now(), held.shift());
};
setInterval(flush, 1);

readline.createInterface({ input: bridge.stdout }).on('line', (line) => {
  if (line === '# ready') {
    bridgeReady = true;
    ready();
    return;
  }
  const bytes = line.trim().split(' ').map((h) => parseInt(h, 16));
  out({ ev: 'to-surface', bytes });
  // With no surface connected it goes nowhere, as on a MIDI cable.
  if (session.getStreams().length === 0) return;
  held.push(bytes);
});

process.stdin.resume();
process.stdin.on('end', () => {
  bridge.removeAllListeners('exit');
  bridge.stdin.end();
  try {
    session.end(() => process.exit(0));
  } catch {
    process.exit(0);
  }
  setTimeout(() => process.exit(0), 500).unref();
});
