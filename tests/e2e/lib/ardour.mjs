// Debian's Ardour as the workstation of the Mackie Control tests: a private
// JACK server on its dummy driver (no sound card), Ardour's own headless
// session tool (ardour7-lua, with its Mackie Control surface) on a session
// written into a private folder, and a relay between Ardour's Mackie Control
// ports and an RTP-MIDI session that the surface connects to
// (tests/peers/ardour). Every process runs in a process group of its own
// and is ended by it; every wait is bounded.
import { execFile, spawn } from 'node:child_process';
import { appendFileSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { sleep, waitFor } from './harness.mjs';

const PEERS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../peers');
const SESSION_LUA = path.join(PEERS, 'ardour/session.lua');
const RELAY = path.join(PEERS, 'ardour/relay.cjs');
const ARDOUR_LUA = process.env.ZODURAZ_ARDOUR_LUA ?? 'ardour7-lua';
const BRIDGE = process.env.ZODURAZ_JACK_BRIDGE ?? path.resolve('build/tests/e2e/jack_midi_bridge');

// A child in a process group of its own, its output kept (the last 64 KiB)
// for the failure message, its '@@' (or, with `json`, every JSON) lines
// parsed into `events`.
function child(cmd, args, { env, json = false, stdin = 'ignore' } = {}) {
  const proc = spawn(cmd, args, { env, detached: true, stdio: [stdin, 'pipe', 'pipe'] });
  const events = [];
  let text = '';
  const keep = (s) => {
    text = (text + s + '\n').slice(-65536);
  };
  readline.createInterface({ input: proc.stdout }).on('line', (line) => {
    keep(line);
    const body = json ? line : line.startsWith('@@') ? line.slice(2) : null;
    if (body === null) return;
    try {
      events.push(JSON.parse(body));
    } catch {
      /* another line */
    }
  });
  readline.createInterface({ input: proc.stderr }).on('line', keep);
  let exitCode = null;
  const exited = new Promise((r) =>
    proc.on('exit', (code, signal) => {
      exitCode = code ?? signal;
      r();
    }),
  );
  return {
    proc,
    events,
    output: () => text,
    exitCode: () => exitCode,
    exited,
    /** SIGTERM to the group, SIGKILL after `grace` ms; bounded. */
    async end(grace = 3000) {
      if (exitCode !== null) return;
      try {
        process.kill(-proc.pid, 'SIGTERM');
      } catch {
        /* gone */
      }
      await Promise.race([exited, sleep(grace)]);
      if (exitCode === null) {
        try {
          process.kill(-proc.pid, 'SIGKILL');
        } catch {
          /* gone */
        }
        await Promise.race([exited, sleep(2000)]);
      }
    },
  };
}

function run(cmd, args, env, timeout) {
  return new Promise((resolve) => {
    execFile(cmd, args, { env, timeout, killSignal: 'SIGKILL', maxBuffer: 1 << 24 }, (err, stdout, stderr) =>
      resolve({ ok: !err, stdout, stderr, err }),
    );
  });
}

// The names of the servers: JACK keeps a table of at most eight servers in
// shared memory, where a server that was killed leaves its entry until a
// server of the same name starts, so the runs share a few names rather than
// taking a new one each. Two runs on one machine (two test trees, or two
// users' runs at once) must never share one: a second jackd of a name in
// use ends at once ("server already active"), but the first server answers
// its clients meanwhile, and the second run's Ardour then joins the first
// run's relay (and one run's end takes the other's server down). A name is
// held by an exclusive lock on a file of its own that jackd itself keeps
// open (the shell that takes the lock becomes jackd): the kernel lets it go
// only with the server, however the server ends.
// Its clients have 10 s (jackd's own limit is half a second) to answer
// the server: on a loaded machine the server closes a client now and then
// ("JACK HALTED: JACK server has been closed"), Ardour's session tool
// midway through making the tracks of a session among them, and it did so
// far more often with the shorter limit.
const SERVER_NAMES = ['kvz-ardour-1', 'kvz-ardour-2', 'kvz-ardour-3', 'kvz-ardour-4'];
const NAME_TAKEN = 75;
const HOLDS_NAME = '# the name is ours';
const TAKE_NAME_AND_RUN = `exec 9>"$0" && flock -n 9 || exit ${NAME_TAKEN}; echo '${HOLDS_NAME}'; exec jackd --no-realtime -t 10000 -n "$1" -d dummy -r 48000 -p 1024`;

// A server on the first free name (waiting for one, bounded), and the
// environment of its clients.
async function serverOfOurOwn(envOf) {
  const until = Date.now() + 180000;
  for (;;) {
    for (const name of SERVER_NAMES) {
      const env = envOf(name);
      const lock = path.join(os.tmpdir(), `${name}.lock`);
      const server = child('sh', ['-c', TAKE_NAME_AND_RUN, lock, name], { env });
      // Only once the name is ours does a server that answers mean ours.
      await waitFor(() => server.exitCode() !== null || server.output().includes(HOLDS_NAME), { timeout: 10000, what: `the lock of ${name}` }).catch(
        async (e) => {
          await server.end();
          throw e;
        },
      );
      if (server.exitCode() === NAME_TAKEN) continue;
      await waitFor(async () => server.exitCode() !== null || (await run('jack_lsp', [], env, 5000)).ok, {
        timeout: 20000,
        interval: 200,
        what: 'the JACK server',
      }).catch(async (e) => {
        await server.end();
        throw e;
      });
      if (server.exitCode() === null) return { server, env };
      throw new Error(`jackd ended (${server.exitCode()}): ${server.output()}`);
    }
    if (Date.now() > until) throw new Error(`every JACK server name (${SERVER_NAMES.join(', ')}) stayed in use for 3 minutes`);
    await sleep(2000);
  }
}

/**
 * A JACK server of its own (dummy driver) in a private folder that also
 * holds Ardour's home and configuration. `env` is what its clients run with.
 */
export async function startJack() {
  for (const tool of ['jackd', 'jack_lsp', ARDOUR_LUA, BRIDGE]) {
    if (!(await run('sh', ['-c', 'command -v "$0"', tool], process.env, 5000)).ok)
      throw new Error(`${tool} is not installed ('make deps' installs Ardour and JACK; 'make build' the bridge)`);
  }
  const dir = mkdtempSync(path.join(os.tmpdir(), 'kvz-ardour-'));
  // Ardour looks at every audio backend it has as it starts: its PulseAudio
  // one is kept from the run's sound server (which the desktop tests load
  // meanwhile) by a server address that leads nowhere; it needs no display.
  const { DISPLAY: _display, PULSE_SERVER: _pulse, ...rest } = process.env;
  const envOf = (name) => ({
    ...rest,
    PULSE_SERVER: `unix:${path.join(dir, 'no-pulse')}`,
    JACK_DEFAULT_SERVER: name,
    JACK_NO_START_SERVER: '1',
    JACK_NO_AUDIO_RESERVATION: '1',
    HOME: path.join(dir, 'home'),
    XDG_CONFIG_HOME: path.join(dir, 'config'),
    XDG_CACHE_HOME: path.join(dir, 'cache'),
    XDG_DATA_HOME: path.join(dir, 'data'),
  });
  let server = null;
  let env = null;
  try {
    ({ server, env } = await serverOfOurOwn(envOf));
  } catch (e) {
    rmSync(dir, { recursive: true, force: true });
    throw e;
  }
  const name = env.JACK_DEFAULT_SERVER;
  return {
    dir,
    env,
    async stop() {
      await server.end(10000);
      rmSync(dir, { recursive: true, force: true });
      // A server that had to be killed leaves its socket and semaphores,
      // named after it, in /dev/shm.
      for (const f of readdirSync('/dev/shm').filter((f) => f.includes(`_${name}_`))) rmSync(path.join('/dev/shm', f), { force: true });
    },
  };
}

// The relay's JACK client: Ardour's session connects its Mackie Control
// ports to it.
const RELAY_CLIENT = 'relay';

// The session's Mackie Control surface, on, its ports connected to the
// relay's, as Ardour saves it.
const MACKIE = `<Protocol name="Mackie" active="1">
      <Configurations>
        <Configuration name="Mackie Control Universal Pro">
          <Surfaces>
            <Surface name="Mackie Control Universal Pro">
              <Port>
                <Input>
                  <Port name="mackie control in" direction="input">
                    <Connection other="${RELAY_CLIENT}:out"/>
                  </Port>
                </Input>
                <Output>
                  <Port name="mackie control out" direction="output">
                    <Connection other="${RELAY_CLIENT}:in"/>
                  </Port>
                </Output>
              </Port>
            </Surface>
          </Surfaces>
        </Configuration>
      </Configurations>
    </Protocol>`;

/**
 * Writes the session `name` with one track per name into the JACK folder and
 * turns its Mackie Control surface on, connected to the relay; resolves to
 * its folder.
 */
export async function createSession(jack, name, tracks) {
  // Under load Ardour now and then leaves a track out of the session it
  // makes (the server closed it as it registered the track's ports: the
  // session tool then ends with "no track …"), or aborts: such a session is
  // reported on stderr and made again, in a new folder, five times at most.
  const failures = [];
  for (let attempt = 1; attempt <= 5; attempt++) {
    const dir = path.join(jack.dir, `${name}-${attempt}`);
    const r = await run(ARDOUR_LUA, [SESSION_LUA, 'create', dir, name, ...tracks], jack.env, 120000);
    if (r.ok && r.stdout.includes('@@{"ev":"created"}')) return turnMackieOn(dir, name);
    const failure = `${r.err?.message ?? ''}\n${r.stdout.slice(-4000)}${r.stderr.slice(-4000)}`;
    failures.push(failure);
    process.stderr.write(`Ardour's session ${attempt}: ${failure}\n`);
  }
  throw new Error(`Ardour did not create the session: ${failures.join('\n')}`);
}

function turnMackieOn(dir, name) {
  const file = path.join(dir, `${name}.ardour`);
  const xml = readFileSync(file, 'utf8');
  const on = xml.replace('<Protocol name="Mackie" active="0"/>', MACKIE);
  if (on === xml) throw new Error('no Mackie Control protocol in the session file');
  writeFileSync(file, on);
  return dir;
}

// Until no Ardour has a port on the server (Ardour's client has no name:
// its ports are ":…"): a client that opens while the server still takes
// the last one down is dropped by it, and Ardour aborts.
async function noArdourOn(jack) {
  await waitFor(async () => {
    const r = await run('jack_lsp', [], jack.env, 5000);
    return r.ok && !r.stdout.split('\n').some((l) => l.startsWith(':'));
  }, { timeout: 20000, interval: 200, what: 'the last Ardour gone from the JACK server' });
}

/**
 * Ardour on the session: `tracks()` is what it last reported of its tracks
 * (name, gain in dB, mute, solo, rec, sel), `gain(track, dB)` sets one.
 * `connected`, when given, tells that its Mackie Control surface has spoken
 * (the relay saw its device query). Ardour 7.3's headless tool now and then
 * aborts as it starts ("terminate called without an active exception") or
 * comes up with a Mackie Control surface that never speaks: such a start is
 * reported on stderr and Ardour is started again, three times at most.
 */
export async function startArdour(jack, dir, name, { connected = null } = {}) {
  const failures = [];
  for (let attempt = 0; attempt < 3; attempt++) {
    const a = await startOnce(jack, dir, name);
    if (a.failure === null && connected) {
      await waitFor(connected, { timeout: 15000, what: "Ardour's Mackie Control surface" }).catch(() => {
        a.failure = 'its Mackie Control surface never spoke';
      });
    }
    if (a.failure === null) return a;
    failures.push(a.failure);
    process.stderr.write(`Ardour start ${attempt + 1}: ${a.failure}; starting it again\n${a.output().slice(-2000)}\n`);
    await a.stop();
  }
  throw new Error(`Ardour did not come up: ${failures.join('; ')}`);
}

async function startOnce(jack, dir, name) {
  await noArdourOn(jack);
  const commands = path.join(dir, 'commands.txt');
  writeFileSync(commands, '');
  const a = child(ARDOUR_LUA, [SESSION_LUA, 'run', dir, name, commands], { env: jack.env });
  const started = Date.now();
  let failure = null;
  await waitFor(() => a.exitCode() !== null || a.events.some((e) => e.ev === 'tracks'), {
    timeout: 120000,
    interval: 100,
    what: 'Ardour with its session',
  }).catch((e) => {
    failure = e.message;
  });
  if (failure === null && a.exitCode() !== null) failure = `Ardour ended (${a.exitCode()}) before it had its session`;
  return {
    failure,
    startSeconds: (Date.now() - started) / 1000,
    tracks: () => a.events.filter((e) => e.ev === 'tracks').at(-1).tracks,
    track: (n) => a.events.filter((e) => e.ev === 'tracks').at(-1).tracks.find((t) => t.name === n),
    gain: (track, db) => appendFileSync(commands, `gain ${track} ${db}\n`),
    output: a.output,
    /** Closes the session and ends; the group is ended if that takes over 15 s. */
    async stop() {
      if (a.exitCode() !== null) return;
      appendFileSync(commands, 'quit\n');
      await Promise.race([a.exited, sleep(15000)]);
      await a.end();
    },
  };
}

/** The relay on a free even port; Ardour's session connects to its JACK ports whenever Ardour runs. */
export async function startRelay(jack) {
  for (let attempt = 0; attempt < 20; attempt++) {
    const port = 30000 + 2 * Math.floor(Math.random() * 10000);
    const r = child(process.execPath, [RELAY, String(port), BRIDGE, RELAY_CLIENT], { env: jack.env, json: true, stdin: 'pipe' });
    const up = await waitFor(() => r.exitCode() !== null || r.events.some((e) => e.ev === 'ready'), { timeout: 10000, what: 'relay' }).then(
      () => r.exitCode() === null,
      () => false,
    );
    if (!up) {
      await r.end();
      continue;
    }
    return {
      port,
      events: r.events,
      of: (ev) => r.events.filter((e) => e.ev === ev),
      output: r.output,
      async stop() {
        r.proc.stdin.end();
        await Promise.race([r.exited, sleep(2000)]);
        await r.end();
      },
    };
  }
  throw new Error('the relay did not start');
}
