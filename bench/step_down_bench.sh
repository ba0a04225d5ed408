#!/usr/bin/env bash
# The CPU that adaptive quality costs: the capture FFmpeg of a live run of
# the test picture and tone, with the lower rendition for the main
# connection to step down to and without it, each for SECONDS of real time
# (its copies, preview and progress thrown away), ROUNDS of each, the two
# alternating; CPU time (user + system) of FFmpeg, medians and the ratio of
# each pair.
#
#   bench/step_down_bench.sh [capture_args] [seconds] [rounds] [qualities...]
set -euo pipefail
here=$(dirname "$0")
. "$here/common.sh"
need_tools bc /usr/bin/time

args_tool=${1:-build-bench/bench/capture_args}
seconds=${2:-30}
rounds=${3:-5}
shift $(($# < 3 ? $# : 3))
qualities=("$@")
[ ${#qualities[@]} -gt 0 ] || qualities=(low standard high)
ffmpeg=/usr/bin/ffmpeg

# CPU seconds of one capture run.
cpu_of() {
  local quality=$1 step=$2
  mapfile -t args < <("$args_tool" "$quality" "$step")
  /usr/bin/time -f '%U %S' -o "$work/time" timeout -s INT "$seconds" \
    "$ffmpeg" -nostdin "${args[@]}" </dev/null >/dev/null 2>/dev/null 3>/dev/null 4>/dev/null || true
  awk 'END {print $1 + $2}' "$work/time"
}

echo "quality  with-step-down  without  ratio (medians of $rounds, ${seconds} s each)"
for quality in "${qualities[@]}"; do
  : >"$work/with" >"$work/without" >"$work/ratio"
  for _ in $(seq "$rounds"); do
    w=$(cpu_of "$quality" 1)
    o=$(cpu_of "$quality" 0)
    echo "$w" >>"$work/with"
    echo "$o" >>"$work/without"
    echo "$w / $o" | bc -l >>"$work/ratio"
  done
  printf '%-8s %8.2f s %8.2f s  x%.2f\n' "$quality" "$(median <"$work/with")" "$(median <"$work/without")" \
    "$(median <"$work/ratio")"
done
