#!/usr/bin/env bash
# The libFuzzer target of the HTTP response, manifest and address readers,
# for a bounded time.
#   fuzz/run_http.sh [OUTPUT_DIR] [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
exec bash "$here/run_target.sh" http_fuzz "${1:-$root/build/fuzz-http}" "${2:-20}" "$here/corpus/http" -- \
  "$root"/src/http/message.cpp "$root"/src/update/manifest.cpp "$root"/src/platform/text.cpp "$here/http_fuzz.cpp" \
  -- -I"$root/src" -lcrypto
