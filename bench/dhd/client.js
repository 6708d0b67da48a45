#!/usr/bin/env node
// The reference sender of the DHD send benchmark: a Node "ws" client that
// sends the same frames as the program's session, at the same pace and in the
// same shape. As with dhd_send, one thread keeps the pace, sleeping between
// frames and stamping each frame as it hands it over, and the thread that
// owns the socket wakes from idle to write it: a worker paces and stamps, the
// main thread's event loop writes.
// usage: node client.js <port> <frames> <gap_us>
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

if (isMainThread) {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const require = createRequire(path.join(here, '../../tests/peers/dhd/package.json'));
  const WebSocket = require('ws');

  const [port, frames, gapUs] = process.argv.slice(2).map(Number);
  const ws = new WebSocket(`ws://127.0.0.1:${port}/api/ws`);
  ws.on('open', () => {
    const pacer = new Worker(fileURLToPath(import.meta.url), { workerData: { frames, gapUs } });
    pacer.on('message', (text) => ws.send(text));
    pacer.on('exit', () => setTimeout(() => ws.close(), 200));
  });
} else {
  // The pacer: an idle wait until each frame is due, then the stamp and the
  // hand-over, as the benchmark's own sender thread does with dhd_send.
  const { frames, gapUs } = workerData;
  const cell = new Int32Array(new SharedArrayBuffer(4));
  let next = process.hrtime.bigint();
  for (let i = 1; i <= frames; i++) {
    const t = process.hrtime.bigint();
    parentPort.postMessage(`{"msgID":${i},"method":"set","path":"/audio/mixers/0/faders/1/fader","payload":-3.5,"src":"node-ws","t":${t}}`);
    next += BigInt(gapUs) * 1000n;
    const waitNs = next - process.hrtime.bigint();
    if (waitNs > 0n) Atomics.wait(cell, 0, 0, Number(waitNs) / 1e6);
  }
}
