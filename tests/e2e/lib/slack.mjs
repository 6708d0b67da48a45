// Bounds on wall time for tests that check a limit the program promises:
// the limit stays as promised, and only the margin a test allows on top of
// it for scheduling grows on a small or loaded machine, by the factor in
// ZODURAZ_TEST_SLACK (a number of at least 1; 1 when unset or unreadable).
// The test run sets it from the number of processors; limitWithMeasuredMargin
// scales the margin also by the load the machine is under (below).

import os from 'node:os';

function factor() {
  const f = Number(process.env.ZODURAZ_TEST_SLACK ?? '');
  return Number.isFinite(f) && f >= 1 ? f : 1;
}

export const SLACK = factor();

/** The latest a test accepts for something promised within `limitMs`: the limit and `marginMs`, the margin scaled. */
export function limitWithMargin(limitMs, marginMs) {
  return limitMs + marginMs * SLACK;
}

// How much slower than a quiet one the machine runs now: the tasks that
// are runnable per processor, as the load average of the last minute counts
// them (1 while there are no more than processors). The processor count
// alone does not tell a busy machine of many processors from an idle one;
// a program that shares each processor with three other tasks gets a
// quarter of it. `load` and `processors` are the machine's unless given.
export function measuredSlowness(load = os.loadavg()[0], processors = os.availableParallelism()) {
  const s = load / processors;
  return Number.isFinite(s) && s > 1 ? s : 1;
}

/**
 * As limitWithMargin, with the margin scaled also by the machine's measured
 * slowness at the time of the call: for a check made again and again while
 * the machine's load may change. The limit stays as promised. `load` and
 * `processors` are the machine's unless given, as for measuredSlowness.
 */
export function limitWithMeasuredMargin(limitMs, marginMs, load, processors) {
  return limitWithMargin(limitMs, marginMs * measuredSlowness(load, processors));
}
