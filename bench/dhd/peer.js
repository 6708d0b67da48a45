#!/usr/bin/env node
// Loopback peer of the DHD send benchmark: a WebSocket server on /api/ws that
// takes frames carrying their send time ("t", CLOCK_MONOTONIC nanoseconds,
// the clock of std::chrono::steady_clock and of process.hrtime) and records
// how long each took to arrive, per sender ("src"). A text frame "report"
// answers with the statistics of every sender and forgets them.
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../tests/peers/dhd/package.json'));
const { WebSocketServer } = require('ws');

const samples = new Map(); // src -> [ns]
const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, path: '/api/ws' });
wss.on('listening', () => process.stdout.write(`PORT ${wss.address().port}\n`));
wss.on('connection', (ws) => {
  ws.on('message', (data) => {
    const now = process.hrtime.bigint();
    const text = data.toString();
    if (text === 'report') {
      const out = {};
      for (const [src, list] of samples) {
        list.sort((a, b) => a - b);
        const q = (p) => list[Math.min(list.length - 1, Math.floor(p * list.length))] / 1000;
        out[src] = { n: list.length, p50_us: q(0.5), p99_us: q(0.99), max_us: list[list.length - 1] / 1000 };
      }
      samples.clear();
      ws.send(JSON.stringify(out));
      return;
    }
    const f = JSON.parse(text);
    const list = samples.get(f.src) ?? [];
    list.push(Number(now - BigInt(f.t)));
    samples.set(f.src, list);
  });
});
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
