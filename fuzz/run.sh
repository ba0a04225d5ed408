#!/bin/sh
# Runs every fuzz target of a build folder, each for a bounded effort.
#
#   fuzz/run.sh BUILD_DIR SECONDS        explore: SECONDS per target
#   fuzz/run.sh --smoke BUILD_DIR RUNS   check: RUNS inputs per target
#
# Each target starts from its committed seeds in fuzz/corpus/<name>/, which
# are only read. Exploring keeps the inputs it finds in
# BUILD_DIR/fuzz-corpus/<name>/ for the next run, so each run goes further.
# Checking starts from the seeds alone with a fixed random seed and a fixed
# number of inputs, so its answer is the same on every machine and every run:
# it is the part of `make test`, and a new finding belongs to exploring.
# Findings go to BUILD_DIR/fuzz-findings/. Exits non-zero when any target
# reports a failed property, a sanitizer finding or a crash.
set -u
smoke=0
if [ "${1:-}" = "--smoke" ]; then
  smoke=1
  shift
fi
build=$1
effort=$2
here=$(cd "$(dirname "$0")" && pwd)
status=0
passed=0
failed=0
mkdir -p "$build/fuzz-findings"
if [ $smoke = 1 ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
fi
for seeds in "$here"/corpus/*/; do
  name=$(basename "$seeds")
  target="$build/fuzz/${name}_fuzz"
  if [ ! -x "$target" ]; then
    echo "fuzz: $target is missing" >&2
    status=1
    failed=$((failed + 1))
    continue
  fi
  if [ $smoke = 1 ]; then
    work="$scratch/$name"
    bound="-runs=$effort -seed=1"
    unit="runs"
  else
    work="$build/fuzz-corpus/$name"
    bound="-max_total_time=$effort"
    unit="s"
  fi
  mkdir -p "$work"
  log="$build/fuzz-findings/$name.log"
  # shellcheck disable=SC2086 # $bound is two options
  if "$target" $bound -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$build/fuzz-findings/$name-" \
      "$work" "$seeds" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
    if [ $smoke = 1 ]; then
      echo "fuzz: $name ok (${runs:-?} runs in ${secs:-?}s, seed 1)"
    else
      echo "fuzz: $name ok (${runs:-?} runs in ${effort}${unit})"
    fi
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
