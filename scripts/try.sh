#!/usr/bin/env bash
# Starts one of the test peers for a person to try the program against and
# says what to type in the program to reach it. It runs until Ctrl-C (or
# until the peer ends) and then ends what it started.
#
#   scripts/try.sh dhd         a DHD core: 8 faders riding, meters moving
#   scripts/try.sh ember-dhd   an Ember+ provider with a DHD-like tree
#   scripts/try.sh ember-lawo  an Ember+ provider with a Lawo-like tree
#   scripts/try.sh mcu         an RTP-MIDI workstation that names its tracks
#                              and rides four of them
#   scripts/try.sh desktop     a private sound server with two inputs
#                              playing tones (never the user's own server)
#
# Every peer listens on 127.0.0.1 only. The sound server keeps all its files
# in one folder of its own under TMPDIR (nothing goes into HOME), and it and
# that folder go with this script, also when the script is killed.
#
# TRY_PORT sets the port (defaults: DHD 8800, Ember+ 9000, MCU 5004).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/node-env.sh
what=${1:-}

peer_pid=""
pulse_dir=""
reaper_pid=""
finish() {
  trap - EXIT INT TERM
  if [ -n "$peer_pid" ]; then
    kill "$peer_pid" 2>/dev/null || true
    wait "$peer_pid" 2>/dev/null || true
  fi
  if [ -n "$pulse_dir" ]; then
    tests/peers/pulse/server.sh stop "$pulse_dir"
    rm -rf "$pulse_dir"
  fi
  [ -z "$reaper_pid" ] || kill "$reaper_pid" 2>/dev/null || true
  echo "try: stopped"
}
trap finish EXIT
trap 'exit 0' INT TERM

need_packages() {  # folder under tests/peers
  [ -f "tests/peers/$1/node_modules/.package-lock.json" ] ||
    { echo "try: the peer's npm packages are missing (tests/peers/$1): run 'make deps'" >&2; exit 1; }
}

program_hint() {
  if [ -x build/korvane-surface ]; then
    echo "try: start the program in another terminal (make run, or build/korvane-surface)"
  else
    echo "try: start the program in another terminal: make run (the first build takes a while)"
  fi
}

# Runs the peer (its command line in "$@") with a pipe on its stdin, which it
# watches: the peer ends when this script does, whatever ends it. Each line
# it prints goes through `describe`.
run_peer() {
  coproc PEER { exec "$@" 2>&1; }
  peer_pid=$PEER_PID
  exec {peer_out}<&"${PEER[0]}"
  local line
  while IFS= read -r line <&"$peer_out"; do describe "$line" || true; done
  wait "$peer_pid" 2>/dev/null && status=0 || status=$?
  peer_pid=""
  echo "try: the peer ended (exit code $status)" >&2
  [ "$status" -eq 0 ] || echo "try: is port $port taken? another one: TRY_PORT=<port> $0 $what" >&2
  exit 1
}

banner() {  # mode, address[, the address field's name]
  echo "try: the peer is ready. In the program: '+' (a new tab), Mode '$1', ${3:-IP} '$2', Connect."
  program_hint
  echo "try: Ctrl-C ends it"
}

# A set request the program sent to the DHD core: {"ev":"rx","text":"<the
# request as JSON text>"}.
dhd_set() {
  local at='\\"path\\":\\"/audio/mixers/0/faders/([0-9]+)/([a-z0-9]+)\\"' to='\\"payload\\":([^,}]*)'
  [[ $1 =~ $at ]] || return 0
  local fader=${BASH_REMATCH[1]} field=${BASH_REMATCH[2]}
  [[ $1 =~ $to ]] && echo "try: the program set fader $fader: $field = ${BASH_REMATCH[1]}"
}

case "$what" in
dhd)
  need_packages dhd
  port=${TRY_PORT:-8800}
  describe() {
    case $1 in
    "PORT "*) banner 'DHD API' "127.0.0.1:${1#PORT }" ;;
    *'"ev":"connection"'*) echo "try: the program connected" ;;
    *'"ev":"close"'*) echo "try: the program's connection closed" ;;
    *'\"method\":\"set\"'*) dhd_set "$1" ;;
    *'"ev":"'*) ;;
    *) echo "peer: $1" ;;
    esac
  }
  run_peer node tests/peers/dhd/core.js --port "$port" --faders 8 --meters 100 --motion 40
  ;;
ember-dhd | ember-lawo)
  need_packages ember
  port=${TRY_PORT:-9000}
  describe() {
    case $1 in
    "PORT "*) banner 'Ember+' "127.0.0.1:${1#PORT }" ;;
    *'"ev":"connection"'*) echo "try: the program connected" ;;
    *'"ev":"closed"'*) echo "try: the program's connection closed" ;;
    *'"ev":"set"'*) echo "try: the program set $1" | sed 's/{"ev":"set","path":"\([^"]*\)","identifier":"\([^"]*\)","value":\(.*\)}$/\2 of \1 to \3/' ;;
    *'"ev":"'*) ;;
    *) echo "peer: $1" ;;
    esac
  }
  run_peer node tests/peers/ember/provider.js --tree "${what#ember-}" --port "$port"
  ;;
mcu)
  need_packages rtpmidi
  port=${TRY_PORT:-5004}
  describe() {
    case $1 in
    *'"ev":"ready"'*) banner 'MIDI MCU' "127.0.0.1:$port" 'IP:PORT' ;;
    # Once invited, the workstation invites the program back: two streams.
    *'"ev":"stream"'*)
      [ -n "${joined:-}" ] || echo "try: the program connected: $1" | sed 's/{"ev":"stream","name":"\([^"\\]*\).*/\1/'
      joined=1 ;;
    *'"ev":"removed"'*) [ -z "${joined:-}" ] || echo "try: the program's session ended"; joined="" ;;
    *'is not available.'*) ;; # the package's log: no mDNS here, none needed
    *'"ev":"'*) ;;
    *) echo "peer: $1" ;;
    esac
  }
  run_peer node tests/peers/applemidi/npm_workstation.cjs "$port" 'Try DAW' show
  ;;
desktop)
  # The server's folder goes under TMPDIR, unless its socket path there would
  # hold a blank (the server's configuration and PULSE_SERVER split at
  # blanks) or pass the 107 bytes a socket path may have: then under
  # XDG_RUNTIME_DIR, or else /tmp.
  pulse_parent() {
    local d
    for d in "${TMPDIR:-/tmp}" "${XDG_RUNTIME_DIR:-}" /tmp; do
      [ -n "$d" ] && [ -d "$d" ] && [ -w "$d" ] || continue
      d=$(cd "$d" && pwd)
      case $d in *[[:space:]]*) continue ;; esac
      # "/kvz-try-pulse.XXXXXX/native" follows it.
      [ "$(LC_ALL=C; echo ${#d})" -le $((107 - 28)) ] || continue
      echo "$d"
      return 0
    done
    echo "try: no folder for the sound server's socket: TMPDIR, XDG_RUNTIME_DIR and /tmp hold a blank, are too long or cannot be written" >&2
    return 1
  }
  parent=$(pulse_parent)
  [ "$parent" = "$(cd "${TMPDIR:-/tmp}" 2>/dev/null && pwd)" ] ||
    echo "try: TMPDIR would give the sound server a socket path with a blank or past 107 bytes; its folder goes under $parent"
  pulse_dir=$(mktemp -d "$parent/kvz-try-pulse.XXXXXX")
  # Ends the server and removes its folder once this script has gone, however
  # it went: a kill leaves no trap to run. Ctrl-C does not reach it (a
  # background job of a script ignores it); `finish` ends it.
  pulse_reaper() {
    exec </dev/null >/dev/null 2>&1
    while kill -0 "$1" 2>/dev/null; do sleep 0.2; done
    tests/peers/pulse/server.sh stop "$pulse_dir" || true
    rm -rf "$pulse_dir"
  }
  pulse_reaper $$ &
  reaper_pid=$!
  server=$(tests/peers/pulse/server.sh start "$pulse_dir" $$)
  tests/peers/pulse/demo.sh "$pulse_dir"
  echo "try: a private PulseAudio server is up with two inputs playing tones, 'Tone 440' and"
  echo "try: 'Tone 660', and a silent output, 'Idle'. Start the program on it in another terminal:"
  echo
  echo "    PULSE_SERVER=$server PULSE_COOKIE=$pulse_dir/cookie make run"
  echo
  echo "try: (close the program first if it is open). Its Desktop tab then has a strip for"
  echo "try: each tone, its meter moving; ON sends that tone to the output 'Idle' (the Master"
  echo "try: meter shows it). Ctrl-C ends the server"
  # The reaper runs as long as this script: waiting for it is waiting for Ctrl-C.
  wait "$reaper_pid"
  ;;
*)
  sed -n '2,18s/^# \{0,1\}//p' "$0" >&2
  exit 2
  ;;
esac
