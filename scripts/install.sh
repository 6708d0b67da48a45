#!/usr/bin/env bash
# make install and make uninstall, from a build that holds the program:
#
#   scripts/install.sh install BUILD PREFIX
#         cmake --install BUILD --prefix PREFIX, then the icon and menu
#         caches of PREFIX are brought up to date. CMake lists the files in
#         BUILD/install_manifest.txt; the folders the install created (and
#         the caches it created) go to BUILD/install_created.txt.
#   scripts/install.sh uninstall BUILD
#         removes the files of BUILD/install_manifest.txt that lie under the
#         prefix the install wrote it for, then the caches the install
#         created and the folders it created once they hold nothing else
#         (the prefix and the folders above it too, when it created them),
#         and brings the caches that were there before up to date. An entry
#         that does not lie under the prefix (once `..` and the symbolic
#         links of its folders are resolved), or that has become a folder,
#         is reported and left alone; the rest is removed all the same.
#
# Which folders are new is found by installing into a stage first: every
# folder of the stage that does not exist under PREFIX yet is one the
# install creates. A folder that was there before, even empty, stays.
# The prefix may hold any character but ';' (CMake's manifest is a list, and
# would split its paths there), a line break too: the record of what
# the install created keeps one entry per NUL-ended field, and the manifest
# (one path per line, as CMake writes it) is read as paths under that
# prefix.
set -euo pipefail
cmd=${1:-}
build=${2:-}
usage() { echo "usage: $0 install BUILD PREFIX | uninstall BUILD" >&2; exit 2; }
[ -n "$build" ] || usage
build=$(cd "$build" && pwd)
manifest=$build/install_manifest.txt
record=$build/install_created.txt
icons=share/icons/hicolor
menu=share/applications

# The icon and menu caches of a prefix, and the tool that writes each.
caches=("$icons/icon-theme.cache" "$menu/mimeinfo.cache")
refresh_cache() {  # cache
  case $1 in
  */icon-theme.cache) gtk-update-icon-cache -q -t "$(dirname "$1")" 2>/dev/null || true ;;
  */mimeinfo.cache) update-desktop-database -q "$(dirname "$1")" 2>/dev/null || true ;;
  esac
}

# The record: "prefix P", then "dir D" and "cache C" for each folder and
# cache the install created, each field ended by a NUL. A record written
# one entry a line (by an earlier version of this script) is read as such.
rec_prefix=""
rec_dirs=()
rec_caches=()
read_record() {
  [ -f "$record" ] || return 0
  local sep=$'\n' field
  [ "$(tr -cd '\0' < "$record" | wc -c)" = 0 ] || sep=""
  while IFS= read -r -d "$sep" field || [ -n "$field" ]; do
    case $field in
    prefix\ *) [ -n "$rec_prefix" ] || rec_prefix=${field#prefix } ;;
    dir\ *) rec_dirs+=("${field#dir }") ;;
    cache\ *) rec_caches+=("${field#cache }") ;;
    esac
  done < "$record"
}
recorded() {  # cache
  local c
  for c in "${rec_caches[@]}"; do [ "$c" != "$1" ] || return 0; done
  return 1
}

case "$cmd" in
install)
  [ -n "${3:-}" ] || usage
  prefix=$(realpath -m -- "$3")
  # CMake's manifest is a list, and a list splits at every ';': the paths of
  # such a prefix could not be read back, and uninstall would remove nothing.
  if [[ $prefix == *\;* ]]; then
    echo "install: the prefix $(printf '%q' "$prefix") holds a ';', which CMake's install manifest cannot record" \
      "(make uninstall could not find what was installed); choose a PREFIX without ';'" >&2
    exit 1
  fi
  [ -x "$build/korvane-surface" ] || { echo "install: $build/korvane-surface is not built" >&2; exit 1; }
  stage=$(mktemp -d /tmp/zoduraz-stage.XXXXXX)
  kept=$(mktemp /tmp/zoduraz-manifest.XXXXXX)
  trap 'rm -rf "$stage" "$kept"' EXIT
  # The staged install writes a manifest of its own: the last real one is kept.
  had_manifest=0
  [ ! -f "$manifest" ] || { cp "$manifest" "$kept"; had_manifest=1; }
  DESTDIR=$stage cmake --install "$build" --prefix "$prefix" > /dev/null
  if [ "$had_manifest" = 1 ]; then cp "$kept" "$manifest"; else rm -f "$manifest"; fi

  # What an earlier install into the same prefix created is still its own.
  read_record
  created=()
  if [ -n "$rec_prefix" ] && [ "$rec_prefix" = "$prefix" ]; then
    for d in "${rec_dirs[@]}"; do [ ! -e "$d" ] || created+=("dir $d"); done
    for c in "${rec_caches[@]}"; do [ ! -e "$c" ] || created+=("cache $c"); done
  fi
  while IFS= read -r -d '' d; do
    real=${d#"$stage"}
    if [ ! -e "$real" ]; then created+=("dir $real"); fi
  done < <(find "$stage" -mindepth 1 -type d -print0)
  new_caches=()
  for c in "${caches[@]}"; do
    if [ ! -e "$prefix/$c" ]; then new_caches+=("$prefix/$c"); fi
  done

  cmake --install "$build" --prefix "$prefix"
  for c in "${caches[@]}"; do
    if [ -d "$(dirname "$prefix/$c")" ]; then refresh_cache "$prefix/$c"; fi
  done
  for c in "${new_caches[@]}"; do
    if [ -e "$c" ]; then created+=("cache $c"); fi
  done
  { printf 'prefix %s\0' "$prefix"; [ ${#created[@]} = 0 ] || printf '%s\0' "${created[@]}" | sort -zu; } > "$record"
  echo "installed $prefix/bin/korvane-surface and its menu entry (make uninstall removes them)"
  ;;
uninstall)
  if [ ! -f "$manifest" ]; then
    echo "uninstall: nothing to remove: $manifest is missing (make install writes it, BUILD=$build)" >&2
    exit 1
  fi
  read_record
  prefix=$rec_prefix
  # A manifest that `cmake --install` wrote without make install: its
  # prefix is the one its program was installed under.
  if [ -z "$prefix" ]; then
    program=$(grep -m1 '^/.*/bin/korvane-surface$' "$manifest" || true)
    prefix=${program%/bin/korvane-surface}
  fi
  if [ -z "$prefix" ]; then
    echo "uninstall: $manifest names no program installed under a prefix; nothing removed" >&2
    exit 1
  fi
  under=${prefix%/}/
  real_prefix=$(realpath -m -- "$prefix")
  skipped=0
  skip() {  # entry why
    echo "uninstall: skipped $(printf '%q' "$1"): $2" >&2
    skipped=$((skipped + 1))
  }
  # Whether a path lies under the prefix: as written (no `..` in it) and with
  # the symbolic links of its folders resolved.
  inside() {  # path
    local p=$1 parent
    [[ $p == "$under"?* ]] || return 1
    case /${p#"$under"}/ in */../* | */./* | *//*) return 1 ;; esac
    parent=$(realpath -m -- "${p%/*}") || return 1
    [ "$parent" = "$real_prefix" ] || [[ $parent == "${real_prefix%/}/"* ]]
  }

  # The manifest is one path a line, and a path under a prefix that holds a
  # line break spans lines: each entry is read as the prefix, then the rest
  # of its line; a line that does not begin with the prefix is an entry of
  # its own. CMake ends the last line without a line break.
  entries=()
  rest=$(cat "$manifest"; printf x)
  rest=${rest%x}
  while [ -n "$rest" ]; do
    if [[ $rest == "$under"* ]]; then
      tail=${rest#"$under"}
      line=${tail%%$'\n'*}
      entries+=("$under$line")
      rest=${tail:${#line}}
    else
      line=${rest%%$'\n'*}
      rest=${rest:${#line}}
      [ -z "$line" ] || skip "$line" "not under the prefix $(printf '%q' "$prefix")"
    fi
    rest=${rest#$'\n'}
  done

  removed=0
  for f in "${entries[@]}"; do
    if ! inside "$f"; then
      skip "$f" "it leaves the prefix $(printf '%q' "$prefix")"
    elif [ -d "$f" ] && [ ! -L "$f" ]; then
      skip "$f" "a folder now, not the file the install put there"
    elif [ -e "$f" ] || [ -L "$f" ]; then
      if rm -f -- "$f"; then removed=$((removed + 1)); else skip "$f" "it could not be removed"; fi
    fi
  done
  if [ -n "$rec_prefix" ]; then
    # A cache the install created goes (the prefix had none before); every
    # other one is brought up to date.
    for c in "${caches[@]}"; do
      c=$prefix/$c
      [ -e "$c" ] || continue
      if recorded "$c"; then rm -f -- "$c"; else refresh_cache "$c"; fi
    done
    # The deepest first (a folder sorts after its parent, so in reverse
    # before it); a folder that holds anything stays. The prefix itself and
    # the folders above it go too when the install created them.
    for d in "${rec_dirs[@]}"; do
      if inside "$d" || [[ $under == "${d%/}/" || $under == "${d%/}/"?* ]]; then printf '%s\0' "$d"; fi
    done | LC_ALL=C sort -zr | while IFS= read -r -d '' d; do rmdir -- "$d" 2>/dev/null || true; done
    what="files and the empty folders the install created under $(printf '%q' "$prefix")"
  else
    what="files; no record of the folders the install created, so none was removed"
  fi
  if [ "$skipped" -gt 0 ]; then
    echo "uninstall: removed $removed $what; skipped $skipped entries of the manifest (above)"
  else
    echo "uninstall: removed $removed $what"
  fi
  rm -f "$manifest" "$record"
  ;;
*) usage ;;
esac
