#!/usr/bin/env bash
# make install and make uninstall, from a build that holds the program:
#
#   scripts/install.sh install BUILD PREFIX
#         cmake --install BUILD --prefix PREFIX, then the icon and menu
#         caches of PREFIX are brought up to date. CMake lists the files in
#         BUILD/install_manifest.txt; the folders the install created (and
#         the caches it created) go to BUILD/install_created.txt.
#   scripts/install.sh uninstall BUILD
#         removes the files of BUILD/install_manifest.txt, then the folders
#         and caches that the install created once they hold nothing else,
#         and brings the caches that stay up to date.
#
# Which folders are new is found by installing into a stage first: every
# folder of the stage that does not exist under PREFIX yet is one the
# install creates. A folder that was there before, even empty, stays.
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

# The icon and menu caches of a prefix, with the tool that writes each.
caches_of() {  # prefix
  printf '%s\t%s\n' "$1/$icons/icon-theme.cache" gtk-update-icon-cache "$1/$menu/mimeinfo.cache" update-desktop-database
}
refresh_cache() {  # cache tool
  case $2 in
  gtk-update-icon-cache) gtk-update-icon-cache -q -t "$(dirname "$1")" 2>/dev/null || true ;;
  update-desktop-database) update-desktop-database -q "$(dirname "$1")" 2>/dev/null || true ;;
  esac
}

case "$cmd" in
install)
  [ -n "${3:-}" ] || usage
  prefix=$(realpath -m "$3")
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
  created=()
  if [ -f "$record" ] && [ "$(sed -n '1s/^prefix //p' "$record")" = "$prefix" ]; then
    while IFS= read -r line; do
      case $line in dir\ * | cache\ *) [ ! -e "${line#* }" ] || created+=("$line") ;; esac
    done < "$record"
  fi
  while IFS= read -r -d '' d; do
    real=${d#"$stage"}
    if [ ! -e "$real" ]; then created+=("dir $real"); fi
  done < <(find "$stage" -mindepth 1 -type d -print0)
  new_caches=()
  while IFS=$'\t' read -r c _; do
    if [ ! -e "$c" ]; then new_caches+=("$c"); fi
  done < <(caches_of "$prefix")

  cmake --install "$build" --prefix "$prefix"
  while IFS=$'\t' read -r c tool; do
    if [ -d "$(dirname "$c")" ]; then refresh_cache "$c" "$tool"; fi
  done < <(caches_of "$prefix")
  for c in "${new_caches[@]}"; do
    if [ -e "$c" ]; then created+=("cache $c"); fi
  done
  { echo "prefix $prefix"; printf '%s\n' "${created[@]}" | sort -u; } > "$record"
  echo "installed $prefix/bin/korvane-surface and its menu entry (make uninstall removes them)"
  ;;
uninstall)
  if [ ! -f "$manifest" ]; then
    echo "uninstall: nothing to remove: $manifest is missing (make install writes it, BUILD=$build)" >&2
    exit 1
  fi
  prefix=""
  [ ! -f "$record" ] || prefix=$(sed -n '1s/^prefix //p' "$record")
  removed=0
  # CMake ends the manifest's last line without a line break.
  while IFS= read -r f || [ -n "$f" ]; do
    [ -n "$f" ] || continue
    if [ -e "$f" ] || [ -L "$f" ]; then
      rm -f "$f"
      removed=$((removed + 1))
    fi
  done < "$manifest"
  if [ -n "$prefix" ]; then
    # A cache the install created goes once its folder holds nothing else;
    # every other one is brought up to date.
    while IFS=$'\t' read -r c tool; do
      [ -e "$c" ] || continue
      others=$(find "$(dirname "$c")" -mindepth 1 -not -type d | grep -cvxF "$c" || true)
      if [ "$others" = 0 ] && grep -qxF "cache $c" "$record"; then
        rm -f "$c"
      else
        refresh_cache "$c" "$tool"
      fi
    done < <(caches_of "$prefix")
    # The deepest first; a folder that holds anything stays.
    sed -n 's/^dir //p' "$record" | awk '{ print length($0) "\t" $0 }' | sort -rn | cut -f2- |
      while IFS= read -r d; do rmdir "$d" 2>/dev/null || true; done
    echo "uninstall: removed $removed files and the empty folders the install created under $prefix"
  else
    echo "uninstall: removed $removed files; no record of the folders the install created, so none was removed"
  fi
  rm -f "$manifest" "$record"
  ;;
*) usage ;;
esac
