#!/usr/bin/env bash
# Installs what the encoder needs to build and test, only when something is
# missing, so a second run is quick.
set -euo pipefail

if [ "$(uname -s)" = "Darwin" ]; then
  echo "On macOS: brew install cmake pkg-config cpp-httplib curl nlohmann-json re2 googletest ffmpeg"
  exit 0
fi

packages=(
  build-essential cmake pkg-config
  libcpp-httplib-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libre2-dev
  libgtest-dev libgmock-dev
  ffmpeg openssl ca-certificates
)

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
