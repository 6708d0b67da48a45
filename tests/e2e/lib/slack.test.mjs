// The timing slack (slack.mjs): only the margin grows with
// ZODURAZ_TEST_SLACK, the limit stays as promised. The factor is read when
// the module loads, so each row loads it in a node of its own with the
// variable as the row sets it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

const MODULE = new URL('./slack.mjs', import.meta.url).href;

function boundInNode(slack, limitMs, marginMs) {
  const env = { ...process.env };
  if (slack === undefined) delete env.ZODURAZ_TEST_SLACK;
  else env.ZODURAZ_TEST_SLACK = slack;
  const script = `const { limitWithMargin } = await import(${JSON.stringify(MODULE)}); ` +
    `process.stdout.write(JSON.stringify(limitWithMargin(${limitMs}, ${marginMs})));`;
  return JSON.parse(execFileSync(process.execPath, ['--input-type=module', '-e', script], { env, encoding: 'utf8' }));
}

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
