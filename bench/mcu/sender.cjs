#!/usr/bin/env node
// The reference sender of the MCU send benchmark: the npm rtpmidi package
// invites the benchmark's peer and, once its clock sync is done, sends the
// same numbered SysEx messages at the same pace, printing each send time
// (CLOCK_MONOTONIC, ns) as "T <n> <ns>".
// usage: node sender.cjs <peer port> <messages> <gap_us>
const path = require('node:path');
const { createRequire } = require('node:module');

const req = createRequire(path.join(__dirname, '../../tests/peers/rtpmidi/package.json'));
const rtpmidi = req('rtpmidi');

const [port, count, gapUs] = process.argv.slice(2).map(Number);
const session = rtpmidi.manager.createSession({ localName: 'node-rtpmidi', bonjourName: 'node-rtpmidi', port: port + 100, published: false });
const synced = () => session.getStreams().some((s) => s.latency !== null && s.timeDifference !== null);

session.on('ready', () => {
  session.connect({ address: '127.0.0.1', port });
  const wait = setInterval(() => {
    if (!synced()) return;
    clearInterval(wait);
    let i = 1;
    let next = process.hrtime.bigint();
    const tick = () => {
      const t = process.hrtime.bigint();
      session.sendMessage(session.now(), [0xf0, 0x7d, (i >> 14) & 0x7f, (i >> 7) & 0x7f, i & 0x7f, 0xf7]);
      process.stdout.write(`T ${i} ${t}\n`);
      if (++i > count) {
        setTimeout(() => process.exit(0), 300);
        return;
      }
      next += BigInt(gapUs) * 1000n;
      const wait = Number(next - process.hrtime.bigint()) / 1e6;
      setTimeout(tick, Math.max(0, wait));
    };
    tick();
  }, 50);
});
setTimeout(() => process.exit(2), 30000).unref();
