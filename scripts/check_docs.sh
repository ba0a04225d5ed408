#!/usr/bin/env bash
# Fails when ARCHITECTURE.md's table "Where each operation lives" names
# something that is not where it says.
#
#   scripts/check_docs.sh [ROOT]      (default: the folder above this script)
#
# ROOT holds ARCHITECTURE.md and src/. For each row of the table, every
# backticked name in the first column must appear, as a word, in one of the
# headers that the second column names (paths under src/). A file in
# parentheses, such as (`args.cpp`), names where the names before it in the
# same group (up to the previous ";" outside parentheses) may be looked up
# too: a bare name beside the row's headers, a path under src/. A name
# written `a::b` is looked up as `b`.
set -euo pipefail

root=${1:-"$(dirname "$0")/.."}
doc="$root/ARCHITECTURE.md"
src="$root/src"
heading='## Where each operation lives'
[ -f "$doc" ] || { echo "check_docs: $doc not found" >&2; exit 1; }
grep -qxF "$heading" "$doc" || { echo "check_docs: $doc has no \"$heading\"" >&2; exit 1; }

# One line per name, its fields apart by the unit separator (a tab would
# let empty fields vanish): line number, row number, the name, the row's
# headers (blank-separated), the files given for its group (blank-separated). One
# "header" line per row as well, so that a row without names still has its
# headers checked.
parse() {
  awk -v heading="$heading" '
    function flush(   i) {
      for (i = 1; i <= ngroup; i++) printf "name\037%d\037%d\037%s\037%s\037%s\n", NR, row, group[i], headers, files
      ngroup = 0
      files = ""
    }
    $0 == heading { inside = 1; next }
    inside && /^## / { exit }
    !inside || !/^\|/ { next }
    /^\|[-:| ]+\|[ \t]*$/ { next }  # the line under the column names
    {
      split($0, cell, "|")
      if (!seenHead) { seenHead = 1; next }  # the column names
      row++
      headers = ""
      rest = cell[3]
      while (match(rest, /`[^`]*`/)) {
        headers = headers (headers == "" ? "" : " ") substr(rest, RSTART + 1, RLENGTH - 2)
        rest = substr(rest, RSTART + RLENGTH)
      }
      printf "row\037%d\037%d\037\037%s\037\n", NR, row, headers
      first = cell[2]
      depth = 0; quoted = 0; token = ""; ngroup = 0; files = ""
      for (i = 1; i <= length(first); i++) {
        c = substr(first, i, 1)
        if (quoted) {
          if (c == "`") {
            quoted = 0
            if (token ~ /\.(cpp|h)$/) files = files (files == "" ? "" : " ") token
            else group[++ngroup] = token
          } else token = token c
          continue
        }
        if (c == "`") { quoted = 1; token = ""; continue }
        if (c == "(") depth++
        else if (c == ")" && depth > 0) depth--
        else if (c == ";" && depth == 0) flush()
      }
      flush()
    }
  ' "$doc"
}

missing=0
rows=0
while IFS=$'\037' read -r kind line row name headers files; do
  read -ra hs <<<"$headers"
  read -ra fs <<<"$files"
  if [ "$kind" = row ]; then
    rows=$((rows + 1))
    if [ ${#hs[@]} -eq 0 ]; then
      echo "ARCHITECTURE.md:$line (row $row): no header named in the second column"
      missing=$((missing + 1))
    fi
    for h in "${hs[@]}"; do
      if [ ! -f "$src/$h" ]; then
        echo "ARCHITECTURE.md:$line (row $row): header $h does not exist under src/"
        missing=$((missing + 1))
      fi
    done
    continue
  fi
  places=()
  for h in "${hs[@]}"; do places+=("$src/$h"); done
  for f in "${fs[@]}"; do
    if [[ $f == */* ]]; then
      places+=("$src/$f")
    else
      for h in "${hs[@]}"; do places+=("$src/$(dirname "$h")/$f"); done
    fi
  done
  word=${name##*::}
  found=0
  for p in "${places[@]}"; do
    if [ -f "$p" ] && grep -qwF -- "$word" "$p"; then
      found=1
      break
    fi
  done
  if [ "$found" -eq 0 ]; then
    where=""
    for p in "${places[@]}"; do where+="${where:+, }${p#"$src"/}"; done
    echo "ARCHITECTURE.md:$line (row $row): \`$name\` is in none of $where"
    missing=$((missing + 1))
  fi
done < <(parse)

if [ "$rows" -eq 0 ]; then
  echo "check_docs: the table under \"$heading\" has no rows" >&2
  exit 1
fi
if [ "$missing" -gt 0 ]; then
  echo "docs: $missing name(s) of \"${heading#\#\# }\" not where the table says"
  exit 1
fi
echo "docs: every name of \"${heading#\#\# }\" is where the table says ($rows rows)"
