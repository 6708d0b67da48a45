#!/usr/bin/env bash
# Every tracked C++ file is laid out as .clang-format says. Lists each file
# that is not, with the command that mends it; a tree that is not a git
# checkout is checked over the same folders by name. With --fix it lays
# them all out instead (make format).
#   cpp_format_check.sh <source dir> [--fix]
set -uo pipefail
root=${1:?usage: cpp_format_check.sh <source dir> [--fix]}
fix=${2:-}
cd "$root" || exit 2

# The tree was laid out with clang-format 14, whose choices other versions
# do not all share: clang-format-14 when it is installed, else clang-format,
# whose version a failure names.
made_with=14
if command -v clang-format-$made_with >/dev/null 2>&1; then
    tool=clang-format-$made_with
elif command -v clang-format >/dev/null 2>&1; then
    tool=clang-format
else
    echo "clang-format is not installed (make deps installs it)" >&2
    exit 1
fi
version=$("$tool" --version | head -n1)
case "$version" in
*"version $made_with."*) ;;
*) version="$version (the tree is laid out with clang-format $made_with)" ;;
esac

patterns=('*.cpp' '*.hpp' '*.h' '*.cc')
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -- "${patterns[@]}")
else
    mapfile -t files < <(find src ember_client rtpmidi text tests bench fuzz -type f \
        \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) | sort)
fi
present=()
for f in "${files[@]}"; do [ -f "$f" ] && present+=("$f"); done
files=("${present[@]}")
if [ ${#files[@]} -eq 0 ]; then
    echo "no C++ files found under $root" >&2
    exit 1
fi

if [ "$fix" = "--fix" ]; then
    "$tool" -i "${files[@]}" || { echo "$version failed" >&2; exit 1; }
    echo "${#files[@]} C++ files laid out as .clang-format says, by $version"
    exit 0
fi

# One clang-format for all files; its warnings name the files that drift.
report=$("$tool" --dry-run "${files[@]}" 2>&1)
mapfile -t drifted < <(printf '%s\n' "$report" | sed -n 's/^\(.*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | uniq)
if [ ${#drifted[@]} -eq 0 ] && [ -n "$report" ]; then
    printf '%s\n' "$report" >&2
    echo "$version failed" >&2
    exit 1
fi

if [ ${#drifted[@]} -gt 0 ]; then
    echo "$version"
    echo "${#drifted[@]} of ${#files[@]} C++ files are not laid out as .clang-format says:"
    for f in "${drifted[@]}"; do
        echo "  $f"
        printf '%s\n' "$report" | grep -F -m 3 "$f:" | sed 's/^/    /'
    done
    echo "mend them with: make format (or: $tool -i ${drifted[*]})"
    exit 1
fi
echo "${#files[@]} C++ files laid out as .clang-format says"
