// The display of a test's own (x11.mjs startDisplay): an Openbox that ends
// as it starts is started again, and each such end, with its code and what
// it said, is noted for the test's diagnostics; one that keeps ending fails
// the start with the same. An `openbox` first on PATH ends as the case says
// and then runs the real one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { rootWindows, startDisplay } from './x11.mjs';

const REAL = execFileSync('sh', ['-c', 'command -v openbox'], { encoding: 'utf8' }).trim();

// Runs `body` with an openbox on PATH that ends with 1, saying `said`, on
// its first `fails` starts.
async function withFailingOpenbox(fails, said, body) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'kvz-x11-test-'));
  writeFileSync(
    path.join(dir, 'openbox'),
    `#!/bin/sh\nn=$(cat "${dir}/starts" 2>/dev/null || echo 0)\necho $((n + 1)) > "${dir}/starts"\n` +
      `if [ "$n" -lt ${fails} ]; then echo "${said} $((n + 1))" >&2; exit 1; fi\nexec "${REAL}" "$@"\n`,
  );
  chmodSync(path.join(dir, 'openbox'), 0o755);
  const path0 = process.env.PATH;
  process.env.PATH = `${dir}:${path0}`;
  try {
    return await body();
  } finally {
    process.env.PATH = path0;
    rmSync(dir, { recursive: true, force: true });
  }
}

test('each early end of Openbox is noted with its code and what it said, and the display is managed', async () => {
  const notes = [];
  const x = await withFailingOpenbox(2, 'no screen yet', () => startDisplay({ note: (t) => notes.push(t) }));
  try {
    assert.ok(rootWindows('_NET_SUPPORTING_WM_CHECK', x.display).length > 0, 'managed');
    assert.deepEqual(notes, [
      `openbox ended (code 1) as it started on ${x.display}, start 1 of 3: no screen yet 1`,
      `openbox ended (code 1) as it started on ${x.display}, start 2 of 3: no screen yet 2`,
    ]);
  } finally {
    await x.stop();
  }
});

test('an Openbox that keeps ending fails the start with its code and what it said', async () => {
  const notes = [];
  await assert.rejects(
    withFailingOpenbox(3, 'cannot manage', () => startDisplay({ note: (t) => notes.push(t) })),
    /^Error: openbox ended \(code 1\) 3 times before it managed :\d+: cannot manage 3$/,
  );
  assert.equal(notes.length, 3, notes.join('\n'));
  assert.match(notes[0], /start 1 of 3: cannot manage 1$/);
});
