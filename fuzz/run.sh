#!/usr/bin/env bash
# Builds a libFuzzer target with clang++ (the main build uses g++) and runs it
# for a bounded time. Fails on any crash, leak, sanitizer report or hang
# (-timeout per input). TARGET: ember (S101 + BER decoder, the default),
# rtpmidi_session (AppleMIDI session packets), rtpmidi_journal (journal replay),
# http (HTTP response, release manifest and address readers), desktop (the
# desktop mixer's message reader and sample path) or feedback (the feedback
# mail's readers and message builder).
#   fuzz/run.sh [OUTPUT_DIR] [SECONDS] [TARGET]
# The inputs found worth keeping go to OUTPUT_DIR/corpus, or to CORPUS_DIR
# when that is set (make fuzz keeps one such folder per target between runs);
# the seeds in fuzz/corpus/TARGET are read as well, never written. The
# headers the build generates (zoduraz/version.hpp) are taken from
# ZODURAZ_GENERATED_DIR (default build/generated).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${1:-$root/build/fuzz}
secs=${2:-20}
target=${3:-ember}
cxx=${CLANGXX:-clang++}
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz: $cxx not found (scripts/install-deps.sh installs clang)" >&2
  exit 1
fi
case "$target" in
  ember) lib=ember_client ;;
  rtpmidi_*) lib=rtpmidi ;;
  http|desktop|feedback) lib="" ;;
  *) echo "fuzz: unknown target $target" >&2; exit 2 ;;
esac
mkdir -p "$out"
out=$(cd "$out" && pwd)
corpus=${CORPUS_DIR:-$out/corpus}
mkdir -p "$corpus"
corpus=$(cd "$corpus" && pwd)
bin="$out/${target}_fuzz"
# The shared text rules (UTF-8, JSON strings) that every target reads by.
text_sources=("$root"/text/src/*.cpp)
text_headers=("$root"/text/include/zoduraz_text/*.hpp)
if [ -n "$lib" ]; then
  # The protocol libraries read texts by the shared rules of text/, meet
  # their caller through boundary/, and use nothing of src/.
  sources=("$root"/$lib/src/*.cpp "${text_sources[@]}" "$root"/boundary/src/*.cpp "$here/${target}_fuzz.cpp")
  headers=("$root"/$lib/include/$lib/*.h* "$root"/$lib/src/*.h* "${text_headers[@]}"
    "$root"/boundary/include/zoduraz_boundary/*.hpp)
  flags=(-I"$root/$lib/include" -I"$root/$lib/src" -I"$root/text/include" -I"$root/boundary/include")
elif [ "$target" = desktop ]; then
  sources=("$root"/src/desktop/mix.cpp "$root"/src/desktop/message.cpp "$here/${target}_fuzz.cpp")
  headers=("$root"/src/desktop/*.hpp "$root"/src/platform/audio.hpp)
  flags=(-I"$root/src")
elif [ "$target" = feedback ]; then
  s=$root/src
  sources=("$here/${target}_fuzz.cpp" "$s/command_kit/args.cpp" "$s/base/text.cpp" "$s/feedback/payload.cpp" "$s/feedback/address.cpp"
    "$s/feedback/message.cpp" "$s/feedback/sanitize.cpp" "$s/feedback/mail_settings.cpp" "$s/feedback/smtp_reply.cpp"
    "${text_sources[@]}")
  headers=("$s"/feedback/*.hpp "$s"/command_kit/args.hpp "${text_headers[@]}")
  flags=(-I"$s" -I"$root/text/include" -lcrypto)
else
  gen=${ZODURAZ_GENERATED_DIR:-$root/build/generated}
  sources=("$root"/src/http/message.cpp "$root"/src/update/manifest.cpp "$root"/src/base/text.cpp
    "${text_sources[@]}" "$here/${target}_fuzz.cpp")
  headers=("$root"/src/http/*.hpp "$root"/src/update/*.hpp "$root"/src/base/text.hpp "${text_headers[@]}"
    "$gen"/zoduraz/version.hpp)
  flags=(-I"$root/src" -I"$root/text/include" -I"$gen" -lcrypto)
fi
rebuild=1
if [ -x "$bin" ]; then
  rebuild=0
  for f in "${sources[@]}" "${headers[@]}" "$0"; do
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
# Seeds: a few real frames, trees, packets and journals.
seeds=()
[ -d "$here/corpus/$target" ] && seeds=("$here/corpus/$target")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$out"
# A run that takes more than 512 MiB at once (or 1.5 GiB in all, with the
# sanitizers' own) counts as a failure, so memory a peer could make us take
# without bound is caught. The Ember+ reader gets inputs up to 1 MiB, so that
# roots that keep growing reach its bounds.
max_len=65536
[ "$target" = ember ] && max_len=1048576
"$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=1536 -malloc_limit_mb=512 -max_len="$max_len" \
  -print_final_stats=1 "$corpus" "${seeds[@]}" 2>&1 | tail -n 25
status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ]; then
  echo "fuzz: FAILED (exit $status); crash inputs are in $out" >&2
  exit "$status"
fi
echo "fuzz: 1 passed, 0 failed"
