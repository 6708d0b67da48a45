#!/usr/bin/env node
// The reference sender of the DHD send benchmark: a Node "ws" client that
// sends the same frames as the program's session, at the same pace.
// usage: node client.js <port> <frames> <gap_us>
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../tests/peers/dhd/package.json'));
const WebSocket = require('ws');

const [port, frames, gapUs] = process.argv.slice(2).map(Number);
const ws = new WebSocket(`ws://127.0.0.1:${port}/api/ws`);
const sleepUntil = (t) => { while (process.hrtime.bigint() < t) { /* spin: the gap is below timer resolution */ } };

ws.on('open', async () => {
  let next = process.hrtime.bigint();
  for (let i = 1; i <= frames; i++) {
    const t = process.hrtime.bigint();
    ws.send(`{"msgID":${i},"method":"set","path":"/audio/mixers/0/faders/1/fader","payload":-3.5,"src":"node-ws","t":${t}}`);
    next += BigInt(gapUs) * 1000n;
    // Give the event loop a turn so the frame is written, then wait out the gap.
    await new Promise((r) => setImmediate(r));
    sleepUntil(next);
  }
  await new Promise((r) => setTimeout(r, 200));
  ws.close();
});
