#!/usr/bin/env bash
# The sanitizer suite (make test-sanitize), in build folders of its own:
#   address  every library, the program and every test built with
#            AddressSanitizer + UndefinedBehaviorSanitizer (build-asan); runs
#            every C++ suite and the end-to-end tests of that program. The
#            program's leak check runs at its exit, which the end-to-end
#            harness then asks for with SIGTERM.
#   thread   the tests of the libraries that run threads of their own,
#            built with ThreadSanitizer (build-tsan) and run: the programs
#            of the target thread_run_programs and the tests labelled
#            thread_run, as tests/CMakeLists.txt derives them from the
#            build; a test left out is labelled thread_run_left_out where it
#            is registered, with its reason. ThreadSanitizer runs the code
#            five to fifteen times slower, so the tests' timing margins
#            (never the limits they check) grow fivefold for this run
#            (ZODURAZ_TEST_SLACK, tests/support/slack.hpp) unless the
#            caller sets another factor.
# Without an argument both run. The fuzz targets are left out: they build
# themselves with their own sanitizers (fuzz/run.sh) in the normal run, as
# are the page's unit tests, which hold no native code.
#   scripts/run-sanitize.sh [address|thread|all]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node-env.sh
mode=${1:-all}
jobs=${JOBS:-$(nproc)}
supp=$PWD/tests/sanitizers
configure=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if command -v ccache >/dev/null 2>&1; then
  configure+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

run_address() {
  cmake -S . -B build-asan "${configure[@]}" -DZODURAZ_SANITIZE=address >/dev/null
  cmake --build build-asan -j "$jobs"
  local reports
  reports=$(mktemp -d /tmp/zoduraz-sanitizer-reports.XXXXXX)
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0 \
  LSAN_OPTIONS=suppressions=$supp/lsan.supp \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp \
  ZODURAZ_SANITIZER_REPORTS=$reports \
    scripts/run-tests.sh build-asan -E 'fuzz|^ui_unit$|^ui_lint$' || { echo "sanitize: address run failed (reports in $reports)" >&2; return 1; }
  if [ -n "$(ls -A "$reports")" ]; then
    echo "sanitize: the program made sanitizer reports: $reports" >&2
    return 1
  fi
  rm -rf "$reports"
}

run_thread() {
  cmake -S . -B build-tsan "${configure[@]}" -DZODURAZ_SANITIZE=thread >/dev/null
  cmake --build build-tsan -j "$jobs" --target thread_run_programs
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp \
  ZODURAZ_TEST_SLACK=${ZODURAZ_TEST_SLACK:-5} \
    scripts/run-tests.sh build-tsan -L thread_run -LE thread_run_left_out
}

case "$mode" in
  address) run_address ;;
  thread) run_thread ;;
  all) run_address && run_thread ;;
  *) echo "usage: scripts/run-sanitize.sh [address|thread|all]" >&2; exit 2 ;;
esac
