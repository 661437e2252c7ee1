#!/usr/bin/env bash
# The sources stay clang-format clean.
set -euo pipefail
cd "$1"
command -v clang-format >/dev/null || { echo "clang-format not installed"; exit 77; }
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror
echo "all sources clang-format clean"
