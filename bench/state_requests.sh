#!/usr/bin/env bash
# State requests per second and their latency, over keep-alive connections,
# against the real encoder binary, measured with wrk (Debian's package).
# Also the encoder's resident memory while it serves them.
#
#   bench/state_requests.sh [encoder-binary] [seconds] [connections]
#
# Run it on a build with optimisations (make build gives RelWithDebInfo).
set -euo pipefail

binary=${1:-build/brenvola-encoder}
seconds=${2:-10}
connections=${3:-8}
command -v wrk >/dev/null || { echo "wrk is missing: apt-get install wrk" >&2; exit 1; }

work=$(mktemp -d)
trap 'kill -INT $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/home"
HOME="$work/home" "$binary" -config-dir "$work/settings" -port 0 -no-browser -ffmpeg /usr/bin/ffmpeg \
  2>"$work/console" &
pid=$!
for _ in $(seq 100); do
  [ -s "$work/settings/running" ] && break
  sleep 0.1
done
address=$(cat "$work/settings/running")
origin=${address%%/\?*}
token=${address##*k=}
echo "encoder $pid at $origin"

# Every request carries the page token, as the page's polls do.
wrk --latency -t 2 -c "$connections" -d "${seconds}s" -H "X-Token: $token" "$origin/api/state" &
wrk_pid=$!
sleep $((seconds / 2))
echo "resident memory while serving: $(awk '/VmRSS/ {print $2, $3}' /proc/$pid/status)"
wait $wrk_pid
echo "peak resident memory: $(awk '/VmHWM/ {print $2, $3}' /proc/$pid/status)"
echo "threads: $(awk '/Threads/ {print $2}' /proc/$pid/status)"
