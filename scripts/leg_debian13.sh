#!/usr/bin/env bash
# The Debian 13 leg of `make test`: builds the tree with Debian 13's GCC 14 and
# libraries in a Debian 13 root and runs the plain suite there against its
# FFmpeg 7.1, nginx and libsrt.
#
#   scripts/leg_debian13.sh [BUILD_DIR]      (default: build-debian13)
#
# The root is made once with mmdebstrap, from the Debian registry that apt on
# this machine uses, and kept in
# ${XDG_CACHE_HOME:-$HOME/.cache}/brenvola-encoder/debian13-<hash of the
# package list>; a changed list makes a new one. It runs in a mount and
# process namespace of its own, so its mounts and processes end with the leg
# however it ends. Where the leg cannot run it says why, loudly, and passes.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."

suite=trixie
# What building and the plain suite need. No Chromium, npm, clang-format or
# clang-tidy: see the note printed below.
packages=(
  build-essential cmake pkg-config
  libcpp-httplib-dev libboost-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libre2-dev
  libicu-dev libgtest-dev libgmock-dev
  ffmpeg openssl ca-certificates procps mount
  libsrt-openssl-dev nginx libnginx-mod-rtmp
)
build=${1:-build-debian13}
jobs=${JOBS:-$(nproc)}

skip() {
  local line="=================================================================="
  printf '%s\nSKIPPED: the Debian 13 leg did not run: %s\n%s\n' "$line" "$1" "$line" >&2
  exit 0
}

# The first address of the host's own Debian suite in apt's sources (deb822
# files, then one-line lists); nothing when there is none.
registry() {
  local codename=$1 f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v want="$codename" '
      function stanza() {
        if (types ~ /(^| )deb( |$)/ && enabled != "no" && (" " suites " ") ~ (" " want " ") && uri != "") {
          print uri; found = 1; exit
        }
        types = ""; suites = ""; uri = ""; enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { stanza(); next }
      tolower($1) == "types:" { $1 = ""; types = $0 }
      tolower($1) == "suites:" { $1 = ""; suites = $0 }
      tolower($1) == "uris:" { uri = $2 }
      tolower($1) == "enabled:" { enabled = tolower($2) }
      END { if (!found) stanza() }
    ' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" | awk -v want="$codename" '$1 == "deb" && $3 == want { print $2 }'
  done
}

# Inside the namespaces: mount what the tests need on the root, make it the
# root of this namespace (pivot_root, not chroot, so that the tests may make
# user namespaces of their own), then build and test.
if [ "${1:-}" = "--inside" ]; then
  root=$2 src=$3 build=$4
  mount --bind "$root" "$root"
  mount --rbind /dev "$root/dev"
  mount --rbind /sys "$root/sys"
  mount -t proc proc "$root/proc"
  mount -t tmpfs tmpfs "$root/tmp"
  mkdir -p "$root$src" "$root/.host"
  mount --bind "$src" "$root$src"
  cd "$root"
  pivot_root . .host
  cd /
  umount -l /.host
  exec env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
    JOBS="$jobs" /bin/bash -c '
      set -euo pipefail
      cd "$1"
      echo "debian13: $(. /etc/os-release && echo "$PRETTY_NAME"), $(gcc --version | head -1)," \
        "$(ffmpeg -version | head -1 | cut -d" " -f1-3)"
      start=$(date +%s)
      grep -q "^ENCODER_TESTS:BOOL=ON" "$2/CMakeCache.txt" 2>/dev/null ||
        cmake -S . -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENCODER_TESTS=ON >/dev/null
      cmake --build "$2" -j"$JOBS" -- --no-print-directory
      built=$(date +%s)
      echo "debian13: built in $((built - start)) s"
      cd "$2"
      status=0
      ctest --output-on-failure --no-tests=error -j"$JOBS" -LE "browser|gate" || status=$?
      echo "debian13: tests ran in $(($(date +%s) - built)) s"
      exit $status
    ' leg "$src" "$build"
fi

[ "$(uname -s)" = Linux ] || skip "a Debian root needs Linux"
[ "$(id -u)" -eq 0 ] || skip "making and entering a Debian root needs root (run it as root, e.g. sudo make test-debian13)"
codename=$(. /etc/os-release && [ "${ID:-}" = debian ] && echo "${VERSION_CODENAME:-}") || true
[ -n "$codename" ] || skip "this machine is not Debian, so apt's sources name no Debian registry"
if ! command -v mmdebstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap >/dev/null 2>&1 ||
    skip "mmdebstrap is missing and apt-get could not install it"
fi

echo "debian13: browser tests and the source gates (format, tidy) are left to the Debian 12 leg:" \
  "the root has no Chromium or npm, and the gates hold to Debian 12's tool versions"

# The tests reach their servers by the name localhost.
hosts=$'127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback'
hash=$(printf '%s\n' "$suite" "${packages[@]}" "$hosts" | sha256sum | cut -c1-12)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/brenvola-encoder
root=$cache/debian13-$hash
start=$(date +%s)
if [ ! -f "$root/etc/os-release" ]; then
  mirror=$(registry "$codename" | head -1)
  case "$mirror" in
    http://* | https://* | file:/*) ;;
    *) skip "apt's sources name no usable Debian registry for $codename" ;;
  esac
  probe=$(mktemp)
  if ! /usr/lib/apt/apt-helper download-file "${mirror%/}/dists/$suite/InRelease" "$probe" >/dev/null 2>&1; then
    rm -f "$probe"
    skip "the Debian registry that apt uses does not answer for $suite"
  fi
  rm -f "$probe"
  mkdir -p "$cache"
  tmp=$(mktemp -d "$cache/.debian13-$hash.XXXXXX")
  chmod 0755 "$tmp"
  trap 'rm -rf --one-file-system "$tmp"' EXIT
  echo "debian13: making the Debian 13 root in $root (once)"
  # Its own mount namespace: whatever mmdebstrap mounts in the root goes with
  # it, even when it is killed.
  unshare --mount --propagation private -- mmdebstrap --quiet --mode=root --variant=apt --include="$(
    IFS=,
    echo "${packages[*]}"
  )" --customize-hook="printf '%s\\n' '$hosts' >\"\$1/etc/hosts\"" "$suite" "$tmp" "$mirror"
  # Made whole before it gets its name: a run cut short leaves only a
  # temporary folder, and a root made meanwhile by another run is kept.
  mv -T "$tmp" "$root" 2>/dev/null || rm -rf --one-file-system "$tmp"
  trap - EXIT
  echo "debian13: root made in $(($(date +%s) - start)) s ($(du -sh "$root" | cut -f1))"
  for old in "$cache"/debian13-*; do
    [ "$old" = "$root" ] || rm -rf --one-file-system "$old"
  done
fi

status=0
unshare --mount --pid --fork --propagation private -- "$self" --inside "$root" "$PWD" "$build" || status=$?
echo "debian13: leg took $(($(date +%s) - start)) s"
exit $status
