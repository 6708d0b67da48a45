#!/usr/bin/env bash
# Builds one libFuzzer target with clang++ (the main build uses g++) when a
# source is newer than the binary, seeds its corpus and runs it for a
# bounded time. Fails on any crash, leak, sanitizer report or hang.
#   fuzz/run_target.sh NAME OUTPUT_DIR SECONDS SEED_DIR -- SOURCES... [-- COMPILER_FLAGS...]
set -euo pipefail
name=$1 out=$2 secs=$3 seeds=$4
shift 4
[ "${1:-}" = "--" ] && shift
sources=() flags=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do sources+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
flags=("$@")
cxx=${CLANGXX:-clang++}
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz: $cxx not found (scripts/install-deps.sh installs clang)" >&2
  exit 1
fi
mkdir -p "$out/corpus"
bin="$out/$name"
rebuild=1
if [ -x "$bin" ]; then
  rebuild=0
  for f in "${sources[@]}" "$0"; do
    [ "$f" -nt "$bin" ] && rebuild=1
  done
fi
if [ "$rebuild" = 1 ]; then
  echo "fuzz: building $bin"
  "$cxx" -std=c++20 -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    "${sources[@]}" "${flags[@]}" -o "$bin.tmp"
  mv "$bin.tmp" "$bin"
fi
cp -n "$seeds"/* "$out/corpus/" 2>/dev/null || true
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$out"
"$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -print_final_stats=1 "$out/corpus" 2>&1 | tail -n 25
status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ]; then
  echo "fuzz: FAILED (exit $status); crash inputs are in $out" >&2
  exit "$status"
fi
echo "fuzz: 1 passed, 0 failed"
