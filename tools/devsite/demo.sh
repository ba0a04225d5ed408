#!/usr/bin/env bash
# Starts devsite and the encoder on this computer, ready to pair: prints the
# encoder's page, the site's address and the pairing code, and ends both on
# Ctrl-C. Usage: demo.sh BUILD_DIR [encoder options...]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/${1:-build}
shift || true
demo=$build/demo
rm -rf "$demo/config" "$demo/devsite.json"
mkdir -p "$demo/config" "$demo/recordings"

site_pid=""
encoder_pid=""
# Ends both. After Ctrl-C the demo's status is the encoder's (0 after an
# orderly end), so an interrupt is not reported as a failure; any other end
# keeps its own status.
finish() {
  local status=$1
  trap - EXIT INT TERM
  for pid in $encoder_pid $site_pid; do kill -INT "$pid" 2>/dev/null || true; done
  if [ -n "$encoder_pid" ]; then
    local encoder_status=0
    wait "$encoder_pid" 2>/dev/null || encoder_status=$?
    [ "$status" = interrupt ] && status=$encoder_status
  fi
  [ "$status" = interrupt ] && status=130
  if [ -n "$site_pid" ]; then wait "$site_pid" 2>/dev/null || true; fi
  exit "$status"
}
trap 'finish $?' EXIT
trap 'finish interrupt' INT TERM

# shellcheck disable=SC2086 # DEVSITE_ARGS is a list of options
"$build/devsite" -recordings "$demo/recordings" -ready-file "$demo/devsite.json" ${DEVSITE_ARGS:-} &
site_pid=$!
for _ in $(seq 100); do
  [ -s "$demo/devsite.json" ] && break
  kill -0 "$site_pid" 2>/dev/null || { echo "demo: devsite did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$demo/devsite.json" ] || { echo "demo: devsite did not start" >&2; exit 1; }

"$build/brenvola-encoder" -config-dir "$demo/config" "$@" &
encoder_pid=$!
for _ in $(seq 300); do
  [ -s "$demo/config/running" ] && break
  kill -0 "$encoder_pid" 2>/dev/null || { echo "demo: the encoder did not start" >&2; exit 1; }
  sleep 0.1
done

json() { sed -n "s/.*\"$1\":\"\\{0,1\\}\\([^\",}]*\\).*/\\1/p" "$demo/devsite.json"; }
cat <<MSG

  Encoder page:   $(cat "$demo/config/running" 2>/dev/null || echo "(see the encoder's log)")
  Site address:   $(json site)
  Pairing code:   $(json code)   (a new one is printed after each pairing; the site page shows it too)
  Recordings:     $demo/recordings

  Open the encoder page, type the site address and the code, choose the test
  picture and tone, check picture and sound, then Go Live. Ctrl-C ends both.

MSG
wait "$encoder_pid" "$site_pid"
