#!/usr/bin/env bash
# Builds the libFuzzer target of the feedback mail's readers and message
# builder with clang++ and runs it for a bounded time (see fuzz/run.sh).
#   fuzz/feedback_run.sh [OUTPUT_DIR] [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${1:-$root/build/fuzz-feedback}
secs=${2:-20}
cxx=${CLANGXX:-clang++}
command -v "$cxx" >/dev/null 2>&1 || { echo "fuzz: $cxx not found" >&2; exit 1; }
mkdir -p "$out/corpus"
bin="$out/feedback_fuzz"
src=$root/src
sources=("$here/feedback_fuzz.cpp" "$src/commands/args.cpp" "$src/platform/text.cpp"
  "$src/feedback/address.cpp" "$src/feedback/message.cpp" "$src/feedback/sanitize.cpp"
  "$src/feedback/mail_settings.cpp" "$src/feedback/smtp_reply.cpp")
rebuild=1
if [ -x "$bin" ]; then
  rebuild=0
  for f in "${sources[@]}" "$src"/feedback/*.hpp "$0"; do [ "$f" -nt "$bin" ] && rebuild=1; done
fi
if [ "$rebuild" = 1 ]; then
  echo "fuzz: building $bin"
  "$cxx" -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
    -fno-sanitize-recover=undefined -I"$src" "${sources[@]}" -lcrypto -o "$bin.tmp"
  mv "$bin.tmp" "$bin"
fi
cp -n "$here"/corpus/feedback/* "$out/corpus/" 2>/dev/null || true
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
