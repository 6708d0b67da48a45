// Notes for the diagnostics of the test that runs: what a helper saw and
// rode out (a server started again), so that a test that passes still says
// what it took. `scoped` (scope.mjs) runs each test body with its context;
// outside one a note goes to standard error.
import { AsyncLocalStorage } from 'node:async_hooks';

const current = new AsyncLocalStorage();

/** Runs `fn` with `t` (node:test's context) as the test that notes go to. */
export function withTest(t, fn) {
  return current.run(t, fn);
}

/** Adds `text` to the running test's diagnostics. */
export function note(text) {
  const t = current.getStore();
  if (typeof t?.diagnostic === 'function') t.diagnostic(text);
  else process.stderr.write(`${text}\n`);
}
