#!/usr/bin/env bash
# scripts/setup.sh for each use (run, demo, test) with stand-ins for the
# system's tools first on the PATH, each recording how it was called: on macOS
# (uname answers Darwin) it installs through `brew bundle` with the Brewfiles
# of that use and runs nothing of apt; on Debian it asks apt-get for the
# packages of that use only. Only `test` installs the npm packages. A step is
# said before it is taken, and when nothing is missing nothing is said.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A copy of the set-up files, so that nothing is written into the tree.
tree=$work/tree
mkdir -p "$tree/scripts" "$tree/tests/browser"
cp "$root/scripts/setup.sh" "$tree/scripts/"
cp "$root"/Brewfile* "$tree/"
cp "$root/tests/browser/package.json" "$root/tests/browser/package-lock.json" "$tree/tests/browser/"

bin=$work/bin
calls=$work/calls
mkdir "$bin"
# standin NAME SCRIPT: a program that appends "NAME ARGS..." to the calls
# file, then runs SCRIPT.
standin() {
  printf '#!/bin/sh\necho "%s $*" >> "%s"\n%s\n' "$1" "$calls" "$2" >"$bin/$1"
  chmod +x "$bin/$1"
}
standin uname 'echo "$SYSTEM"'
# brew: every Brewfile unsatisfied unless SATISFIED is set.
standin brew '[ "$1 $2" = "bundle check" ] && [ -z "${SATISFIED:-}" ] && exit 1; exit 0'
# Nothing is installed: dpkg-query knows no package.
standin dpkg-query 'exit 1'
for tool in apt-get apt-cache dpkg; do standin "$tool" 'exit 0'; done
standin sudo 'exec "$@"'
standin npm 'exit 0'
# The distribution's clang, whose runtime libraries follow its version.
standin clang 'echo 19.1.7'

failed=0
fail() {
  echo "FAIL $case: $*"
  echo "--- calls:"
  cat "$calls" 2>/dev/null
  echo "--- output:"
  echo "$out"
  failed=1
}

# setup SYSTEM USE: runs the copy's setup.sh; its output in $out.
setup() {
  rm -rf "$calls" "$tree/tests/browser/node_modules"
  out=$(SYSTEM=$1 PATH="$bin:$PATH" "$tree/scripts/setup.sh" "$2" 2>&1) || fail "exit status $?"
  touch "$calls"
}
called() { grep -qx -- "$1" "$calls"; }
calledLike() { grep -q -- "$1" "$calls"; }

# macOS: the Brewfiles of each use, checked and installed in this order.
while IFS='|' read -r use files; do
  case="darwin $use"
  setup Darwin "$use"
  for file in Brewfile Brewfile.demo Brewfile.test; do
    if [[ " $files " == *" $file "* ]]; then
      called "brew bundle check --no-upgrade --file=$file" || fail "$file not checked"
      called "brew bundle install --no-upgrade --file=$file" || fail "$file not installed"
      grep -q "^setup: installing what $file lists (brew bundle)" <<<"$out" || fail "$file installed unsaid"
    else
      calledLike "file=$file\$" && fail "$file used"
    fi
  done
  want=$(for file in $files; do echo "$file"; done)
  got=$(sed -n 's/^brew bundle install .*--file=//p' "$calls")
  [ "$got" = "$want" ] || fail "installed in the order: $got"
  calledLike '^\(apt-get\|apt-cache\|dpkg\|dpkg-query\|sudo\) ' && fail "apt was run"
  if [ "$use" = test ]; then
    called "npm ci --no-audit --no-fund --silent" || fail "no npm ci"
  else
    calledLike '^npm ' && fail "npm was run"
  fi
done <<'CASES'
run|Brewfile
demo|Brewfile Brewfile.demo
test|Brewfile Brewfile.demo Brewfile.test
CASES

# macOS with everything installed already: nothing installed, nothing said.
case="darwin, all present"
SATISFIED=1 setup Darwin run
calledLike '^brew bundle install' && fail "installed anyway"
[ -z "$out" ] || fail "said something"

# Debian: the packages that each use asks for, and those it must not ask for.
while IFS='|' read -r use wanted unwanted; do
  case="debian $use"
  setup Linux "$use"
  asked=" $(sed -n 's/^apt-get install -y -qq --no-install-recommends //p' "$calls" | tr '\n' ' ') "
  for p in $wanted; do
    [[ "$asked" == *" $p "* ]] || fail "$p not installed"
  done
  for p in $unwanted; do
    [[ "$asked" == *" $p "* ]] && fail "$p installed"
  done
  called "apt-get update -qq" || fail "the package lists were not updated"
  [ "$(grep -c '^apt-get update' "$calls")" = 1 ] || fail "the package lists were updated more than once"
  grep -q '^setup: installing .*(apt-get install' <<<"$out" || fail "installed unsaid"
  calledLike '^brew ' && fail "brew was run"
  if [ "$use" = test ]; then
    called "npm ci --no-audit --no-fund --silent" || fail "no npm ci"
  else
    calledLike '^npm ' && fail "npm was run"
  fi
done <<'CASES'
run|cmake pkg-config libboost-dev libsrt-openssl-dev libicu-dev ffmpeg ca-certificates|libcpp-httplib-dev libgtest-dev libgmock-dev nginx chromium clang clang-format libclang-rt-19-dev
demo|libboost-dev libcpp-httplib-dev nginx libnginx-mod-rtmp|libgtest-dev chromium clang
test|libboost-dev libcpp-httplib-dev nginx libgtest-dev libgmock-dev clang clang-format clang-tidy chromium libclang-rt-19-dev|
CASES

exit $failed
