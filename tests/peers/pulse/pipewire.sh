#!/usr/bin/env bash
# A private PipeWire server with its PulseAudio protocol server for the tests,
# beside server.sh and used the same way: pipewire, pipewire-pulse and
# wireplumber with their own runtime, state, home and config folders under
# DIR and the pulse socket at DIR/native, nothing shared with a user's own
# session. Configuration files of our own: the real-time module as a user's
# server loads it (its data threads real-time where the system allows it,
# so that what a test measures is the client's path), no portal, no X11 bell, no ALSA, Bluetooth or camera monitors, so no hardware device
# is ever touched. wireplumber will not run without a session bus: a
# dbus-daemon of its own serves on DIR/bus (a user's bus is never reached).
#
#   pipewire.sh start DIR [OWNER_PID]
#                         starts it and prints the PULSE_SERVER value
#                         ("unix:DIR/native"); the pids go to DIR/pids. With
#                         OWNER_PID the servers also end when that process
#                         has gone (a crashed test leaves no server behind).
#   pipewire.sh stop DIR  ends them by their pids
#
# Like server.sh it starts with one null sink "zoduraz_idle" (described as
# "Idle", 48 kHz), set as the default output; tests load their own sinks and
# sources with pactl through the pulse socket.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cmd=${1:?start|stop}
dir=${2:?directory}

# The plugins each of the three servers loads.
spa_libs='context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}'

case "$cmd" in
start)
  mkdir -p "$dir/runtime" "$dir/state" "$dir/home/wireplumber/main.lua.d"
  dir=$(cd "$dir" && pwd)
  chmod 700 "$dir/runtime"
  rm -f "$dir/pids"

  cat > "$dir/pipewire.conf" <<CONF
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    link.max-buffers = 16
    default.clock.rate = 48000
    default.clock.allowed-rates = [ 48000 ]
    settings.check-quantum = true
}
$spa_libs
context.modules = [
    { name = libpipewire-module-rt args = { nice.level = -11 } flags = [ ifexists nofail ] }
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-device-factory }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
    # Without it no client is ever let in.
    { name = libpipewire-module-access args = { } }
]
context.objects = [
    { factory = spa-node-factory
      args = { factory.name = support.node.driver node.name = Dummy-Driver
               node.group = pipewire.dummy priority.driver = 20000 } }
    { factory = spa-node-factory
      args = { factory.name = support.node.driver node.name = Freewheel-Driver
               priority.driver = 19000 node.group = pipewire.freewheel node.freewheel = true } }
]
CONF

  cat > "$dir/pipewire-pulse.conf" <<CONF
context.properties = { }
$spa_libs
context.modules = [
    { name = libpipewire-module-rt args = { nice.level = -11 } flags = [ ifexists nofail ] }
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-protocol-pulse
      args = { server.address = [ "unix:$dir/native" ] } }
]
pulse.cmd = [
    { cmd = "load-module" args = "module-null-sink sink_name=zoduraz_idle rate=48000 sink_properties=device.description=Idle" flags = [ ] }
]
CONF

  # wireplumber: the stock scripts, but only the policy (linking, defaults,
  # streams that lose their device); no device monitors, no Bluetooth.
  cat > "$dir/home/wireplumber/wireplumber.conf" <<CONF
context.properties = {
  log.level = 2
  wireplumber.script-engine = lua-scripting
}
$spa_libs
context.modules = [
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-client-device }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-metadata }
  { name = libpipewire-module-session-manager }
]
wireplumber.components = [
  { name = libwireplumber-module-lua-scripting, type = module }
  { name = main.lua, type = config/lua }
  { name = policy.lua, type = config/lua }
]
CONF
  cat > "$dir/home/wireplumber/main.lua.d/90-enable-all.lua" <<'LUA'
load_module("metadata")
default_access.enable()
device_defaults.enable()
stream_defaults.enable()
LUA

  run_env=(env -u PULSE_SERVER -u DISPLAY -u WAYLAND_DISPLAY
    -u PIPEWIRE_REMOTE -u PIPEWIRE_RUNTIME_DIR -u PIPEWIRE_CONFIG_DIR -u WIREPLUMBER_CONFIG_DIR
    DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus" HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/home"
    XDG_STATE_HOME="$dir/state" XDG_DATA_HOME="$dir/state" PIPEWIRE_DEBUG=2)
  launch() {  # NAME ARGS...: one server process in its own session, its pid kept
    local name=$1
    shift
    "${run_env[@]}" setsid "$@" </dev/null >"$dir/$name.log" 2>&1 &
    echo $! >> "$dir/pids"
  }
  fail() {
    echo "pipewire server did not start ($1); logs: $dir/*.log" >&2
    stop_pids "$dir/pids"
    exit 1
  }

  launch dbus dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/bus"
  launch pipewire pipewire -c "$dir/pipewire.conf"
  for _ in $(seq 1 100); do
    [ -S "$dir/runtime/pipewire-0" ] && break
    sleep 0.05
  done
  [ -S "$dir/runtime/pipewire-0" ] || fail "no pipewire-0 socket"
  for _ in $(seq 1 100); do
    [ -S "$dir/bus" ] && break
    sleep 0.05
  done
  [ -S "$dir/bus" ] || fail "no session bus"
  launch wireplumber wireplumber -c wireplumber.conf
  launch pipewire-pulse pipewire -c "$dir/pipewire-pulse.conf"

  [ -z "${3:-}" ] || watch_owner "$3" "$dir/pids"

  # Up when the pulse socket answers and the idle sink is there and linked
  # into the graph (wireplumber has made it the default).
  for _ in $(seq 1 200); do
    if [ -S "$dir/native" ] &&
      PULSE_SERVER="unix:$dir/native" PULSE_COOKIE="$dir/cookie" pactl list short sinks 2>/dev/null | grep -q zoduraz_idle &&
      PULSE_SERVER="unix:$dir/native" PULSE_COOKIE="$dir/cookie" pactl set-default-sink zoduraz_idle 2>/dev/null &&
      PULSE_SERVER="unix:$dir/native" PULSE_COOKIE="$dir/cookie" pactl info 2>/dev/null | grep -q '^Default Sink: zoduraz_idle'; then
      echo "unix:$dir/native"
      exit 0
    fi
    for pid in $(cat "$dir/pids"); do kill -0 "$pid" 2>/dev/null || fail "process $pid ended"; done
    sleep 0.05
  done
  fail "no answer on $dir/native"
  ;;
stop)
  stop_pids "$dir/pids"
  ;;
*) echo "usage: pipewire.sh start|stop DIR" >&2; exit 2 ;;
esac
