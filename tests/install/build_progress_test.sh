#!/usr/bin/env bash
# The `make run` progress filter: the log keeps every line; a terminal gets
# one status line rewritten in place; anything else a plain line per tenth.
#   build_progress_test.sh scripts/build-progress.sh
set -euo pipefail
filter=$1
work=$(mktemp -d /tmp/zoduraz-progress.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
{
  echo '-- Configuring done'
  for i in $(seq 0 3 100); do
    printf '[%3d%%] Building CXX object src/m%d.cpp.o\n' "$i" "$i"
    echo "src/m$i.cpp:1: warning: something"
  done
  echo '[100%] Built target korvane-surface'
} > "$work/in"

"$filter" "$work/log" < "$work/in" > "$work/plain"
cmp -s "$work/in" "$work/log" || fail "the log differs from the build's output"
[ "$(wc -l < "$work/plain")" -eq 11 ] || fail "plain output: $(cat "$work/plain")"
grep -qx '\[ 51%\] Building CXX object src/m51.cpp.o' "$work/plain" || fail "plain output: $(cat "$work/plain")"

# On a terminal: no line ends, only returns; the last status is cleared.
script -qec "'$filter' '$work/log2' < '$work/in'" /dev/null > "$work/tty"
cmp -s "$work/in" "$work/log2" || fail "the log differs on a terminal"
tr -d '\r' < "$work/tty" | grep -q 'warning' && fail "the terminal shows the build's own lines"
[ "$(tr -cd '\n' < "$work/tty" | wc -c)" -eq 0 ] || fail "the terminal gets more than one line"
grep -q 'Building CXX object src/m99.cpp.o' "$work/tty" || fail "no status on the terminal"
echo ok
