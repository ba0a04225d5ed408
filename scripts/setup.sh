#!/usr/bin/env bash
# Installs what the encoder needs to build and test, only when something is
# missing, so a second run is quick.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(uname -s)" = "Darwin" ]; then
  echo "On macOS: brew install cmake pkg-config cpp-httplib curl nlohmann-json re2 icu4c googletest ffmpeg srt"
  echo "  and, as Homebrew keeps ICU out of the default paths:"
  echo "  export PKG_CONFIG_PATH=\"\$(brew --prefix icu4c)/lib/pkgconfig:\$PKG_CONFIG_PATH\""
  exit 0
fi

packages=(
  build-essential cmake pkg-config
  libcpp-httplib-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libre2-dev libicu-dev
  libgtest-dev libgmock-dev
  ffmpeg openssl ca-certificates
  libsrt-openssl-dev nginx libnginx-mod-rtmp
  clang libclang-rt-14-dev clang-format clang-tidy
  clang-19 libc++-19-dev libc++abi-19-dev ninja-build mmdebstrap
  chromium
)
# Node.js runs the browser tests; the machine may bring its own.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Playwright (the library only: it drives Debian's Chromium) for the browser
# tests, as pinned by the lock file.
browser=tests/browser
if [ -f "$browser/package-lock.json" ] && { [ ! -d "$browser/node_modules" ] ||
    [ "$browser/package-lock.json" -nt "$browser/node_modules" ]; }; then
  echo "setup: installing the browser tests' npm packages"
  (cd "$browser" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent)
  touch "$browser/node_modules"
fi
