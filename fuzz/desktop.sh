#!/usr/bin/env bash
# Builds the libFuzzer target of the desktop mixer's message reader and
# sample conversions + mix path with clang++ and runs it for a bounded time.
# Fails on any crash, leak, sanitizer report or hang (-timeout per input).
#   fuzz/desktop.sh [OUTPUT_DIR] [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${1:-$root/build/fuzz-desktop}
secs=${2:-20}
cxx=${CLANGXX:-clang++}
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz: $cxx not found (scripts/install-deps.sh installs clang)" >&2
  exit 1
fi
mkdir -p "$out/corpus"
bin="$out/desktop_fuzz"
sources=("$root"/src/desktop/mix.cpp "$root"/src/desktop/message.cpp "$here/desktop_fuzz.cpp")
rebuild=1
if [ -x "$bin" ]; then
  rebuild=0
  for f in "${sources[@]}" "$root"/src/desktop/*.hpp "$root"/src/platform/audio.hpp "$0"; do
    [ "$f" -nt "$bin" ] && rebuild=1
  done
fi
if [ "$rebuild" = 1 ]; then
  echo "fuzz: building $bin"
  "$cxx" -std=c++20 -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root/src" "${sources[@]}" -o "$bin.tmp"
  mv "$bin.tmp" "$bin"
fi
cp -n "$here"/corpus/desktop/* "$out/corpus/" 2>/dev/null || true
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$out"
"$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
  -print_final_stats=1 "$out/corpus" 2>&1 | tail -n 25
status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ]; then
  echo "fuzz: FAILED (exit $status); crash inputs are in $out" >&2
  exit "$status"
fi
echo "fuzz: 1 passed, 0 failed"
