#!/usr/bin/env bash
# make install, twice, then make uninstall into a prefix that holds files and
# folders of its own (a blank in its name): the prefix is left as it was, the
# files that were there unchanged, the folders that were there kept (an
# empty one too), every folder and cache the install created gone. A second
# uninstall says that there is nothing to remove. The program is the one
# already built in BUILD: the make targets only bring it up to date.
#   install_uninstall_test.sh SOURCE BUILD
set -euo pipefail
src=$1
build=$(cd "$2" && pwd)
work=$(mktemp -d /tmp/zoduraz-uninstall.XXXXXX)
# What a person installed from this build stays theirs to uninstall.
for f in install_manifest.txt install_created.txt; do
  [ ! -e "$build/$f" ] || cp -p "$build/$f" "$work/$f.kept"
done
restore() {
  for f in install_manifest.txt install_created.txt; do
    if [ -e "$work/$f.kept" ]; then cp -p "$work/$f.kept" "$build/$f"; else rm -f "$build/$f"; fi
  done
  rm -rf "$work"
}
trap restore EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix="$work/local prefix"
mkdir -p "$prefix/bin" "$prefix/share/applications" "$prefix/share/icons"
echo 'a tool of its own' > "$prefix/bin/other-tool"
printf '[Desktop Entry]\nType=Application\nName=Other\nExec=other-tool\n' > "$prefix/share/applications/other.desktop"
listing() {
  (cd "$prefix" && find . -printf '%y %m %p\n' | sort && find . -type f -exec sha256sum {} + | sort -k2)
}
listing > "$work/before"

mk() { env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -C "$src" --no-print-directory "$@" BUILD="$build" PREFIX="$prefix"; }
mk install > "$work/install.log" 2>&1 || fail "make install: $(cat "$work/install.log")"
mk install > "$work/install.log" 2>&1 || fail "make install again: $(cat "$work/install.log")"
[ -x "$prefix/bin/korvane-surface" ] || fail "no program installed: $(cat "$work/install.log")"
entry="$prefix/share/applications/ch.ostraval.korvane.zoduraz.desktop"
[ -f "$entry" ] || fail "no menu entry installed"
grep -qxF "$entry" "$build/install_manifest.txt" || fail "the manifest does not list the menu entry"
[ -n "$(find "$prefix/share/icons/hicolor" -name 'ch.ostraval.korvane.zoduraz.png' -print -quit)" ] || fail "no icon installed"

mk uninstall > "$work/uninstall.log" 2>&1 || fail "make uninstall: $(cat "$work/uninstall.log")"
listing > "$work/after"
diff "$work/before" "$work/after" > "$work/diff" || fail "the prefix differs after uninstall: $(cat "$work/diff")"

if mk uninstall > "$work/again.log" 2>&1; then fail "a second uninstall succeeded: $(cat "$work/again.log")"; fi
grep -q 'nothing to remove' "$work/again.log" || fail "a second uninstall says: $(cat "$work/again.log")"
echo ok
