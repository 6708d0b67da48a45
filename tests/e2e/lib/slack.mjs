// Bounds on wall time for tests that check a limit the program promises:
// the limit stays as promised, and only the margin a test allows on top of
// it for scheduling grows on a small or loaded machine, by the factor in
// ZODURAZ_TEST_SLACK (a number of at least 1; 1 when unset or unreadable).
// The test run sets it from the number of processors.

function factor() {
  const f = Number(process.env.ZODURAZ_TEST_SLACK ?? '');
  return Number.isFinite(f) && f >= 1 ? f : 1;
}

export const SLACK = factor();

/** The latest a test accepts for something promised within `limitMs`: the limit and `marginMs`, the margin scaled. */
export function limitWithMargin(limitMs, marginMs) {
  return limitMs + marginMs * SLACK;
}
