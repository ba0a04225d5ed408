#!/usr/bin/env bash
# cmake/homebrew.cmake against a stand-in brew that answers `--prefix` with
# prefixes in a temporary folder: the prefixes of the formulae that exist, and
# Homebrew's own, come first on CMAKE_PREFIX_PATH and where pkg-config looks,
# before what was there; a formula brew does not know, or whose prefix does
# not exist, is left out.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Packages for pkg-config in two of the prefixes.
pc() {
  mkdir -p "$work/$1/lib/pkgconfig"
  printf 'Name: %s\nDescription: test\nVersion: %s\n' "$2" "$3" >"$work/$1/lib/pkgconfig/$2.pc"
}
pc prefixes/icu4c brewtest-icu 74.2
pc prefixes/homebrew brewtest-root 1.0
mkdir -p "$work/prefixes/curl" "$work/bin"
cat >"$work/bin/brew" <<EOF
#!/bin/sh
[ "\$1" = --prefix ] || exit 1
case "\${2:-}" in
  "") echo "$work/prefixes/homebrew" ;;
  icu4c | curl) echo "$work/prefixes/\$2" ;;
  gone) echo "$work/prefixes/gone" ;;
  *) echo "Error: No available formula with the name \"\$2\"." >&2; exit 1 ;;
esac
EOF
chmod +x "$work/bin/brew"

cat >"$work/check.cmake" <<EOF
set(CMAKE_PREFIX_PATH /before)
include($root/cmake/homebrew.cmake)
homebrew_prefixes(icu4c curl openssl@3 gone)
message("prefix path: \${CMAKE_PREFIX_PATH}")
message("pkg-config path: \$ENV{PKG_CONFIG_PATH}")
foreach(module brewtest-icu brewtest-root)
  execute_process(COMMAND pkg-config --modversion \${module} OUTPUT_VARIABLE version
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  message("\${module}: \${version}")
endforeach()
EOF

out=$(PATH="$work/bin:$PATH" PKG_CONFIG_PATH=/kept cmake -P "$work/check.cmake" 2>&1)
p=$work/prefixes
failed=0
while IFS= read -r want; do
  if ! grep -qxF -- "$want" <<<"$out"; then
    echo "FAIL: no line \"$want\""
    failed=1
  fi
done <<WANT
prefix path: $p/icu4c;$p/curl;$p/homebrew;/before
pkg-config path: $p/icu4c/lib/pkgconfig:$p/curl/lib/pkgconfig:$p/homebrew/lib/pkgconfig:/kept
brewtest-icu: 74.2
brewtest-root: 1.0
WANT
[ $failed = 0 ] || echo "$out"
exit $failed
