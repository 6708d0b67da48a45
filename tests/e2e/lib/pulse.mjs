// A private PulseAudio server for the end-to-end tests of the Desktop mixer
// (tests/peers/pulse/server.sh): its own socket in a temporary folder, null
// sinks as outputs, remapped monitors of feed sinks as inputs, tones played
// into the feeds and the outputs measured on their monitors.

import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { SOURCE_DIR } from './page.mjs';
import { waitFor } from './harness.mjs';

const SERVER = path.join(SOURCE_DIR, 'tests/peers/pulse/server.sh');
const RATE = 48000;

/** Peak of interleaved float32 samples in dBFS (-Infinity for silence). */
function peakDb(buf) {
  let peak = 0;
  for (let i = 0; i + 4 <= buf.length; i += 4) peak = Math.max(peak, Math.abs(buf.readFloatLE(i)));
  return 20 * Math.log10(peak);
}

/**
 * The longest run of frames in interleaved stereo `samples` where both
 * sides stay below `floorDb` dBFS, as [frames, index of its first frame].
 */
export function longestSilence(samples, floorDb = -80) {
  const floor = 10 ** (floorDb / 20);
  let best = [0, 0];
  let run = 0;
  for (let f = 0; 2 * f + 1 < samples.length; f++) {
    if (Math.abs(samples[2 * f]) < floor && Math.abs(samples[2 * f + 1]) < floor) {
      run++;
      if (run > best[0]) best = [run, f - run + 1];
    } else {
      run = 0;
    }
  }
  return best;
}

export async function startPulse() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'kvz-pulse-'));
  const launch = () => execFileSync('bash', [SERVER, 'start', dir, String(process.pid)], { encoding: 'utf8' }).trim().split('\n')[0];
  const server = launch();
  const env = { ...process.env, PULSE_SERVER: server };
  const players = new Set();

  const pactl = (...args) => execFileSync('pactl', args, { env, encoding: 'utf8' }).trim();
  const sink = (name, description) =>
    pactl('load-module', 'module-null-sink', `sink_name=${name}`, `rate=${RATE}`, 'channels=2', 'format=float32le',
      `sink_properties="device.description='${description}'"`);

  return {
    server,
    /** What the program needs to find this server. */
    env: { PULSE_SERVER: server },
    pactl,
    /** A null sink: an output device named `description`. */
    sink,
    /** An input device named `description`, fed through the sink `${name}_feed`. */
    input(name, description) {
      sink(`${name}_feed`, `Feed ${description}`);
      return pactl('load-module', 'module-remap-source', `master=${name}_feed.monitor`, `source_name=${name}`,
        `source_properties="device.description='${description}'"`);
    },
    /**
     * Plays a steady sine of `freq` Hz (a whole number) at `dbfs` into
     * `sinkName` until stopped, with `latencyMs` of it buffered at the server.
     */
    tone(sinkName, freq, dbfs, latencyMs = 20) {
      const amp = 10 ** (dbfs / 20);
      const second = Buffer.alloc(RATE * 8);
      for (let i = 0; i < RATE; i++) {
        const v = amp * Math.sin((2 * Math.PI * freq * i) / RATE);
        second.writeFloatLE(v, 8 * i);
        second.writeFloatLE(v, 8 * i + 4);
      }
      const p = spawn('pacat', ['--playback', '--raw', '--format=float32le', `--rate=${RATE}`, '--channels=2',
        `--device=${sinkName}`, `--latency-msec=${latencyMs}`], { env, stdio: ['pipe', 'ignore', 'inherit'] });
      players.add(p);
      p.stdin.on('error', () => {});
      const pump = () => {
        if (p.exitCode !== null || p.signalCode !== null) return;
        if (p.stdin.write(second)) setImmediate(pump);
        else p.stdin.once('drain', pump);
      };
      pump();
      return { stop: () => (players.delete(p), p.kill('SIGKILL')) };
    },
    /** Peak level in dBFS of `seconds` recorded from the monitor of `sinkName`. */
    measure(sinkName, seconds = 0.3) {
      return new Promise((resolve, reject) => {
        const want = Math.round(seconds * RATE) * 8;
        const p = spawn('parec', ['--raw', '--format=float32le', `--rate=${RATE}`, '--channels=2',
          `--device=${sinkName}.monitor`, '--latency-msec=10'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
        const chunks = [];
        let got = 0;
        const timer = setTimeout(() => p.kill('SIGKILL'), seconds * 1000 + 5000);
        p.stdout.on('data', (d) => {
          chunks.push(d);
          got += d.length;
          if (got >= want) p.kill('SIGKILL');
        });
        p.on('error', reject);
        p.on('exit', () => {
          clearTimeout(timer);
          const all = Buffer.concat(chunks);
          if (all.length < want) reject(new Error(`parec gave ${all.length} of ${want} bytes from ${sinkName}`));
          else resolve(peakDb(all.subarray(0, want)));
        });
      });
    },
    /**
     * Records the monitor of `sinkName` from now on; `stop()` ends it and
     * gives the samples as they came, left and right interleaved (float32).
     */
    record(sinkName) {
      const p = spawn('parec', ['--raw', '--format=float32le', `--rate=${RATE}`, '--channels=2',
        `--device=${sinkName}.monitor`, '--latency-msec=10'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
      const chunks = [];
      p.stdout.on('data', (d) => chunks.push(d));
      const exited = new Promise((r) => p.on('exit', r));
      return {
        /** Bytes recorded so far. */
        bytes: () => chunks.reduce((n, c) => n + c.length, 0),
        async stop() {
          p.kill('SIGKILL');
          await exited;
          const all = Buffer.concat(chunks);
          return new Float32Array(all.buffer, all.byteOffset, Math.floor(all.length / 4));
        },
      };
    },
    /** Waits until the peak on `sinkName` is within `tolerance` dB of `db` (silence: db -Infinity). */
    async waitLevel(sinkName, db, what, tolerance = 1.5) {
      let last;
      try {
        return await waitFor(async () => {
          last = await this.measure(sinkName);
          const ok = db === -Infinity ? last < -70 : Math.abs(last - db) <= tolerance;
          return ok ? last : null;
        }, { timeout: 15000, interval: 100, what });
      } catch (e) {
        throw new Error(`${e.message}; last peak ${last?.toFixed?.(1)} dBFS, wanted ${db}`);
      }
    },
    /** Kills the server at once (SIGKILL), as a crash would; its tones end with it. */
    async kill() {
      const pid = Number(readFileSync(path.join(dir, 'pid'), 'utf8'));
      process.kill(pid, 'SIGKILL');
      await waitFor(() => {
        try {
          return readFileSync(`/proc/${pid}/stat`, 'utf8').split(' ')[2] === 'Z';
        } catch {
          return true;
        }
      }, { what: 'the audio server gone' });
      execFileSync('bash', [SERVER, 'stop', dir]);
      for (const p of players) p.kill('SIGKILL');
      players.clear();
    },
    /** Starts the server again on the same socket, with none of the tests' devices. */
    restart() {
      if (launch() !== server) throw new Error('the audio server came back on another socket');
    },
    stop() {
      for (const p of players) p.kill('SIGKILL');
      players.clear();
      try {
        execFileSync('bash', [SERVER, 'stop', dir]);
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }
    },
  };
}
