#!/usr/bin/env bash
# scripts/try.sh leaves nothing behind and opens nothing to the network:
# - try.sh desktop, with a HOME and a TMPDIR of its own, is killed with
#   SIGKILL once its server is up (no trap of it runs): no process of it, no
#   server folder and nothing in HOME may stay;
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
HOME="$work/home" TMPDIR="$work/tmp" setsid bash "$src/scripts/try.sh" desktop > "$work/desktop.out" 2>&1 &
try_pid=$!
up() { grep -q "$1" "$2" || { kill -0 "$try_pid" 2>/dev/null || fail "try.sh ended: $(cat "$2")"; false; }; }
within 30 up 'PULSE_SERVER=' "$work/desktop.out" || fail "no server came up: $(cat "$work/desktop.out")"
[ "$(ps -o sid= -p "$try_pid" | tr -d ' ')" = "$try_pid" ] || fail "try.sh does not lead its own session"
dir=$(echo "$work"/tmp/kvz-try-pulse.*)
[ -d "$dir" ] || fail "no server folder under TMPDIR: $(ls -A "$work/tmp")"
server_pid=$(cat "$dir/pid")
grep -q "PULSE_COOKIE=$dir/" "$work/desktop.out" || fail "the program is not told the server's cookie: $(cat "$work/desktop.out")"
kill -KILL "$try_pid"
wait "$try_pid" 2>/dev/null || true
gone() {
  [ -z "$(session_pids)" ] && ! kill -0 "$server_pid" 2>/dev/null && [ ! -e "$dir" ]
}
within 10 gone || fail "left behind: processes $(session_pids | tr '\n' ' ')$(kill -0 "$server_pid" 2>/dev/null && echo "server $server_pid") folder $(ls -d "$dir" 2>/dev/null)"
[ -z "$(ls -A "$work/home")" ] || fail "written into HOME: $(cd "$work/home" && find . -mindepth 1)"
[ -z "$(ls -A "$work/tmp")" ] || fail "left in TMPDIR: $(ls -A "$work/tmp")"
try_pid=""
server_pid=""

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
