#!/usr/bin/env bash
# Installs the build under prefixes that are not on PATH (one with a blank,
# a quote and a dollar sign in it, and a staged DESTDIR install) and starts
# the installed menu entry as the desktop does (GLib's launcher): it must
# start the program installed under the prefix.
#   desktop_entry_test.sh BUILD
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/zoduraz-install.XXXXXX)
# cmake --install writes BUILD/install_manifest.txt, which make uninstall
# reads: what a person installed from this build stays theirs to uninstall.
[ ! -e "$build/install_manifest.txt" ] || cp -p "$build/install_manifest.txt" "$work/manifest.kept"
restore() {
  if [ -e "$work/manifest.kept" ]; then cp -p "$work/manifest.kept" "$build/install_manifest.txt"; else rm -f "$build/install_manifest.txt"; fi
  rm -rf "$work"
}
trap restore EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
entry=share/applications/ch.ostraval.korvane.zoduraz.desktop

# The installed program is replaced by a stand-in that says where it ran.
launch_check() {  # folder-of-the-files prefix-the-entry-names expected-Exec-value
  local files=$1 prefix=$2
  local program="$files/bin/korvane-surface"
  [ -x "$program" ] || fail "no program at $program"
  grep -qxF "Exec=$3" "$files/$entry" || fail "Exec line: $(grep '^Exec=' "$files/$entry")"
  printf '#!/bin/sh\nprintf "%%s\\n" "$0" > "%s/ran"\n' "$work" > "$program"
  rm -f "$work/ran"
  env -i PATH=/usr/bin:/bin HOME="$work" gio launch "$files/$entry" || fail "gio launch failed"
  for _ in $(seq 1 50); do [ -s "$work/ran" ] && break; sleep 0.1; done
  [ "$(cat "$work/ran" 2>/dev/null)" = "$prefix/bin/korvane-surface" ] || fail "started: $(cat "$work/ran" 2>/dev/null)"
}

plain="$work/opt/kvz"
cmake --install "$build" --prefix "$plain" > /dev/null
launch_check "$plain" "$plain" "$plain/bin/korvane-surface"

odd="$work/Mixing \"Desk\" \$1"
cmake --install "$build" --prefix "$odd" > /dev/null
launch_check "$odd" "$odd" "\"$work/Mixing \\\\\"Desk\\\\\" \\\\\$1/bin/korvane-surface\""

# Staged: the files go under DESTDIR, the entry names the final place.
DESTDIR="$work/stage" cmake --install "$build" --prefix /opt/kvz-staged > /dev/null
grep -qxF "Exec=/opt/kvz-staged/bin/korvane-surface" "$work/stage/opt/kvz-staged/$entry" \
  || fail "staged Exec line: $(grep '^Exec=' "$work/stage/opt/kvz-staged/$entry")"
echo ok
