#!/usr/bin/env bash
# The real encoder binary paired with devsite (the site stand-in, which is also
# the loopback RTMP ingest), driven through its local interface as the page
# drives it:
#
# - Stop of a preview (test picture and tone): "POST /api/stop" until its
#   answer, which must say mode "idle"; a few rounds.
# - Live over RTMP (devsite offering no SRT, so a relay FFmpeg sends; over
#   SRT the encoder sends itself, see srt_bench.sh) with the test sources and
#   the backup for SECONDS, the page's poll of /api/state once a second, heartbeats to
#   devsite: the CPU time of the encoder process alone (from /proc/<pid>/stat,
#   FFmpeg excluded; it forwards the capture FFmpeg's copy to the relay) per
#   minute of streaming beside that of its capture FFmpeg, the relay FFmpeg's
#   CPU time, and the encoder's resident memory.
# - Stop of that live run, beside the same two FFmpeg argument lists run by
#   themselves, joined by a pipe, to the same listener, the capture FFmpeg
#   asked to quit with "q".
#
#   bench/live_bench.sh [encoder-binary] [devsite-binary] [seconds] [preview-rounds]
set -euo pipefail

binary=${1:-build/brenvola-encoder}
devsite=${2:-build/devsite}
seconds=${3:-40}
rounds=${4:-5}
ffmpeg=/usr/bin/ffmpeg
for tool in curl jq; do command -v $tool >/dev/null || { echo "$tool is missing: apt-get install $tool" >&2; exit 1; }; done
[ -x "$devsite" ] || { echo "$devsite is missing (it needs libsrt-openssl-dev)" >&2; exit 1; }

. "$(dirname "$0")/common.sh"

"$devsite" -http-port 0 -rtmp-port 0 -no-srt -recordings "$work/recordings" -ready-file "$work/ready" \
  >"$work/devsite.log" 2>&1 &
pids+=($!)
mkdir -p "$work/home"
HOME="$work/home" "$binary" -config-dir "$work/settings" -port 0 -no-browser -ffmpeg "$ffmpeg" \
  2>"$work/console" &
pid=$!
pids+=($pid)
for _ in $(seq 200); do
  [ -s "$work/ready" ] && [ -s "$work/settings/running" ] && break
  sleep 0.05
done
site=$(jq -r .site "$work/ready")
code=$(jq -r .code "$work/ready")
address=$(cat "$work/settings/running")
origin=${address%%/\?*}
token=${address##*k=}

api() { curl -sS -H "X-Token: $token" "$@"; }
state() { api "$origin/api/state"; }
# Waits up to 20 s until the jq test holds on the state.
await() {
  for _ in $(seq 400); do
    state | jq -e "$1" >/dev/null && return 0
    sleep 0.05
  done
  echo "gave up waiting for $1: $(state)" >&2
  exit 1
}
# Prints the seconds that POST /api/stop took; fails unless it answers idle.
timed_stop() {
  local out
  out=$(api -o "$work/stop.json" -w '%{time_total}' -X POST "$origin/api/stop")
  jq -e '.mode == "idle"' "$work/stop.json" >/dev/null || { echo "stop answered $(cat "$work/stop.json")" >&2; exit 1; }
  echo "$out"
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

api -X POST "$origin/api/pair" -d "server=$site" -d "code=$code" | jq -e '.paired == true' >/dev/null
echo "encoder $pid paired with devsite at $site"

# Stop of a preview.
stops=()
for _ in $(seq "$rounds"); do
  api -X POST "$origin/api/start" -d mode=preview -d cam=test -d mic=test -d quality=standard >/dev/null
  await '.has_frame == true'
  sleep 0.5
  stops+=("$(timed_stop)")
done
preview_stop=$(printf '%s\n' "${stops[@]}" | median)
printf 'preview: POST /api/stop answered idle in %.0f ms (median of %d: %s s); aim: under 500 ms\n' \
  "$(echo "$preview_stop * 1000" | bc -l)" "$rounds" "${stops[*]}"

# Live with the backup and the extra rendition, with the page's poll once a
# second: the capture FFmpeg writes the copy, the encoder forwards it to the
# relay FFmpeg.
api -X POST "$origin/api/start" -d mode=live -d cam=test -d mic=test -d quality=standard -d backup=1 \
  -d extra=0 -d adapt=0 >/dev/null
await '.mode == "live" and .phase == "running"'
cpid=""
rpid=""
for p in $(pgrep -P "$pid" -x ffmpeg); do
  if tr '\0' ' ' <"/proc/$p/cmdline" | grep -q 'pipe:3'; then cpid=$p; else rpid=$p; fi
done
[ -n "$cpid" ] && [ -n "$rpid" ] || { echo "no capture and relay FFmpeg found" >&2; exit 1; }
mapfile -d '' capture_args < <(tail -z -n +2 "/proc/$cpid/cmdline")
mapfile -d '' relay_args < <(tail -z -n +2 "/proc/$rpid/cmdline")
( while sleep 1; do state >/dev/null || true; done ) &
poller=$!
pids+=($poller)
sleep 2
hz=$(getconf CLK_TCK)
e0=$(cpu_ticks "$pid")
c0=$(cpu_ticks "$cpid")
r0=$(cpu_ticks "$rpid")
t0=$(date +%s%N)
sleep "$seconds"
e1=$(cpu_ticks "$pid")
c1=$(cpu_ticks "$cpid")
r1=$(cpu_ticks "$rpid")
t1=$(date +%s%N)
rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
anon=$(awk '/RssAnon/ {print $2}' "/proc/$pid/status")
file=$(awk '/RssFile/ {print $2}' "/proc/$pid/status")
kill "$poller"
wait "$poller" 2>/dev/null || true
wall=$(echo "($t1 - $t0) / 1000000000" | bc -l)
enc_cpu=$(echo "($e1 - $e0) / $hz" | bc -l)
cap_cpu=$(echo "($c1 - $c0) / $hz" | bc -l)
relay_cpu=$(echo "($r1 - $r0) / $hz" | bc -l)
state | jq -e '.phase == "running"' >/dev/null || { echo "the live run did not stay running: $(state)" >&2; exit 1; }
[ "$(pgrep -P "$pid" -x ffmpeg | wc -l)" = 2 ] || { echo "the FFmpegs changed during the run" >&2; exit 1; }
printf 'live %.0f s, forwarding the copy: encoder CPU %.2f s (%.2f s per minute = %.3f %% of one core; aim: under 0.5 %%), ' \
  "$wall" "$enc_cpu" "$(echo "$enc_cpu * 60 / $wall" | bc -l)" "$(echo "$enc_cpu * 100 / $wall" | bc -l)"
printf 'capture FFmpeg %.1f s; encoder/capture %.4f\n' "$cap_cpu" "$(echo "$enc_cpu / $cap_cpu" | bc -l)"
printf 'relay FFmpeg CPU %.2f s (%.3f %% of one core); relay/capture %.4f\n' \
  "$relay_cpu" "$(echo "$relay_cpu * 100 / $wall" | bc -l)" "$(echo "$relay_cpu / $cap_cpu" | bc -l)"
printf 'encoder resident memory %.1f MB, peak %.1f MB (aim: under 15 MB); of it %.1f MB its own, %.1f MB mapped files (shared libraries)\n' \
  "$(echo "$rss / 1024" | bc -l)" "$(echo "$hwm / 1024" | bc -l)" "$(echo "$anon / 1024" | bc -l)" "$(echo "$file / 1024" | bc -l)"

live_stop=$(timed_stop)

# The same two argument lists alone, joined by a pipe, to the same listener:
# "q" to the capture FFmpeg, the relay ends at the end of its input.
mkfifo "$work/stdin"
(
  /usr/bin/ffmpeg "${capture_args[@]}" <"$work/stdin" 3>&1 >/dev/null 2>"$work/alone.err" |
    /usr/bin/ffmpeg "${relay_args[@]}" 2>"$work/relay.err"
) &
alone=$!
pids+=($alone)
exec 3>"$work/stdin"
for _ in $(seq 300); do
  grep -q '^frame=[1-9]' "$work/relay.err" 2>/dev/null && break
  sleep 0.05
done
sleep 2
a0=$(date +%s%N)
echo q >&3
wait "$alone" || true
a1=$(date +%s%N)
exec 3>&-
alone_stop=$(echo "($a1 - $a0) / 1000000000" | bc -l)
printf 'live: POST /api/stop answered idle in %.0f ms; both FFmpegs alone, "q" to both ended %.0f ms; ratio %.2f\n' \
  "$(echo "$live_stop * 1000" | bc -l)" "$(echo "$alone_stop * 1000" | bc -l)" \
  "$(echo "$live_stop / $alone_stop" | bc -l)"
