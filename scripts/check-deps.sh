#!/usr/bin/env bash
# Says what `make build` lacks on this machine (and that `make deps` installs
# it), instead of letting the build stop on a bare tool message.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/node-env.sh
missing=()
command -v cmake >/dev/null 2>&1 || missing+=("cmake")
command -v g++ >/dev/null 2>&1 || missing+=("g++")
if ! command -v node >/dev/null 2>&1; then
  missing+=("Node.js")
elif ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'; then
  missing+=("Node.js 20.19 or later (found $(node --version))")
fi
[ -f ui/node_modules/.package-lock.json ] || missing+=("the page's npm packages (ui/node_modules)")
pkg-config --exists gtk+-3.0 webkit2gtk-4.1 2>/dev/null || missing+=("the GTK 3 and WebKitGTK 4.1 development packages")
pkg-config --exists jack 2>/dev/null || missing+=("the JACK development package (libjack-jackd2-dev)")
pkg-config --exists atspi-2 2>/dev/null || missing+=("the accessibility bus development package (libatspi2.0-dev)")
if [ ${#missing[@]} -gt 0 ]; then
  echo "cannot build yet; missing:" >&2
  for m in "${missing[@]}"; do echo "  - $m" >&2; done
  echo "run 'make deps' (or 'make run' / 'make test', which install what is missing)" >&2
  exit 1
fi
