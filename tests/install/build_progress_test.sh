#!/usr/bin/env bash
# The `make run` progress filter: the log keeps every line; a terminal gets
# one status line rewritten in place; anything else a plain line per tenth.
# A long step that prints nothing is named with its target, on a terminal
# from the first second and elsewhere after 10 s.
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

# The page's build runs long after another target has been built: the line
# names it (its target found in the build's makefiles) and how long it runs.
mkdir -p "$work/b/src/app/CMakeFiles/zoduraz_page_files.dir"
echo '	@$(CMAKE_COMMAND) -E cmake_echo_color --progress-num=$(CMAKE_PROGRESS_2) "Building the page"' \
  > "$work/b/src/app/CMakeFiles/zoduraz_page_files.dir/build.make"
cat > "$work/slow.sh" <<'SH'
echo '[ 10%] Building CXX object src/dhd/CMakeFiles/zoduraz_dhd.dir/session.cpp.o'
echo '[ 17%] Building the page'
echo '[ 18%] Built target zoduraz_dhd'
sleep 11
echo '[ 20%] Built target zoduraz_page_files'
SH
script -qec "bash '$work/slow.sh' | '$filter' '$work/log3' '$work/b'" /dev/null > "$work/tty2" &
bash "$work/slow.sh" | "$filter" "$work/log4" "$work/b" > "$work/plain2"
wait
tr '\r' '\n' < "$work/tty2" | sed 's/\x1b\[K//g' > "$work/tty2.lines"
grep -qx '\[ 17%\] zoduraz_dhd: Building CXX object src/dhd/session.cpp.o (and 1 more)' "$work/tty2.lines" ||
  fail "terminal: $(cat "$work/tty2.lines")"
grep -qx '\[ 18%\] zoduraz_page_files: Building the page' "$work/tty2.lines" || fail "terminal: $(cat "$work/tty2.lines")"
grep -qx '\[ 18%\] zoduraz_page_files, 5 s since its last step: Building the page' "$work/tty2.lines" || fail "terminal: $(cat "$work/tty2.lines")"
grep -qx '\[ 18%\] zoduraz_page_files, 1[0-9] s since its last step: Building the page' "$work/plain2" || fail "plain output: $(cat "$work/plain2")"
echo ok
