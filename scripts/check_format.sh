#!/usr/bin/env bash
# Fails when a C++ file of the project is not as clang-format (.clang-format)
# would write it, naming each place; `make format` rewrites them.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' 2>/dev/null || find src tests tools fuzz bench -name '*.cpp' -o -name '*.h')
[ ${#files[@]} -gt 0 ] || { echo "check_format: no C++ files found" >&2; exit 1; }
exec clang-format --dry-run -Werror "${files[@]}"
