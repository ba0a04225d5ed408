#!/usr/bin/env bash
# Installs what one use of the source tree needs, only what is missing, so
# that a second run installs nothing and prints nothing. Each step it takes
# is said first, in one line.
#
#   scripts/setup.sh run    build and run the encoder (make run, make build)
#   scripts/setup.sh demo   the same, and devsite, the site stand-in (make demo)
#   scripts/setup.sh test   the same, and every test tool (make test, make bench)
#
# Debian and Ubuntu: apt-get (through sudo when not root). macOS: Homebrew,
# `brew bundle` with Brewfile, Brewfile.demo and Brewfile.test.
# (Written for the bash 3.2 of macOS as well.)
set -euo pipefail
cd "$(dirname "$0")/.."

use=${1:-test}
case "$use" in
  run | demo | test) ;;
  *)
    echo "usage: scripts/setup.sh run|demo|test" >&2
    exit 2
    ;;
esac

say() { echo "setup: $*"; }

# The browser tests' npm packages: Playwright (the library only: it drives the
# system's Chromium), as pinned by the lock file. Only for the tests.
npmPackages() {
  local browser=tests/browser
  if [ -f "$browser/package-lock.json" ] && { [ ! -d "$browser/node_modules" ] ||
    [ "$browser/package-lock.json" -nt "$browser/node_modules" ]; }; then
    say "installing the browser tests' npm packages (npm ci in $browser)"
    (cd "$browser" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent)
    touch "$browser/node_modules"
  fi
}

if [ "$(uname -s)" = "Darwin" ]; then
  if ! command -v brew >/dev/null 2>&1; then
    echo "setup: Homebrew is needed on macOS (https://brew.sh); install it, then run this again" >&2
    exit 1
  fi
  files="Brewfile"
  [ "$use" = run ] || files="$files Brewfile.demo"
  [ "$use" = test ] && files="$files Brewfile.test"
  for file in $files; do
    if ! brew bundle check --no-upgrade --file="$file" >/dev/null 2>&1; then
      say "installing what $file lists (brew bundle)"
      brew bundle install --no-upgrade --file="$file"
    fi
  done
  if [ "$use" = test ]; then npmPackages; fi
  exit 0
fi

# Building and running the encoder. Boost is for its local web server
# (Boost.Beast, headers only).
packages=(
  build-essential cmake pkg-config
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libre2-dev libicu-dev libboost-dev libsrt-openssl-dev
  ffmpeg openssl ca-certificates
)
# devsite, the stand-in for the site (make demo, the end-to-end tests): its
# HTTP server, and nginx with the RTMP module for its RTMP ingest.
if [ "$use" != run ]; then
  packages+=(libcpp-httplib-dev nginx libnginx-mod-rtmp)
fi
# The tests: GoogleTest and GMock; the clang build of `make test` (fuzzing,
# the lock annotations, clang-tidy) and the format check; the browser tests'
# Chromium, driven from Node.js.
if [ "$use" = test ]; then
  packages+=(libgtest-dev libgmock-dev clang clang-format clang-tidy chromium)
  # Node.js and npm: the machine may bring its own.
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
  # The other platforms' legs: clang 19 with LLVM's C++ library (and Ninja)
  # for the libc++ build, mmdebstrap for the Debian 13 root.
  packages+=(clang-19 libc++-19-dev libc++abi-19-dev ninja-build mmdebstrap)
fi

# Installs those of the packages named that are not installed yet.
aptInstall() {
  local installed missing=() p
  # dpkg-query fails on a name it has never seen, and says nothing of it.
  installed=" $({ dpkg-query -W -f='${db:Status-Status} ${Package}\n' "$@" 2>/dev/null || true; } |
    awk '$1 == "installed" { printf "%s ", $2 }')"
  for p in "$@"; do
    case "$installed" in
      *" $p "*) ;;
      *) missing+=("$p") ;;
    esac
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  if [ -z "${listsUpdated:-}" ]; then
    say "updating the package lists (apt-get update)"
    $sudo apt-get update -qq
    listsUpdated=1
  fi
  say "installing ${missing[*]} (apt-get install; this can take some minutes)"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

aptInstall "${packages[@]}"
if [ "$use" = test ]; then
  # clang's runtime libraries (the sanitizers, libFuzzer) for the clang that
  # is installed, whichever version the distribution gives.
  aptInstall "libclang-rt-$(clang -dumpversion | cut -d. -f1)-dev"
  npmPackages
fi
