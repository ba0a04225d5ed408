#!/usr/bin/env bash
# Runs every benchmark against the binaries of one build; `make bench` calls
# it. Each compares the encoder with its closest baseline in the same run.
#
#   bench/run.sh [build-folder]
set -uo pipefail

build=${1:-build-bench}
ffmpeg=/usr/bin/ffmpeg
here=$(dirname "$0")
failed=()

step() {
  local name=$1
  shift
  echo
  echo "== $name: $*"
  "$@" || failed+=("$name")
}

echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)," \
  "load $(cut -d' ' -f1-3 /proc/loadavg), $($ffmpeg -version | head -1 | cut -d' ' -f1-3)"
step "1 start-up" "$build/bench/startup_bench" "$build/brenvola-encoder" "$ffmpeg" 15
step "2-3 first picture and Stop (preview, in process)" "$build/bench/engine_bench" "$ffmpeg" 7
step "3-4 live cost and Stop" "$here/live_bench.sh" "$build/brenvola-encoder" "$build/devsite" 40 5
step "5 state route" "$here/state_requests.sh" "$build/brenvola-encoder" 10 8 "$build/bench/fixed_server"
step "6 parsers" "$build/bench/parser_bench" "$ffmpeg"
step "7 stall and recovery" "$here/stall_bench.sh" "$build/brenvola-encoder" "$build/devsite" all
step "8 live over SRT: cost, return, hang" "$here/srt_bench.sh" "$build/brenvola-encoder" "$build/devsite" \
  "$build/impair" all 3 30
step "9 the lower rendition for adaptive quality: capture CPU" "$here/step_down_bench.sh" \
  "$build/bench/capture_args" 30 3
step "10 the page's server beside slow clients, against other HTTP libraries" "$build/bench/local_server_bench" 20 200

echo
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
echo "all benchmarks ran"
