#!/usr/bin/env bash
# Runs a source check on small fixture trees, one case a line on standard
# input: tree | wanted exit status | text the output must hold.
#
#   tests/support/fixture_cases.sh CHECK FIXTURES <<'CASES' ... CASES
#
# Each case runs CHECK on FIXTURES/tree; a case whose exit status differs or
# whose output lacks the text is shown with the output. Fails when any does.
set -uo pipefail
check=$1
fixtures=$2

failed=0
while IFS='|' read -r tree want text; do
  out=$("$check" "$fixtures/$tree" 2>&1)
  got=$?
  if [ "$got" -ne "$want" ] || ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL $tree: exit $got (want $want), output:"
    echo "$out"
    failed=1
  fi
done
exit $failed
