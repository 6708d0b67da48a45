// The timing slack (slack.mjs): only the margin grows with
// ZODURAZ_TEST_SLACK, the limit stays as promised. The factor is read when
// the module loads, so each row loads it in a node of its own with the
// variable as the row sets it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

const MODULE = new URL('./slack.mjs', import.meta.url).href;

// The value of `call` (an expression over the module's exports) in a node
// whose ZODURAZ_TEST_SLACK is `slack` (unset when undefined).
function inNode(slack, call) {
  const env = { ...process.env };
  if (slack === undefined) delete env.ZODURAZ_TEST_SLACK;
  else env.ZODURAZ_TEST_SLACK = slack;
  const script = `const m = await import(${JSON.stringify(MODULE)}); ` +
    `process.stdout.write(JSON.stringify(m.${call}));`;
  return JSON.parse(execFileSync(process.execPath, ['--input-type=module', '-e', script], { env, encoding: 'utf8' }));
}

const boundInNode = (slack, limitMs, marginMs) => inNode(slack, `limitWithMargin(${limitMs}, ${marginMs})`);

test('only the margin scales with the slack, and the limit stays', () => {
  const rows = [
    { slack: undefined, limit: 2.5, margin: 1.0, bound: 3.5 }, // unset: factor 1
    { slack: '', limit: 2.5, margin: 1.0, bound: 3.5 },
    { slack: '3', limit: 2.5, margin: 1.0, bound: 5.5 }, // the margin three times, the limit once
    { slack: '3', limit: 20000, margin: 0, bound: 20000 }, // no margin: the limit alone, however slow the machine
    { slack: '0.5', limit: 2.5, margin: 1.0, bound: 3.5 }, // below 1: never tighter than the margin asked for
    { slack: 'garbage', limit: 2.5, margin: 1.0, bound: 3.5 },
  ];
  for (const r of rows)
    assert.equal(boundInNode(r.slack, r.limit, r.margin), r.bound, `slack ${r.slack ?? 'unset'}, limit ${r.limit}, margin ${r.margin}`);
});

test('the measured slowness is the load per processor, never below 1', () => {
  const rows = [
    { load: 0.5, processors: 8, slowness: 1 }, // a quiet machine
    { load: 8, processors: 8, slowness: 1 }, // every processor busy, none shared
    { load: 40, processors: 8, slowness: 5 }, // five tasks for each processor
    { load: 40, processors: 2, slowness: 20 },
    { load: 3, processors: 2, slowness: 1.5 },
    { load: NaN, processors: 8, slowness: 1 },
    { load: 4, processors: 0, slowness: 1 }, // no processor count: nothing to divide by
  ];
  for (const r of rows)
    assert.equal(inNode(undefined, `measuredSlowness(${r.load}, ${r.processors})`), r.slowness, `load ${r.load} on ${r.processors} processors`);
});

test('the measured margin grows with the slack and the load per processor, and the limit stays', () => {
  const rows = [
    { slack: undefined, limit: 0, margin: 1000, load: 1, processors: 8, bound: 1000 },
    { slack: undefined, limit: 0, margin: 1000, load: 40, processors: 8, bound: 5000 }, // the load per processor, not the load
    { slack: '2', limit: 0, margin: 1000, load: 40, processors: 8, bound: 10000 },
    { slack: '2', limit: 0, margin: 1000, load: 4, processors: 8, bound: 2000 }, // a quiet machine: the slack alone
    { slack: '3', limit: 500, margin: 0, load: 60, processors: 2, bound: 500 }, // no margin: the limit alone
    { slack: '3', limit: 500, margin: 100, load: 6, processors: 2, bound: 1400 }, // 500 + 100 x 3 x 3
  ];
  for (const r of rows)
    assert.equal(
      inNode(r.slack, `limitWithMeasuredMargin(${r.limit}, ${r.margin}, ${r.load}, ${r.processors})`),
      r.bound,
      `slack ${r.slack ?? 'unset'}, limit ${r.limit}, margin ${r.margin}, load ${r.load} on ${r.processors} processors`,
    );
});
