#!/usr/bin/env bash
# The libc++ leg of `make test`: every source of src/ and tools/ compiles with
# clang 19 against LLVM's C++ library (-stdlib=libc++), as on macOS, with the
# project's warnings as errors.
#
#   scripts/leg_libcxx.sh [BUILD_DIR]      (default: build-libcxx)
#
# Nothing is linked: Debian's C++ libraries (RE2, ICU, ...) are built against
# GCC's C++ library, so each program's link step is replaced by a stamp file.
# The object files are kept, so a second run compiles only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-libcxx}
jobs=${JOBS:-$(nproc)}

skip() {
  local line="=================================================================="
  printf '%s\nSKIPPED: the libc++ leg did not run: %s\n%s\n' "$line" "$1" "$line" >&2
  exit 0
}

compiler=""
for c in clang++-19 clang++; do
  if command -v "$c" >/dev/null && "$c" --version | grep -q 'clang version 19\.'; then
    compiler=$(command -v "$c")
    break
  fi
done
command -v ninja >/dev/null || skip "ninja is missing (Debian: ninja-build)"
if [ -z "$compiler" ] || ! echo '#include <version>' | "$compiler" -stdlib=libc++ -x c++ -fsyntax-only - 2>/dev/null; then
  skip "clang 19 with libc++ is missing (Debian: clang-19 libc++-19-dev)"
fi

start=$(date +%s)
# Asio before Boost 1.75 (Debian 12 has 1.74) takes std::invoke_result only
# from MSVC and otherwise std::result_of, which libc++ leaves out of C++20;
# newer ones see it themselves. Set each time, so that a change here reaches
# a folder made before.
CXX=$compiler cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DENCODER_WERROR=ON \
  "-DCMAKE_CXX_FLAGS=-stdlib=libc++ -DBOOST_ASIO_HAS_STD_INVOKE_RESULT=1" \
  "-DCMAKE_CXX_LINK_EXECUTABLE=<CMAKE_COMMAND> -E touch <TARGET>" >/dev/null
# The encoder's libraries and programs and those of tools/. Ninja compiles a
# library's files without waiting for the libraries it uses, and goes on
# after a failure (-k 0): one run names every file that does not compile.
cmake --build "$build" -j"$jobs" --target brenvola-encoder devsite impair -- -k 0
echo "libcxx: src/ and tools/ compiled with $("$compiler" --version | head -1) and libc++ in $(($(date +%s) - start)) s"
