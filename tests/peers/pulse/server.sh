#!/usr/bin/env bash
# A private PulseAudio server for the tests: its own runtime, state and
# socket under DIR, no autospawn, no D-Bus, nothing shared with a user's
# own server. It runs as root too (CI), with -n and the modules loaded here.
# Its threads run as a user's server runs them: real-time (priority 5) and
# at a raised nice level where the system allows it, so that what a test
# measures is the client's path and not a starved server.
#
#   server.sh start DIR [OWNER_PID]
#                         starts it and prints the PULSE_SERVER value
#                         ("unix:DIR/native"); the pid goes to DIR/pid. With
#                         OWNER_PID the server also ends when that process
#                         has gone (a crashed test leaves no server behind).
#   server.sh stop DIR    ends it by its pid
#
# The server starts with one null sink "zoduraz_idle" only, so that a
# client always finds a default output; tests load their own sinks and
# sources with pactl (PULSE_SERVER set to the printed value).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cmd=${1:?start|stop}
dir=${2:?directory}

case "$cmd" in
start)
  mkdir -p "$dir/runtime" "$dir/state" "$dir/home"
  dir=$(cd "$dir" && pwd)
  # The server's configuration and PULSE_SERVER split at blanks, and a
  # socket path holds at most 107 bytes.
  case $dir in *[[:space:]]*)
    echo "pulse server: its folder $dir holds a blank, which its socket path cannot" >&2; exit 1 ;;
  esac
  if [ "$(LC_ALL=C; echo ${#dir})" -gt $((107 - 7)) ]; then
    echo "pulse server: its socket path $dir/native is longer than the 107 bytes a socket path may have" >&2
    exit 1
  fi
  cat > "$dir/server.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
load-module module-null-sink sink_name=zoduraz_idle rate=48000 sink_properties=device.description=Idle
PA
  env -u PULSE_SERVER -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY \
    HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/home" \
    PULSE_RUNTIME_PATH="$dir/runtime" PULSE_STATE_PATH="$dir/state" \
    setsid pulseaudio -n --daemonize=no --system=false --disallow-exit --exit-idle-time=-1 \
      --realtime=yes --high-priority=yes \
      --use-pid-file=no --disable-shm=no --log-target=file:"$dir/server.log" --log-level=notice \
      -F "$dir/server.pa" </dev/null >/dev/null 2>&1 &
  echo $! > "$dir/pid"
  [ -z "${3:-}" ] || watch_owner "$3" "$dir/pid"
  for _ in $(seq 1 100); do
    if [ -S "$dir/native" ] && PULSE_SERVER="unix:$dir/native" PULSE_COOKIE="$dir/cookie" pactl info >/dev/null 2>&1; then
      echo "unix:$dir/native"
      exit 0
    fi
    kill -0 "$(cat "$dir/pid")" 2>/dev/null || break
    sleep 0.05
  done
  echo "pulse server did not start; log: $dir/server.log, which ends:" >&2
  tail -n 20 "$dir/server.log" 2>/dev/null | sed 's/^/  /' >&2 || true
  kill "$(cat "$dir/pid")" 2>/dev/null || true
  exit 1
  ;;
stop)
  stop_pids "$dir/pid"
  ;;
*) echo "usage: server.sh start|stop DIR" >&2; exit 2 ;;
esac
