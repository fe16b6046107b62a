#!/bin/sh
# clang-format-14 with the project's .clang-format over every C++ file that git tracks:
# checks by default (exit 1 on any difference), or rewrites the files with --fix.
# Usage: scripts/format.sh [--fix]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

files=$(git ls-files '*.cpp' '*.h' '*.hpp' '*.cc' '*.c')
if [ "${1:-}" = --fix ]; then
    # shellcheck disable=SC2086 # one word per file name; the project's have no blanks
    clang-format-14 -i $files
    echo "format: rewrote what differed"
    exit 0
fi
echo "== format: clang-format-14 over $(echo "$files" | wc -l) files"
# shellcheck disable=SC2086
if ! clang-format-14 --dry-run --Werror $files; then
    echo "format: files differ from .clang-format (above); scripts/format.sh --fix rewrites them" >&2
    exit 1
fi
echo "format: every file as declared"
