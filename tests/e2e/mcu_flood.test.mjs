// A workstation that floods an MCU surface with pitch bends, 40,000 a second
// (a DAW sends a few thousand): the program reads only what the page takes,
// so neither the program nor its web process grows, calls are answered all
// the while and SIGTERM ends the program at once. The workstation is the
// scripted AppleMIDI peer (tests/peers/applemidi/raw_peer.mjs), one MIDI
// message per RTP-MIDI packet.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { sleep, waitFor } from './lib/harness.mjs';
import { MiB, rss, webProcess } from './lib/memory.mjs';
import { profileWith, ui } from './lib/mcu.mjs';
import { scoped } from './lib/scope.mjs';
import { limitWithMargin, limitWithMeasuredMargin, measuredSlowness } from './lib/slack.mjs';
import { startRawPeer } from '../peers/applemidi/raw_peer.mjs';

const RATE = 40000;
// What the flood may add to each process's memory, over what it used before.
const PROGRAM_GROWTH = 150 * MiB;
const WEB_GROWTH = 300 * MiB;

// Memory of both processes, each sample's largest kept.
function memoryWatch(app) {
  const web = webProcess(app.pid);
  assert.ok(web, 'the web process among the program\'s children');
  const base = { program: rss(app.pid), web: rss(web) };
  const most = { ...base };
  return {
    sample() {
      most.program = Math.max(most.program, rss(app.pid));
      most.web = Math.max(most.web, rss(web));
    },
    check(what) {
      const mb = (b) => `${Math.round(b / MiB)} MB`;
      assert.ok(
        most.program - base.program <= PROGRAM_GROWTH,
        `${what}: the program grew from ${mb(base.program)} to ${mb(most.program)}`,
      );
      assert.ok(most.web - base.web <= WEB_GROWTH, `${what}: the web process grew from ${mb(base.web)} to ${mb(most.web)}`);
    },
  };
}

// A call of the page, and how long the page waited for its answer
// (the rest of a call's time is the WebDriver's round trip).
function inPage(driver, cmd) {
  return driver.execAsync(
    `const done = arguments[arguments.length - 1];
     const t0 = performance.now();
     const took = () => Math.round(performance.now() - t0);
     window.__ZODURAZ__.invoke(arguments[0], {}).then(
       (value) => done({ ok: true, value, took: took() }), (error) => done({ ok: false, error, took: took() }));`,
    cmd,
  );
}

// A pitch bend on the first channel that never reaches the top of the fader.
const bend = (i) => [0xe0, i & 0x7f, (i >> 7) & 0x3f];

// A surface that is Live with the peer, and the peer's messages reaching it.
async function liveSurface({ makeProfile, launch, defer }) {
  const peer = await startRawPeer({ name: 'Flood DAW' });
  defer(() => peer.close());
  const host = `127.0.0.1:${peer.port}`;
  const run = await launch(profileWith(makeProfile(), [['mcu-flood', host, 'Flood']]));
  const p = ui(run.driver);
  await p.waitStatus(`${host} · Live`, 20000);
  await topOfFader(peer, p);
  return { peer, run, p };
}

// Sends the first fader to the top until the strip shows it.
async function topOfFader(peer, p) {
  await waitFor(
    async () => {
      if ((await p.strips())[0].readout === '+10 dB') return true;
      peer.send([0xe0, 0x7f, 0x7f]);
      return false;
    },
    { interval: 200, timeout: 15000, what: 'fader 1 at the top' },
  );
}

test('a flood of 40,000 pitch bends a second for 60 s: memory stays bounded, calls are answered within a second, SIGTERM ends the program within a second', scoped(async (scope) => {
  const { peer, run } = await liveSurface(scope);
  const memory = memoryWatch(run.app);
  const flood = peer.flood(RATE, 60000, bend);
  let done = false;
  flood.then(() => (done = true));
  const slow = [];
  for (let second = 0; !done; second++) {
    const t0 = Date.now();
    const answer = await inPage(run.driver, 'app_version');
    const took = Date.now() - t0;
    assert.equal(answer.ok, true, `app_version at ${second} s: ${JSON.stringify(answer)}`);
    // A second on a quiet machine; longer by as much as the machine is
    // loaded (the other tests of a run, or anything else).
    const bound = limitWithMeasuredMargin(0, 1000);
    if (took >= bound)
      slow.push(`${took} ms at ${second} s, ${answer.took} ms of it in the page (bound ${Math.round(bound)} ms, load ${measuredSlowness().toFixed(1)} per processor)`);
    memory.sample();
    await sleep(Math.max(0, 1000 - took));
  }
  const sent = await flood;
  assert.ok(sent >= RATE * 59, `the peer sent ${sent} messages`);
  assert.deepEqual(slow, [], 'app_version answered within a second');
  memory.check('during the flood');

  // SIGTERM in the middle of a flood.
  const second = peer.flood(RATE, 5000, bend);
  await sleep(2000);
  const t0 = Date.now();
  run.app.kill('SIGTERM');
  const code = await Promise.race([run.exited, sleep(limitWithMargin(500, 500)).then(() => 'still running')]);
  assert.equal(code, 0, `the program after SIGTERM (${Date.now() - t0} ms)`);
  await second;
  memory.check('at the end');
}));

test('a page that stalls past the patience under a flood is handed no further batch: the program holds the session and neither process grows', scoped(async (scope) => {
  const { peer, run, p } = await liveSurface(scope);
  const memory = memoryWatch(run.app);
  // The page's script is busy for 14 s: it runs no batch meanwhile.
  await run.driver.exec('setTimeout(() => { const end = Date.now() + 14000; while (Date.now() < end); }, 0); return true;');
  const flood = peer.flood(RATE, 16000, bend);
  const sampler = setInterval(() => memory.sample(), 500);
  await flood;
  clearInterval(sampler);
  memory.check('while the page stalled');

  // The page is back: it answers, and follows the workstation again.
  const answer = await waitFor(() => run.driver.invoke('app_version').then((a) => (a.ok ? a : null)), {
    timeout: 10000,
    what: 'app_version after the stall',
  });
  assert.equal(answer.ok, true);
  await topOfFader(peer, p);
  memory.sample();
  memory.check('after the stall');
}));
