#!/usr/bin/env bash
# Runs every test through CTest: the C++ suites, the page's unit tests and
# the end-to-end tests of the real program. Without a display (CI) an Xvfb
# server is started for the run, and a private PulseAudio server
# (tests/peers/pulse) always is, so no test reaches a user's own one.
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
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    XVFB_PID=$!
    export DISPLAY=":$n"
    for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    break
  done
fi

# Without a server of its own the program would still never reach a user's:
# PULSE_SERVER then names a socket that does not exist.
PULSE_SERVER=$(tests/peers/pulse/server.sh start "$PULSE_DIR" $$) ||
  { echo "run-tests: private PulseAudio server did not start" >&2; PULSE_SERVER="unix:$PULSE_DIR/none"; }
export PULSE_SERVER

ctest --test-dir "$BUILD" --output-on-failure -j "${CTEST_JOBS:-$(nproc)}" --timeout 600 "${@:2}"
