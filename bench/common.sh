# Sourced by the benchmark scripts: a scratch folder `work`, the processes
# they start (`pids`, ended in order at exit: an interrupt, then whatever is
# left after three seconds is terminated; `before_cleanup` runs first and
# does nothing unless a script defines its own), the clock, and the check
# for the tools a script needs.

work=$(mktemp -d)
pids=()
before_cleanup() { :; }
cleanup() {
  before_cleanup
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for _ in $(seq 30); do
    kill -0 "${pids[@]}" 2>/dev/null || break
    sleep 0.1
  done
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
since() { echo "$(now) - $1" | bc -l; }
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# Ends the script with the package to install when a tool is missing.
need_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is missing: apt-get install $tool" >&2; exit 1; }
  done
}
