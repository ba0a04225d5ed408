#!/usr/bin/env bash
# A live run over SRT, sent by the encoder itself, with the real binaries
# against devsite, driven through the local interface as the page drives it
# (test camera and tone, standard quality, no backup, no extra rendition):
#
# - cost: CPU (utime + stime from /proc/<pid>/stat) of the encoder and all
#   its FFmpeg children over a fixed WINDOW seconds of running, and their
#   peak resident memory (VmHWM) summed; beside the pair it replaces: the
#   encoder's own capture argument list writing its copy into a pipe to a
#   relay FFmpeg with the relay's former argument list, to the same ingest.
#   The two alternate, ROUNDS times each.
# - return: devsite's ingest switched off for 20 s and on again; the time
#   from its return to phase "running" and to the site's recording growing
#   again, beside the retry pause that was running at that moment (the
#   schedule 2, 2, 4, 8, 10 s, read off the encoder's log as it is written).
# - hang: the impairment relay in front of devsite's SRT ingest drops
#   everything; the time until phase "reconnecting", beside the 10 s stall
#   limit of the former relay FFmpeg; then the time back to "running" once
#   the path is clear.
#
# Each prints its rounds and their median.
#
#   bench/srt_bench.sh [encoder] [devsite] [impair] [cost|return|hang|all] [rounds] [window-seconds]
set -euo pipefail

binary=${1:-build/brenvola-encoder}
devsite=${2:-build/devsite}
impair=${3:-build/impair}
what=${4:-all}
rounds=${5:-3}
window=${6:-30}
ffmpeg=/usr/bin/ffmpeg
outage=20
for tool in curl jq bc python3; do
  command -v $tool >/dev/null || { echo "$tool is missing: apt-get install $tool" >&2; exit 1; }
done
[ -x "$devsite" ] || { echo "$devsite is missing (it needs libsrt-openssl-dev)" >&2; exit 1; }

. "$(dirname "$0")/common.sh"

hz=$(getconf CLK_TCK)

# Starts devsite (with its extra options, SRT only) and the encoder, pairs
# them; the encoder's log lines are copied with the time each was written.
start_pair() {
  rm -rf "$work/run" && mkdir -p "$work/run/home" "$work/run/settings"
  "$devsite" -http-port 0 -no-rtmp "$@" -recordings "$work/run/recordings" -ready-file "$work/run/ready" \
    >"$work/run/devsite.log" 2>&1 &
  devsite_pid=$!
  pids+=("$devsite_pid")
  HOME="$work/run/home" "$binary" -config-dir "$work/run/settings" -port 0 -no-browser -ffmpeg "$ffmpeg" \
    2>"$work/run/console" &
  encoder_pid=$!
  pids+=("$encoder_pid")
  for _ in $(seq 200); do
    [ -s "$work/run/ready" ] && [ -s "$work/run/settings/running" ] && break
    sleep 0.05
  done
  [ -s "$work/run/ready" ] || { echo "devsite did not start: $(cat "$work/run/devsite.log")" >&2; exit 1; }
  site=$(jq -r .site "$work/run/ready")
  address=$(cat "$work/run/settings/running")
  origin=${address%%/\?*}
  token=${address##*k=}
  api -X POST "$origin/api/pair" -d "server=$site" -d "code=$(jq -r .code "$work/run/ready")" |
    jq -e '.paired == true' >/dev/null
  touch "$work/run/settings/encoder.log"
  tail --pid="$encoder_pid" -n 0 -F "$work/run/settings/encoder.log" 2>/dev/null |
    while IFS= read -r line; do printf '%s %s\n' "$(now)" "$line"; done >"$work/run/stamped" &
  pids+=("$!")
}
stop_pair() {
  kill -INT "$encoder_pid" "$devsite_pid" 2>/dev/null || true
  wait "$encoder_pid" "$devsite_pid" 2>/dev/null || true
}
api() { curl -sS -H "X-Token: $token" "$@"; }
state() { api "$origin/api/state"; }
site_state() { curl -sS "$site/devsite/state"; }
# The bytes of all the site's recordings.
recorded() { site_state | jq '[.recordings[].bytes] | add // 0'; }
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
  api -X POST "$origin/api/start" -d mode=live -d cam=test -d mic=test -d quality=standard -d backup=0 \
    -d extra=0 -d adapt=0 >/dev/null
  await '.mode == "live" and .phase == "running"' 40
}
go_idle() {
  api -X POST "$origin/api/stop" >/dev/null
  await '.mode == "idle"' 20
}

# The CPU ticks (utime + stime, all threads) of the processes given.
ticks() {
  local p sum=0
  for p in "$@"; do sum=$((sum + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$sum"
}
# "name ticks" for each thread of the process, by the thread's name.
thread_ticks() {
  local t
  for t in /proc/"$1"/task/*; do
    printf '%s %s\n' "$(tr ' ' _ <"$t/comm")" "$(sed 's/.*) //' "$t/stat" | awk '{print $12 + $13}')"
  done 2>/dev/null | awk '{v[$1] += $2} END {for (k in v) print k, v[k]}' | sort
}
# The CPU seconds per thread name between two thread_ticks listings, most
# first, in one line.
thread_split() {
  join -a 2 -e 0 -o 0,1.2,2.2 "$1" "$2" |
    awk -v hz="$hz" '{d = ($3 - $2) / hz; if (d > 0) print d, $1}' | sort -gr |
    awk '{printf "%s%s %.2f s", (NR > 1 ? ", " : ""), $2, $1}'
}
# Their peak resident memory (VmHWM) summed, in kB.
peak_kb() {
  local p sum=0
  for p in "$@"; do sum=$((sum + $(awk '/VmHWM/ {print $2}' "/proc/$p/status"))); done
  echo "$sum"
}

# The encoder live over SRT (new) and the capture argument list piped into
# the former relay argument list (old), alternating.
cost() {
  start_pair -srt-port 0
  # A second identity at the site for the pair, with its own stream and
  # passphrase, and the relay's former argument list towards it.
  local code pair cfg srt pass
  code=$(site_state | jq -r .code)
  pair=$(curl -sS "$site/api/encoder/pair" -d "code=$code" -d name=pair | jq -r .token)
  cfg=$(curl -sS -H "Authorization: Bearer $pair" "$site/api/encoder/config")
  srt=$(jq -r .srt <<<"$cfg")
  pass=$(jq -r '.passphrase | @uri' <<<"$cfg")
  local relay_args=(-hide_banner -loglevel info -nostats -progress pipe:2 -nostdin -fflags +discardcorrupt
    -analyzeduration 500000 -probesize 500000 -f mpegts -i pipe:0 -map 0:v:0 -map 0:a:0 -c copy -linger 2
    -f mpegts "$srt&mode=caller&latency=2000000&connect_timeout=8000&passphrase=$pass&pbkeylen=16")

  local new_cpu=() old_cpu=() new_mem=() old_mem=() enc_cpu=() relay_cpu=() enc_mem=() relay_mem=() capture_args=() i
  for i in $(seq "$rounds"); do
    go_live
    sleep 3
    local kids
    mapfile -t kids < <(pgrep -P "$encoder_pid")
    [ ${#kids[@]} = 1 ] || { echo "expected the capture FFmpeg alone, found ${#kids[@]} children" >&2; exit 1; }
    [ ${#capture_args[@]} -gt 0 ] || mapfile -d '' capture_args < <(tail -z -n +2 "/proc/${kids[0]}/cmdline")
    local t0 t1 c0 c1 b0 e0 e1
    b0=$(recorded)
    thread_ticks "$encoder_pid" >"$work/threads0"
    e0=$(ticks "$encoder_pid")
    c0=$(ticks "$encoder_pid" "${kids[@]}")
    t0=$(now)
    sleep "$window"
    thread_ticks "$encoder_pid" >"$work/threads1"
    e1=$(ticks "$encoder_pid")
    c1=$(ticks "$encoder_pid" "${kids[@]}")
    t1=$(now)
    new_mem+=("$(peak_kb "$encoder_pid" "${kids[@]}")")
    enc_mem+=("$(peak_kb "$encoder_pid")")
    enc_cpu+=("$(echo "($e1 - $e0) / $hz * $window / ($t1 - $t0)" | bc -l)")
    state | jq -e '.phase == "running"' >/dev/null || { echo "the live run did not stay running: $(state)" >&2; exit 1; }
    [ "$(recorded)" -gt "$b0" ] || { echo "the site received nothing from the encoder" >&2; exit 1; }
    new_cpu+=("$(echo "($c1 - $c0) / $hz * $window / ($t1 - $t0)" | bc -l)")
    go_idle

    # The pair: the capture writes its copy on descriptor 3 into the
    # relay's standard input and its pictures to nowhere.
    rm -f "$work/copy" && mkfifo "$work/copy"
    "$ffmpeg" "${relay_args[@]}" <"$work/copy" >/dev/null 2>"$work/relay.err" &
    local relay=$!
    pids+=("$relay")
    "$ffmpeg" "${capture_args[@]}" </dev/null 3>"$work/copy" >/dev/null 2>"$work/capture.err" &
    local capture=$!
    pids+=("$capture")
    b0=$(recorded)
    local n
    for n in $(seq 300); do
      [ "$(recorded)" -gt "$b0" ] && break
      kill -0 "$relay" "$capture" 2>/dev/null || break
      sleep 0.1
    done
    if [ "$n" = 300 ] || ! kill -0 "$relay" "$capture" 2>/dev/null; then
      echo "the pair did not send: $(tail -3 "$work/relay.err" "$work/capture.err")" >&2
      exit 1
    fi
    sleep 3
    b0=$(recorded)
    e0=$(ticks "$relay")
    c0=$(ticks "$capture" "$relay")
    t0=$(now)
    sleep "$window"
    e1=$(ticks "$relay")
    c1=$(ticks "$capture" "$relay")
    t1=$(now)
    old_mem+=("$(peak_kb "$capture" "$relay")")
    relay_mem+=("$(peak_kb "$relay")")
    relay_cpu+=("$(echo "($e1 - $e0) / $hz * $window / ($t1 - $t0)" | bc -l)")
    [ "$(recorded)" -gt "$b0" ] || { echo "the site received nothing from the pair" >&2; exit 1; }
    old_cpu+=("$(echo "($c1 - $c0) / $hz * $window / ($t1 - $t0)" | bc -l)")
    kill -INT "$capture" 2>/dev/null || true
    wait "$capture" "$relay" 2>/dev/null || true
    printf 'cost round %d: encoder and its FFmpeg %.2f s CPU, %.1f MB peak (the encoder itself %.2f s, %.1f MB); capture and relay FFmpeg %.2f s CPU, %.1f MB peak (the relay %.2f s, %.1f MB)\n' \
      "$i" "${new_cpu[-1]}" "$(echo "${new_mem[-1]} / 1024" | bc -l)" "${enc_cpu[-1]}" \
      "$(echo "${enc_mem[-1]} / 1024" | bc -l)" "${old_cpu[-1]}" "$(echo "${old_mem[-1]} / 1024" | bc -l)" \
      "${relay_cpu[-1]}" "$(echo "${relay_mem[-1]} / 1024" | bc -l)"
    echo "cost round $i: the encoder's CPU by thread: $(thread_split "$work/threads0" "$work/threads1")"
  done
  local nc oc nm om ec rc em rmem
  ec=$(printf '%s\n' "${enc_cpu[@]}" | median)
  rc=$(printf '%s\n' "${relay_cpu[@]}" | median)
  em=$(printf '%s\n' "${enc_mem[@]}" | median)
  rmem=$(printf '%s\n' "${relay_mem[@]}" | median)
  nc=$(printf '%s\n' "${new_cpu[@]}" | median)
  oc=$(printf '%s\n' "${old_cpu[@]}" | median)
  nm=$(printf '%s\n' "${new_mem[@]}" | median)
  om=$(printf '%s\n' "${old_mem[@]}" | median)
  printf 'cost: live over SRT %d s at standard quality (median of %d): encoder and its capture FFmpeg %.2f s CPU (%.1f %% of one core), peak memory %.1f MB; ' \
    "$window" "$rounds" "$nc" "$(echo "$nc * 100 / $window" | bc -l)" "$(echo "$nm / 1024" | bc -l)"
  printf 'capture and relay FFmpeg %.2f s CPU (%.1f %%), %.1f MB; ratio CPU %.3f, memory %.3f (aim: both under 1)\n' \
    "$oc" "$(echo "$oc * 100 / $window" | bc -l)" "$(echo "$om / 1024" | bc -l)" "$(echo "$nc / $oc" | bc -l)" \
    "$(echo "$nm / $om" | bc -l)"
  printf 'cost: the part that differs (median of %d): the encoder process %.2f s CPU (%.2f %% of one core), %.1f MB peak; the relay FFmpeg %.2f s CPU (%.2f %%), %.1f MB; ratio CPU %.3f, memory %.3f\n' \
    "$rounds" "$ec" "$(echo "$ec * 100 / $window" | bc -l)" "$(echo "$em / 1024" | bc -l)" "$rc" \
    "$(echo "$rc * 100 / $window" | bc -l)" "$(echo "$rmem / 1024" | bc -l)" "$(echo "$ec / $rc" | bc -l)" \
    "$(echo "$em / $rmem" | bc -l)"
  stop_pair
}

# The retry pause after `failures` failed connections in a row.
pause_of() {
  local n=$1 p=2 k
  for ((k = 2; k < n && p < 10; k++)); do p=$((p * 2)); done
  [ "$p" -gt 10 ] && p=10
  echo "$p"
}

return_after_outage() {
  start_pair -srt-port 0
  local to_run=() to_data=() pauses=() nexts=() i
  go_live
  for i in $(seq "$rounds"); do
    sleep 3
    local off on b0 t_run="" t_data="" s
    off=$(now)
    curl -sS -d on=0 "$site/devsite/ingest" >/dev/null
    await '.phase == "reconnecting"' "$outage"
    sleep "$(echo "$off + $outage - $(now)" | bc -l)"
    b0=$(recorded)
    on=$(now)
    curl -sS -d on=1 "$site/devsite/ingest" >/dev/null
    while [ -z "$t_run" ] || [ -z "$t_data" ]; do
      [ -z "$t_run" ] && state | jq -e '.phase == "running"' >/dev/null && t_run=$(since "$on")
      [ -z "$t_data" ] && [ "$(recorded)" -gt "$b0" ] && t_data=$(since "$on")
      [ "$(echo "$(since "$on") > 60" | bc -l)" = 1 ] && { echo "not back within 60 s: $(state)" >&2; exit 1; }
      sleep 0.05
    done
    # The connections that failed during the outage, and the pause begun
    # after the last of them: what was left of it at the return. None when
    # a connection was being opened (it finds the ingest on its next try).
    sleep 0.2
    local failures last p left timeline
    failures=$(awk -v a="$off" -v b="$on" '$1 > a && $1 < b && /srt connection stopped after/' "$work/run/stamped" | wc -l)
    last=$(awk -v a="$off" -v b="$on" '$1 > a && $1 < b && /srt connection stopped after/ {t = $1} END {print t}' "$work/run/stamped")
    timeline=$(awk -v a="$off" '$1 > a && /srt connection stopped after/ {printf "%s%.1f", n++ ? ", " : "", $1 - a}' "$work/run/stamped")
    p=$(pause_of "$failures")
    left=$(echo "$last + $p - $on" | bc -l)
    local then="pause $p s, of it" next after
    if [ "$(echo "$left < 0" | bc -l)" = 1 ]; then
      left=0
      then="a connection being opened after the pause of $p s, so"
    fi
    # When the connection being opened at the return ends without finding
    # the ingest, the next one follows the pause after it.
    after=$(awk -v b="$on" '$1 >= b && /srt connection stopped after/ {print $1; exit}' "$work/run/stamped")
    next=$left
    [ -n "$after" ] && next=$(echo "$after + $(pause_of $((failures + 1))) - $on" | bc -l)
    nexts+=("$next")
    to_run+=("$t_run")
    to_data+=("$t_data")
    pauses+=("$left")
    printf 'return round %d: %d failed connections in the %d s off (ended at %s s after the switch), %s %.1f s left at the return; the next connection by the schedule %.1f s after the return; "running" after %.1f s, the recording growing after %.1f s\n' \
      "$i" "$failures" "$outage" "$timeline" "$then" "$left" "$next" "$t_run" "$t_data"
  done
  go_idle
  local r d l x
  x=$(printf '%s\n' "${nexts[@]}" | median)
  r=$(printf '%s\n' "${to_run[@]}" | median)
  d=$(printf '%s\n' "${to_data[@]}" | median)
  l=$(printf '%s\n' "${pauses[@]}" | median)
  printf 'return: ingest back after %d s off to "running" %.1f s, to the recording growing %.1f s (median of %d); the retry pause left at that moment %.1f s, the next connection by the schedule after %.1f s (medians; schedule 2, 2, 4, 8, 10 s; connection time-out 8 s); aim: within the pause plus 1 s\n' \
    "$outage" "$r" "$d" "$rounds" "$l" "$x"
  stop_pair
}

hang() {
  # The relay in front of the ingest: devsite listens on a free port and
  # hands out the relay's.
  local target
  target=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  rm -f "$work/impair.in" && mkfifo "$work/impair.in"
  "$impair" udp -listen 0 -target "$target" <"$work/impair.in" >"$work/impair.out" 2>&1 &
  pids+=("$!")
  exec 4>"$work/impair.in"
  for _ in $(seq 100); do
    grep -q listening "$work/impair.out" 2>/dev/null && break
    sleep 0.05
  done
  local port
  port=$(sed -n 's/^listening 127.0.0.1:\([0-9]*\)$/\1/p' "$work/impair.out")
  [ -n "$port" ] || { echo "impair did not start: $(cat "$work/impair.out")" >&2; exit 1; }
  # Each command is answered with one line.
  impair_say() {
    local before
    before=$(wc -l <"$work/impair.out")
    echo "$1" >&4
    for _ in $(seq 100); do
      [ "$(wc -l <"$work/impair.out")" -gt "$before" ] && break
      sleep 0.02
    done
    tail -1 "$work/impair.out" | grep -q '^ok' || { echo "impair answered $(tail -1 "$work/impair.out")" >&2; exit 1; }
  }

  start_pair -srt-port "$target" -srt-advertise-port "$port"
  local to_reconnecting=() to_running=() i
  go_live
  for i in $(seq "$rounds"); do
    sleep 3
    local t0 t1 s
    t0=$(now)
    impair_say "blackhole on"
    while :; do
      s=$(state)
      [ "$(jq -r .phase <<<"$s")" = reconnecting ] && break
      [ "$(echo "$(since "$t0") > 60" | bc -l)" = 1 ] && { echo "no reconnecting within 60 s: $s" >&2; exit 1; }
      sleep 0.05
    done
    to_reconnecting+=("$(since "$t0")")
    sleep 0.2
    local why
    why=$(awk -v a="$t0" '$1 > a && /srt connection stopped after/' "$work/run/stamped" | head -1 |
      sed 's/.*srt connection stopped after [^:]*: //')
    t1=$(now)
    impair_say "blackhole off"
    await '.phase == "running"' 60
    to_running+=("$(since "$t1")")
    printf 'hang round %d: "reconnecting" %.1f s after the path dropped everything (log: %s); "running" %.1f s after it was clear\n' \
      "$i" "${to_reconnecting[-1]}" "$why" "${to_running[-1]}"
  done
  go_idle
  exec 4>&-
  printf 'hang: the path to the ingest dropping everything to "reconnecting" %.1f s (median of %d); the former relay'"'"'s stall limit 10 s (from its last progress); aim: within 5 s; back to "running" %.1f s after the path cleared\n' \
    "$(printf '%s\n' "${to_reconnecting[@]}" | median)" "$rounds" "$(printf '%s\n' "${to_running[@]}" | median)"
  stop_pair
}

case $what in
  cost) cost ;;
  return) return_after_outage ;;
  hang) hang ;;
  all) cost && return_after_outage && hang ;;
  *) echo "usage: $0 [encoder] [devsite] [impair] [cost|return|hang|all] [rounds] [window-seconds]" >&2; exit 2 ;;
esac
