#!/usr/bin/env bash
# The stall watchdog and recovery, with the real encoder binary against
# devsite, driven through the local interface as the page drives it:
#
# - stall: a live run over RTMP (devsite's nginx ingest); the ingest's nginx
#   processes are frozen with SIGSTOP, as a hung server looks to TCP. Prints
#   the time from the freeze to phase "reconnecting" (the relay FFmpeg's frame
#   count stops moving, then the stall limit ends it) and whether the capture
#   FFmpeg went on meanwhile; then the nginx processes go on and the time back
#   to "running" is printed.
# - outage: a live run over SRT, then one over RTMP; devsite's ingest switch
#   goes off until the run shows "reconnecting", stays off 10 s, and goes on
#   again. Prints the time from the ingest's return to phase "running", beside
#   the 2 s retry pause that it cannot beat, and whether the capture FFmpeg
#   and its one backup file lasted through it.
# - soak: a live run over SRT for SECONDS with the page's poll once a second;
#   counts the polls that were not "running" and the stall restarts in the
#   log (a healthy run has none).
#
#   bench/stall_bench.sh [encoder-binary] [devsite-binary] [stall|outage|soak|all] [soak-seconds]
set -euo pipefail

binary=${1:-build/brenvola-encoder}
devsite=${2:-build/devsite}
what=${3:-all}
soak_seconds=${4:-600}
ffmpeg=/usr/bin/ffmpeg
for tool in curl jq bc; do command -v $tool >/dev/null || { echo "$tool is missing: apt-get install $tool" >&2; exit 1; }; done
[ -x "$devsite" ] || { echo "$devsite is missing (it needs libsrt-openssl-dev)" >&2; exit 1; }

. "$(dirname "$0")/common.sh"
frozen=()
# A frozen process would not take the interrupt.
before_cleanup() {
  for p in "${frozen[@]}"; do kill -CONT "$p" 2>/dev/null || true; done
}


# Starts devsite (with its extra options) and the encoder, pairs them.
start_pair() {
  rm -rf "$work/run" && mkdir -p "$work/run/home"
  "$devsite" -http-port 0 -srt-port 0 -rtmp-port 0 "$@" -recordings "$work/run/recordings" \
    -ready-file "$work/run/ready" >"$work/run/devsite.log" 2>&1 &
  devsite_pid=$!
  pids+=($devsite_pid)
  HOME="$work/run/home" "$binary" -config-dir "$work/run/settings" -port 0 -no-browser -ffmpeg "$ffmpeg" \
    2>"$work/run/console" &
  encoder_pid=$!
  pids+=($encoder_pid)
  for _ in $(seq 200); do
    [ -s "$work/run/ready" ] && [ -s "$work/run/settings/running" ] && break
    sleep 0.05
  done
  site=$(jq -r .site "$work/run/ready")
  address=$(cat "$work/run/settings/running")
  origin=${address%%/\?*}
  token=${address##*k=}
  api -X POST "$origin/api/pair" -d "server=$site" -d "code=$(jq -r .code "$work/run/ready")" |
    jq -e '.paired == true' >/dev/null
}
stop_pair() {
  kill -INT "$encoder_pid" "$devsite_pid" 2>/dev/null || true
  wait "$encoder_pid" "$devsite_pid" 2>/dev/null || true
}
api() { curl -sS -H "X-Token: $token" "$@"; }
state() { api "$origin/api/state"; }
# Waits up to `limit` seconds (default 30) until the jq test holds.
await() {
  local deadline
  deadline=$(echo "$(now) + ${2:-30}" | bc -l)
  while [ "$(echo "$(now) < $deadline" | bc -l)" = 1 ]; do
    state | jq -e "$1" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "gave up waiting for $1: $(state)" >&2
  exit 1
}
go_live() {
  api -X POST "$origin/api/start" -d mode=live -d cam=test -d mic=test -d quality="${1:-standard}" \
    -d backup=1 -d extra=1 -d adapt=0 >/dev/null
  await '.mode == "live" and .phase == "running"' 40
}

# The encoder's capture FFmpeg: the child FFmpeg that writes the copy of the
# stream to descriptor 3.
capture_pid() {
  local p
  for p in $(pgrep -P "$encoder_pid" -x ffmpeg); do
    if tr '\0' ' ' <"/proc/$p/cmdline" | grep -q 'pipe:3'; then echo "$p"; fi
  done
}

stall() {
  start_pair -no-srt
  go_live high
  sleep 2
  local capture
  capture=$(capture_pid)
  local master
  master=$(pgrep -P "$devsite_pid" nginx | head -1 || true)
  [ -n "$master" ] && mapfile -t frozen < <(echo "$master"; pgrep -P "$master" || true)
  [ ${#frozen[@]} -gt 0 ] || { echo "no nginx of devsite found" >&2; exit 1; }
  t0=$(now)
  kill -STOP "${frozen[@]}"
  local s
  while :; do
    s=$(state)
    [ "$(jq -r .phase <<<"$s")" = reconnecting ] && break
    [ "$(echo "$(since "$t0") > 120" | bc -l)" = 1 ] && { echo "no reconnecting within 120 s" >&2; exit 1; }
    sleep 0.1
  done
  local relay_progress
  relay_progress=$(grep -o 'ffmpeg relay stopped after [0-9hms]*' "$work/run/settings/encoder.log" | tail -1)
  printf 'stall: ingest frozen to "reconnecting" %.1f s (the relay writes on into the socket buffers, then the 10 s stall limit; %s); message: %s; capture FFmpeg kept: %s\n' \
    "$(since "$t0")" "$relay_progress" "$(jq -r .message <<<"$s")" "$([ "$(capture_pid)" = "$capture" ] && echo yes || echo no)"
  t1=$(now)
  kill -CONT "${frozen[@]}"
  frozen=()
  await '.phase == "running"' 60
  printf 'stall: ingest running again to "running" %.1f s (retry pause 2 s)\n' "$(since "$t1")"
  grep -c 'made no progress' "$work/run/settings/encoder.log" | sed 's/^/stall: stall restarts logged: /'
  stop_pair
}

# $1: the devsite option that leaves the other ingest out (-no-rtmp: SRT,
# -no-srt: RTMP through nginx).
outage() {
  start_pair "$1"
  go_live
  sleep 2
  local capture transport=SRT
  [ "$1" = -no-srt ] && transport=RTMP
  capture=$(capture_pid)
  curl -sS -d on=0 "$site/devsite/ingest" >/dev/null
  await '.phase == "reconnecting"' 60
  sleep 10
  t0=$(now)
  curl -sS -d on=1 "$site/devsite/ingest" >/dev/null
  await '.phase == "running"' 60
  printf 'outage %s: ingest back to "running" %.1f s (retry pause 2 s); capture FFmpeg kept: %s; backup files: %s\n' \
    "$transport" "$(since "$t0")" "$([ "$(capture_pid)" = "$capture" ] && echo yes || echo no)" \
    "$(find "$work/run/home" -name '*.ts' | wc -l)"
  stop_pair
}

soak() {
  start_pair -no-rtmp
  go_live
  local polls=0 off=0 p
  local end
  end=$(echo "$(now) + $soak_seconds" | bc -l)
  while [ "$(echo "$(now) < $end" | bc -l)" = 1 ]; do
    p=$(state | jq -r .phase)
    polls=$((polls + 1))
    [ "$p" = running ] || off=$((off + 1))
    sleep 1
  done
  printf 'soak: %d s live over SRT, %d polls, %d not "running", %d stall restarts, %d capture or relay ends logged\n' \
    "$soak_seconds" "$polls" "$off" "$(grep -c 'made no progress' "$work/run/settings/encoder.log" || true)" \
    "$(grep -cE 'ffmpeg (relay )?stopped after' "$work/run/settings/encoder.log" || true)"
  stop_pair
}

case $what in
  stall) stall ;;
  outage) outage -no-rtmp && outage -no-srt ;;
  soak) soak ;;
  all) stall && outage -no-rtmp && outage -no-srt ;;
  *) echo "usage: $0 [encoder] [devsite] [stall|outage|soak|all] [soak-seconds]" >&2; exit 2 ;;
esac
