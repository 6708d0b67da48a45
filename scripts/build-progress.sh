#!/usr/bin/env bash
# Keeps a build's whole output in LOG and shows its progress: on a terminal
# one status line, rewritten in place, with CMake's percentage and what is
# being built ("[ 42%] Building CXX object src/dhd/session.cpp.o"); on
# anything else a plain line at every tenth of the way. The line is closed
# when the output ends.
#   cmake --build ... 2>&1 | scripts/build-progress.sh LOG
set -uo pipefail
shopt -s extglob
log=$1
: > "$log"
tty=0
[ -t 1 ] && tty=1
width=80
if [ "$tty" = 1 ]; then
  cols=$(tput cols 2>/dev/null) && [ "$cols" -gt 20 ] 2>/dev/null && width=$cols
fi
shown=0
step=-1
re='^\[ *([0-9]+)%\] (.*)$'
while IFS= read -r line || [ -n "$line" ]; do
  printf '%s\n' "$line" >> "$log"
  [[ $line =~ $re ]] || continue
  pct=${BASH_REMATCH[1]}
  what=${BASH_REMATCH[2]//$'\e'\[*([0-9;])m/}  # without its colours
  status=$(printf '[%3d%%] %s' "$pct" "$what")
  if [ "$tty" = 1 ]; then
    printf '\r\033[K%s' "${status:0:$((width - 1))}"
    shown=1
  elif [ $((pct / 10)) -gt "$step" ]; then
    step=$((pct / 10))
    printf '%s\n' "$status"
  fi
done
[ "$shown" = 1 ] && printf '\r\033[K'
exit 0
