#!/usr/bin/env bash
# make install, twice, then make uninstall into a prefix that holds files and
# folders of its own (a blank in its name) and no icon or menu cache: the
# prefix is left as it was, the files that were there unchanged, the folders
# that were there kept (an empty one too), every folder and cache the
# install created gone. A second uninstall says that there is nothing to
# remove. A prefix that the install creates goes with it; one with a ';' is
# refused. Then a manifest that names what the install never put there: only
# what lies under the prefix is removed, each entry left alone is reported,
# and the rest is removed all the same. The program is the one already
# built in BUILD: the make targets only bring it up to date. The caches'
# tools (gtk-update-icon-cache, update-desktop-database) must be there, as
# `make deps` installs them, so that what they write is checked too.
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
for tool in gtk-update-icon-cache update-desktop-database; do
  command -v "$tool" > /dev/null || fail "$tool is not installed ('make deps' installs it)"
done

# A prefix with files and folders of its own, and no cache.
own_prefix() {  # prefix
  mkdir -p "$1/bin" "$1/share/applications" "$1/share/icons"
  echo 'a tool of its own' > "$1/bin/other-tool"
  printf '[Desktop Entry]\nType=Application\nName=Other\nExec=other-tool\n' > "$1/share/applications/other.desktop"
}
# What a prefix holds: every entry with its kind and mode, every file's
# digest; PATHS (relative to the prefix) limit it to those.
listing() {  # prefix [PATHS...]
  local prefix=$1
  shift
  (cd "$prefix" && find "${@:-.}" -printf 'entry %y %m %p\n' && find "${@:-.}" -type f -exec sha256sum {} + | sed 's/^/digest /') |
    LC_ALL=C sort
}
mk() {  # prefix target
  env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -C "$src" --no-print-directory "$2" BUILD="$build" PREFIX="$1"
}

prefix="$work/local prefix"
own_prefix "$prefix"
listing "$prefix" > "$work/before"
mk "$prefix" install > "$work/install.log" 2>&1 || fail "make install: $(cat "$work/install.log")"
mk "$prefix" install > "$work/install.log" 2>&1 || fail "make install again: $(cat "$work/install.log")"
[ -x "$prefix/bin/korvane-surface" ] || fail "no program installed: $(cat "$work/install.log")"
entry="$prefix/share/applications/ch.ostraval.korvane.zoduraz.desktop"
[ -f "$entry" ] || fail "no menu entry installed"
grep -qxF "$entry" "$build/install_manifest.txt" || fail "the manifest does not list the menu entry"
[ -n "$(find "$prefix/share/icons/hicolor" -name 'ch.ostraval.korvane.zoduraz.png' -print -quit)" ] || fail "no icon installed"
[ -f "$prefix/share/applications/mimeinfo.cache" ] || fail "no menu cache written at install"
[ -f "$prefix/share/icons/hicolor/icon-theme.cache" ] || fail "no icon cache written at install"

mk "$prefix" uninstall > "$work/uninstall.log" 2>&1 || fail "make uninstall: $(cat "$work/uninstall.log")"
listing "$prefix" > "$work/after"
diff "$work/before" "$work/after" > "$work/diff" || fail "the prefix differs after uninstall: $(cat "$work/diff")"
if grep -q skipped "$work/uninstall.log"; then fail "uninstall skipped entries: $(cat "$work/uninstall.log")"; fi

if mk "$prefix" uninstall > "$work/again.log" 2>&1; then fail "a second uninstall succeeded: $(cat "$work/again.log")"; fi
grep -q 'nothing to remove' "$work/again.log" || fail "a second uninstall says: $(cat "$work/again.log")"

# Prefixes that are not there yet or that CMake's manifest cannot hold.
#   a prefix the install creates, below a folder it creates: uninstall
#     removes both, the folder above them that was there stays;
#   a prefix with a ';' (the manifest would split its paths there, and
#     uninstall would find nothing): refused at install, nothing written
#     there, and the record of the last install kept.
mkdir -p "$work/above"
mk "$work/above/new/prefix" install > "$work/install.log" 2>&1 || fail "install into a new prefix: $(cat "$work/install.log")"
[ -x "$work/above/new/prefix/bin/korvane-surface" ] || fail "no program in the new prefix: $(cat "$work/install.log")"
mk "$work/above/new/prefix" uninstall > "$work/uninstall.log" 2>&1 || fail "uninstall of a new prefix: $(cat "$work/uninstall.log")"
[ ! -e "$work/above/new" ] || fail "the prefix the install created is left: $(find "$work/above" | head) $(cat "$work/uninstall.log")"
[ -d "$work/above" ] || fail "the folder that was there before the install is gone"
mk "$work/above/kept" install > "$work/install.log" 2>&1 || fail "install: $(cat "$work/install.log")"
cp "$build/install_manifest.txt" "$work/manifest.before"
if mk "$work/above/semi;colon" install > "$work/semi.log" 2>&1; then fail "a prefix with ';' was installed: $(cat "$work/semi.log")"; fi
grep -q "holds a ';', which CMake's install manifest cannot record" "$work/semi.log" || fail "the refusal says: $(cat "$work/semi.log")"
[ ! -e "$work/above/semi;colon" ] || fail "something was written into the refused prefix: $(find "$work/above/semi;colon" | head)"
cmp -s "$build/install_manifest.txt" "$work/manifest.before" || fail "the refused install changed the manifest of the last one"
mk "$work/above/kept" uninstall > "$work/uninstall.log" 2>&1 || fail "uninstall after a refused one: $(cat "$work/uninstall.log")"
[ ! -e "$work/above/kept" ] || fail "the install before the refused one was not removed: $(cat "$work/uninstall.log")"

# Manifests that name what the install never put there. Each case installs
# into a prefix of its own and then changes what the manifest names
# (`tamper`); its uninstall must leave the outside file and what the case
# says survives, remove the rest of the install (the prefix is as it was
# but for the survivors), and report each entry it skipped.
outside="$work/outside"
mkdir -p "$outside"
plain_prefix="$work/p"
newline_prefix="$work/pre"$'\n'"fix"
#   case | prefix | outside file | survivor in the prefix | what the report says
cases=(
  "a line outside the prefix|$plain_prefix|$outside/victim||skipped .*/outside/victim: not under the prefix"
  "a line that leaves the prefix by ..|$plain_prefix|$outside/victim||skipped .*/p/\\.\\./outside/victim: it leaves the prefix"
  "a line through a folder linked outside|$plain_prefix|$outside/victim||skipped .*/p/share/linked/victim: it leaves the prefix"
  "a prefix with a line break|$newline_prefix|$work/pre||"
  "an entry that has become a folder|$plain_prefix||share/applications/ch.ostraval.korvane.zoduraz.desktop|skipped .*ch.ostraval.korvane.zoduraz.desktop: a folder now"
)
tamper() {  # case prefix outside-file
  # CMake ends the manifest's last line without a line break.
  add_line() { printf '\n%s' "$1" >> "$build/install_manifest.txt"; }
  case $1 in
  "a line outside the prefix") add_line "$3" ;;
  "a line that leaves the prefix by ..") add_line "$2/../outside/victim" ;;
  "a line through a folder linked outside") add_line "$2/share/linked/victim" ;;
  "an entry that has become a folder")
    rm "$2/share/applications/ch.ostraval.korvane.zoduraz.desktop"
    mkdir "$2/share/applications/ch.ostraval.korvane.zoduraz.desktop"
    echo 'not the install'"'"'s' > "$2/share/applications/ch.ostraval.korvane.zoduraz.desktop/notes"
    ;;
  esac
}
for row in "${cases[@]}"; do
  IFS='|' read -r name p out survivor says <<< "${row//$'\n'/$'\1'}"
  p=${p//$'\1'/$'\n'}
  rm -rf "$plain_prefix" "$newline_prefix" "$outside" && mkdir -p "$outside"
  [ -z "$out" ] || echo "not the install's: $name" > "$out"
  own_prefix "$p"
  # Own to the prefix, before the install: a folder linked outside it.
  ln -s "$outside" "$p/share/linked"
  listing "$p" > "$work/before"
  # make install only forwards PREFIX (and builds the program, which is
  # built already): the prefix with a line break goes through it, the
  # others straight to what it runs.
  if [ "$p" = "$newline_prefix" ]; then
    mk "$p" install > "$work/install.log" 2>&1 || fail "$name: make install: $(cat "$work/install.log")"
  else
    "$src/scripts/install.sh" install "$build" "$p" > "$work/install.log" 2>&1 || fail "$name: install: $(cat "$work/install.log")"
  fi
  tamper "$name" "$p" "$out"
  kept=""
  [ -z "$survivor" ] || kept=$(listing "$p" "./$survivor")
  mk "$p" uninstall > "$work/uninstall.log" 2>&1 || fail "$name: make uninstall: $(cat "$work/uninstall.log")"
  [ -z "$out" ] || [ "$(cat "$out" 2>/dev/null)" = "not the install's: $name" ] ||
    fail "$name: the outside file $out is gone or changed: $(cat "$work/uninstall.log")"
  { cat "$work/before"; [ -z "$kept" ] || echo "$kept"; } | LC_ALL=C sort > "$work/expected"
  listing "$p" > "$work/after"
  diff "$work/expected" "$work/after" > "$work/diff" ||
    fail "$name: the prefix differs after uninstall from what it held and what survives: $(cat "$work/diff") $(cat "$work/uninstall.log")"
  if [ -n "$says" ]; then
    grep -q "^uninstall: $says" "$work/uninstall.log" || fail "$name: the skip is not reported: $(cat "$work/uninstall.log")"
    grep -q "skipped 1 entries" "$work/uninstall.log" || fail "$name: not one skip: $(cat "$work/uninstall.log")"
  elif grep -q skipped "$work/uninstall.log"; then
    fail "$name: uninstall skipped entries: $(cat "$work/uninstall.log")"
  fi
done
echo ok
