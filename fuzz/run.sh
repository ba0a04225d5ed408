#!/bin/sh
# Runs every fuzz target of a build folder for a bounded time each.
#
#   fuzz/run.sh BUILD_DIR SECONDS
#
# Each target starts from its committed seeds in fuzz/corpus/<name>/, which
# are only read; inputs it finds go to BUILD_DIR/fuzz-corpus/<name>/ and are
# kept for the next run, findings to BUILD_DIR/fuzz-findings/. Exits non-zero
# when any target reports a failed property, a sanitizer finding or a crash.
set -u
build=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
status=0
passed=0
failed=0
mkdir -p "$build/fuzz-findings"
for seeds in "$here"/corpus/*/; do
  name=$(basename "$seeds")
  target="$build/fuzz/${name}_fuzz"
  if [ ! -x "$target" ]; then
    echo "fuzz: $target is missing" >&2
    status=1
    failed=$((failed + 1))
    continue
  fi
  work="$build/fuzz-corpus/$name"
  mkdir -p "$work"
  log="$build/fuzz-findings/$name.log"
  if "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$build/fuzz-findings/$name-" \
      "$work" "$seeds" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $name ok (${runs:-?} runs in ${seconds}s)"
    passed=$((passed + 1))
  else
    echo "fuzz: $name FAILED; see $log" >&2
    tail -n 30 "$log" >&2
    status=1
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
exit $status
