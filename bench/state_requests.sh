#!/usr/bin/env bash
# State requests per second and their latency over keep-alive connections,
# against the real encoder binary, measured with wrk (Debian's package), beside
# fixed_server: the encoder's own HTTP server answering a fixed body of the
# same size without the guard or the App (the server's own ceiling on this
# machine). Also the encoder's resident
# memory while it serves them.
#
#   bench/state_requests.sh [encoder-binary] [seconds] [connections] [fixed_server-binary]
#
# Run it on a build with optimisations (make bench builds RelWithDebInfo).
set -euo pipefail

binary=${1:-build/brenvola-encoder}
seconds=${2:-10}
connections=${3:-8}
fixed=${4:-$(dirname "$binary")/bench/fixed_server}
command -v wrk >/dev/null || { echo "wrk is missing: apt-get install wrk" >&2; exit 1; }

. "$(dirname "$0")/common.sh"
mkdir -p "$work/home"
HOME="$work/home" "$binary" -config-dir "$work/settings" -port 0 -no-browser -ffmpeg /usr/bin/ffmpeg \
  2>"$work/console" &
pid=$!
pids+=($pid)
for _ in $(seq 100); do
  [ -s "$work/settings/running" ] && break
  sleep 0.1
done
address=$(cat "$work/settings/running")
origin=${address%%/\?*}
token=${address##*k=}
size=$(curl -sS -H "X-Token: $token" "$origin/api/state" | wc -c)
echo "encoder $pid at $origin; /api/state answers $size bytes"

"$fixed" "$size" >"$work/fixed.port" &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$work/fixed.port" ] && break
  sleep 0.05
done
fixed_origin="http://127.0.0.1:$(head -1 "$work/fixed.port")"

# wrk's figures: requests per second, p50 and p99 in ms.
figures() {
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%.0f %.3f %.3f\n", rps, p50, p99 }' "$1"
}

# Every request carries the page token, as the page's polls do. The two runs
# alternate in halves so that a busy machine weighs on both alike.
half=$(( (seconds + 1) / 2 ))
for round in 1 2; do
  wrk --latency -t 2 -c "$connections" -d "${half}s" -H "X-Token: $token" "$origin/api/state" >"$work/enc$round" &
  wrk_pid=$!
  sleep $((half / 2))
  [ $round = 1 ] && rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  wait $wrk_pid
  wrk --latency -t 2 -c "$connections" -d "${half}s" "$fixed_origin/api/state" >"$work/fix$round"
done
read -r e1 e1p50 e1p99 < <(figures "$work/enc1")
read -r e2 e2p50 e2p99 < <(figures "$work/enc2")
read -r f1 f1p50 f1p99 < <(figures "$work/fix1")
read -r f2 f2p50 f2p99 < <(figures "$work/fix2")
enc=$(( (e1 + e2) / 2 ))
fix=$(( (f1 + f2) / 2 ))
printf 'encoder /api/state: %d req/s, p50 %s/%s ms, p99 %s/%s ms (two halves)\n' "$enc" "$e1p50" "$e2p50" "$e1p99" "$e2p99"
printf 'fixed body, same server: %d req/s, p50 %s/%s ms, p99 %s/%s ms\n' "$fix" "$f1p50" "$f2p50" "$f1p99" "$f2p99"
printf 'encoder / ceiling: %.2f (aim: at least 0.80)\n' "$(echo "$enc / $fix" | bc -l)"
echo "encoder resident memory while serving: $((rss / 1024)) MB, peak $(awk '/VmHWM/ {print int($2 / 1024)}' "/proc/$pid/status") MB, threads $(awk '/Threads/ {print $2}' "/proc/$pid/status")"
