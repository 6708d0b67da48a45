#!/usr/bin/env bash
# scripts/try.sh leaves nothing behind and opens nothing to the network:
# - try.sh desktop, with a HOME and a TMPDIR of its own (plain, with a
#   blank, too long for a socket path), is killed with SIGKILL once its
#   server is up (no trap of it runs): no process of it, no server folder
#   and nothing in HOME may stay;
# - a server that does not start is named with the end of its log;
# - the peer of try.sh mcu has its UDP ports on 127.0.0.1 only.
#   try_cleanup_test.sh SOURCE
set -euo pipefail
src=$1
work=$(mktemp -d /tmp/zoduraz-try.XXXXXX)
try_pid=""
server_pid=""
cleanup() {
  # What a failed check left: ended by pid, the server and try.sh's session.
  local left
  left=$(session_pids)
  [ -z "$server_pid" ] || kill -9 "$server_pid" 2>/dev/null || true
  for pid in $left; do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# The processes of the session that try.sh leads (setsid made it the leader).
session_pids() {
  [ -n "$try_pid" ] || return 0
  ps -e -o sid=,pid= | awk -v s="$try_pid" '$1 == s { print $2 }'
}
# Waits up to $1 seconds for the command in the rest of the arguments to succeed.
within() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}
mkdir -p "$work/home" "$work/tmp"

# -- desktop, killed --
# Where the server's folder goes for each TMPDIR: under it, or, when its
# socket path there would hold a blank or pass 107 bytes, under
# XDG_RUNTIME_DIR. Nothing may stay in either.
long="$work/$(printf 'l%.0s' $(seq 1 90))"
#   case | TMPDIR | the folder the server's folder goes under
desktop_cases=(
  "a plain TMPDIR|$work/tmp|$work/tmp"
  "a TMPDIR with a blank|$work/t m p|$work/run"
  "a TMPDIR too long for a socket path|$long|$work/run"
)
for row in "${desktop_cases[@]}"; do
  IFS='|' read -r name tmp under <<< "$row"
  mkdir -p "$tmp" "$work/run"
  HOME="$work/home" TMPDIR="$tmp" XDG_RUNTIME_DIR="$work/run" setsid bash "$src/scripts/try.sh" desktop > "$work/desktop.out" 2>&1 &
  try_pid=$!
  up() { grep -q "$1" "$2" || { kill -0 "$try_pid" 2>/dev/null || fail "$name: try.sh ended: $(cat "$2")"; false; }; }
  within 30 up 'PULSE_SERVER=' "$work/desktop.out" || fail "$name: no server came up: $(cat "$work/desktop.out")"
  [ "$(ps -o sid= -p "$try_pid" | tr -d ' ')" = "$try_pid" ] || fail "try.sh does not lead its own session"
  dir=$(echo "$under"/kvz-try-pulse.*)
  [ -d "$dir" ] || fail "$name: no server folder under $under: $(ls -A "$under")"
  server_pid=$(cat "$dir/pid")
  grep -q "PULSE_COOKIE=$dir/" "$work/desktop.out" || fail "$name: the program is not told the server's cookie: $(cat "$work/desktop.out")"
  kill -KILL "$try_pid"
  wait "$try_pid" 2>/dev/null || true
  gone() {
    [ -z "$(session_pids)" ] && ! kill -0 "$server_pid" 2>/dev/null && [ ! -e "$dir" ]
  }
  within 10 gone || fail "$name: left behind: processes $(session_pids | tr '\n' ' ')$(kill -0 "$server_pid" 2>/dev/null && echo "server $server_pid") folder $(ls -d "$dir" 2>/dev/null)"
  [ -z "$(ls -A "$work/home")" ] || fail "$name: written into HOME: $(cd "$work/home" && find . -mindepth 1)"
  [ -z "$(ls -A "$tmp")" ] || fail "$name: left in TMPDIR: $(ls -A "$tmp")"
  [ -z "$(ls -A "$work/run")" ] || fail "$name: left in XDG_RUNTIME_DIR: $(ls -A "$work/run")"
  try_pid=""
  server_pid=""
done

# -- desktop, a server that does not start: the end of its log is shown --
mkdir -p "$work/bin"
cat > "$work/bin/pulseaudio" <<'FAKE'
#!/bin/sh
for a in "$@"; do case $a in --log-target=file:*) echo "E: [pulseaudio] main.c: the fault of this case" > "${a#--log-target=file:}" ;; esac; done
exit 1
FAKE
chmod +x "$work/bin/pulseaudio"
if HOME="$work/home" TMPDIR="$work/tmp" PATH="$work/bin:$PATH" timeout 30 bash "$src/scripts/try.sh" desktop > "$work/failed.out" 2>&1; then
  fail "try.sh desktop succeeded without a server: $(cat "$work/failed.out")"
fi
grep -q "pulse server did not start" "$work/failed.out" || fail "no word of the server: $(cat "$work/failed.out")"
grep -q "main.c: the fault of this case" "$work/failed.out" || fail "the server's log is not shown: $(cat "$work/failed.out")"
[ -z "$(ls -A "$work/tmp")" ] || fail "a server that did not start left in TMPDIR: $(ls -A "$work/tmp")"

# -- mcu, on loopback --
port_free() { [ -z "$(ss -lunH "( sport = :$1 or sport = :$(($1 + 1)) )")" ]; }
for _ in $(seq 1 50); do
  port=$((20000 + 2 * (RANDOM % 20000)))
  port_free "$port" && break
done
HOME="$work/home" TRY_PORT=$port setsid bash "$src/scripts/try.sh" mcu > "$work/mcu.out" 2>&1 &
try_pid=$!
within 30 up 'the peer is ready' "$work/mcu.out" || fail "the MCU peer did not come up: $(cat "$work/mcu.out")"
sockets=$(ss -lunpH "( sport = :$port or sport = :$((port + 1)) )")
[ "$(echo "$sockets" | grep -c .)" -eq 2 ] || fail "not the peer's two sockets: $sockets"
echo "$sockets" | awk '{ print $4 }' | grep -vqE '^127\.0\.0\.1:' && fail "a socket not on loopback: $sockets"
kill -TERM "$try_pid"
within 10 bash -c "[ -z \"\$(ps -e -o sid= | awk -v s=$try_pid '\$1 == s')\" ]" || fail "try.sh mcu did not end its peer"
try_pid=""
echo ok
