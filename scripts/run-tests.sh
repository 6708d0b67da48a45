#!/usr/bin/env bash
# Runs every test through CTest: the C++ suites, the page's unit tests and
# the end-to-end tests of the real program. Without a display (CI) an Xvfb
# server is started for the run, and a private PulseAudio server
# (tests/peers/pulse) always is, so no test reaches a user's own one; when
# either does not come up the run stops with an error. Each test's result and
# time are kept in BUILD/ctest-junit.xml.
#   scripts/run-tests.sh [BUILD] [CTEST ARGUMENTS...]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node-env.sh
BUILD=${1:-build}

PULSE_DIR=$(mktemp -d /tmp/zoduraz-run-pulse.XXXXXX)
cleanup() {
  [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null || true
  tests/peers/pulse/server.sh stop "$PULSE_DIR" || true
  rm -rf "$PULSE_DIR"
}
trap cleanup EXIT
# The server takes the first display number that no other server holds (it
# checks the lock file and socket itself) and writes it to the file once it
# takes connections.
if [ -z "${DISPLAY:-}" ]; then
  command -v Xvfb >/dev/null || { echo "run-tests: Xvfb is not installed ('make deps' installs it)" >&2; exit 1; }
  # The file is there before the server starts: the background job opens
  # it for the server in its own time, and the loop below may read first.
  : >"$PULSE_DIR/display"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>>"$PULSE_DIR/display" >"$PULSE_DIR/xvfb.log" 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 1 100); do
    n=$(head -n1 "$PULSE_DIR/display")
    [ -n "$n" ] && break
    kill -0 "$XVFB_PID" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "${n:-}" ]; then
    echo "run-tests: Xvfb did not come up:" >&2
    cat "$PULSE_DIR/xvfb.log" >&2
    exit 1
  fi
  export DISPLAY=":$n"
fi

PULSE_SERVER=$(tests/peers/pulse/server.sh start "$PULSE_DIR" $$) ||
  { echo "run-tests: the private PulseAudio server did not start" >&2; exit 1; }
export PULSE_SERVER

# On a machine of one or two processors the tests' timing margins (never the
# limits they check) grow threefold: tests/support/slack.hpp, tests/e2e/lib/slack.mjs.
if [ -z "${ZODURAZ_TEST_SLACK:-}" ]; then
  if [ "$(nproc)" -le 2 ]; then ZODURAZ_TEST_SLACK=3; else ZODURAZ_TEST_SLACK=1; fi
fi
export ZODURAZ_TEST_SLACK

ctest --test-dir "$BUILD" --output-on-failure --output-junit "$(cd "$BUILD" && pwd)/ctest-junit.xml" -j "${CTEST_JOBS:-$(nproc)}" --timeout 600 "${@:2}"
