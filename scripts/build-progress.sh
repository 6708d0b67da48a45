#!/usr/bin/env bash
# Keeps a build's whole output in LOG and shows its progress: CMake's
# percentage, the target being built with its last step and, once that step
# began a few seconds ago, how long ago ("[ 42%] zoduraz_dhd, 12 s since its
# last step: Building CXX object src/dhd/session.cpp.o"). While several
# targets build at once the one that has gone longest without a new step is
# shown, and how many more there are. On a terminal this is one status line,
# rewritten in place at every line of the build and every second; on
# anything else a plain line at every tenth of the way and after every 10 s
# without a new step. The line is closed when the output ends.
#   cmake --build BUILD ... 2>&1 | scripts/build-progress.sh LOG [BUILD]
# A step that names no target (a custom command's comment, a link) is looked
# up in the makefiles of BUILD (default: the folder of LOG).
set -uo pipefail
log=$1
build=${2:-$(dirname "$log")}
: > "$log"
tty=0
[ -t 1 ] && tty=1
width=80
if [ "$tty" = 1 ]; then
  cols=$(tput cols 2>/dev/null) && [ "$cols" -gt 20 ] 2>/dev/null && width=$cols
fi
declare -A began=() doing=() owner=()  # per target: when its step began, the step
pct=0
last=''
untracked=0
shown=0
tenth=-1
quiet_since=$SECONDS
re='^\[ *([0-9]+)%\] (.*)$'
colour=$'\e\[[0-9;]*m'

# The target whose makefile prints the step $1, in REPLY ("?" if none). The
# steps of every makefile are read once, at the first step that needs them.
indexed=0
target_of() {
  local entry
  if [[ $1 =~ CMakeFiles/([^/]+)\.dir/ ]]; then
    REPLY=${BASH_REMATCH[1]}
    return
  fi
  if [ "$indexed" = 0 ]; then
    indexed=1
    while IFS= read -r entry; do
      [[ $entry =~ /([^/]+)\.dir/build\.make:.*cmake_echo_color.*\"([^\"]+)\"$ ]] &&
        owner[${BASH_REMATCH[2]}]=${BASH_REMATCH[1]}
    done < <(grep -rH --include=build.make -e cmake_echo_color "$build" 2>/dev/null)
  fi
  REPLY='?'
  [ -n "$1" ] && REPLY=${owner[$1]:-?}
}

# The status line, in REPLY.
status() {
  local t oldest='' more=-1 secs
  for t in "${!began[@]}"; do
    more=$((more + 1))
    { [ -z "$oldest" ] || [ "${began[$t]}" -lt "${began[$oldest]}" ]; } && oldest=$t
  done
  if [ -z "$oldest" ] || [ "$untracked" = 1 ]; then
    printf -v REPLY '[%3d%%] %s' "$pct" "$last"
    return
  fi
  printf -v REPLY '[%3d%%] ' "$pct"
  secs=$((SECONDS - began[$oldest]))
  if [ "$secs" -ge 3 ]; then
    REPLY+="$oldest, $secs s since its last step: ${doing[$oldest]}"
  else
    REPLY+="$oldest: ${doing[$oldest]}"
  fi
  [ "$more" -gt 0 ] && REPLY+=" (and $more more)"
}

show() {
  status
  printf '\r\033[K%s' "${REPLY:0:$((width - 1))}"
  shown=1
}

take() {
  local line=$1 what t
  printf '%s\n' "$line" >> "$log"
  [[ $line =~ $re ]] || return 0
  quiet_since=$SECONDS
  pct=${BASH_REMATCH[1]}
  what=${BASH_REMATCH[2]}
  while [[ $what =~ ^(.*)$colour(.*)$ ]]; do what=${BASH_REMATCH[1]}${BASH_REMATCH[2]}; done
  last=$what
  untracked=0
  if [[ $what =~ ^Built\ target\ (.+)$ ]]; then
    t=${BASH_REMATCH[1]}
    unset "began[$t]" "doing[$t]"
  else
    target_of "$what"
    t=$REPLY
    [[ $what =~ ^(.*)CMakeFiles/[^/]+\.dir/(.*)$ ]] && what=${BASH_REMATCH[1]}${BASH_REMATCH[2]}
    # A step of no known target cannot be followed to its end: it is shown
    # as it stands until the next line.
    if [ "$t" = '?' ]; then
      untracked=1
    else
      began[$t]=$SECONDS
      doing[$t]=$what
    fi
  fi
  if [ "$tty" = 1 ]; then
    show
  elif [ $((pct / 10)) -gt "$tenth" ]; then
    tenth=$((pct / 10))
    status
    printf '%s\n' "$REPLY"
  fi
}

# A line that has not ended when the second runs out is kept and read on.
partial=''
while :; do
  if IFS= read -r -t 1 line; then
    take "$partial$line"
    partial=''
  elif [ $? -gt 128 ]; then
    partial+=$line
    if [ -z "$last" ]; then
      :
    elif [ "$tty" = 1 ]; then
      show
    elif [ $((SECONDS - quiet_since)) -ge 10 ]; then
      quiet_since=$SECONDS
      status
      printf '%s\n' "$REPLY"
    fi
  else
    [ -n "$partial$line" ] && take "$partial$line"
    break
  fi
done
[ "$shown" = 1 ] && printf '\r\033[K'
exit 0
