#!/usr/bin/env bash
# Fails when a source file includes a header of a layer above its own.
#
#   scripts/check_layers.sh [SRC_DIR]      (default: src next to this script)
#
# The layers, lowest first; a file may include headers of its own layer and
# of the layers below it. main.cpp sits on top of everything.
set -euo pipefail

layers=(util app media site engine web entry)
src=${1:-"$(dirname "$0")/../src"}

rank() {
  local i
  for i in "${!layers[@]}"; do
    if [ "${layers[$i]}" = "$1" ]; then
      echo "$i"
      return
    fi
  done
  echo -1
}

faults=0
while IFS= read -r -d '' file; do
  rel=${file#"$src"/}
  folder=${rel%%/*}
  if [ "$folder" = "$rel" ]; then
    own=${#layers[@]}  # a file at the top, such as main.cpp
  else
    own=$(rank "$folder")
    if [ "$own" -lt 0 ]; then
      echo "$rel: folder \"$folder\" is not a known layer"
      faults=$((faults + 1))
      continue
    fi
  fi
  while IFS= read -r line; do
    number=${line%%:*}
    [[ $line =~ \"([^\"]*)\" ]] || continue
    header=${BASH_REMATCH[1]}
    target=${header%%/*}
    [ "$target" = "$header" ] && continue  # a header beside the file
    theirs=$(rank "$target")
    [ "$theirs" -lt 0 ] && continue  # not one of ours
    if [ "$theirs" -gt "$own" ]; then
      echo "$rel:$number: includes \"$header\" of layer $target, above ${folder}"
      faults=$((faults + 1))
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)

if [ "$faults" -gt 0 ]; then
  echo "layers: $faults upward include(s); the order is ${layers[*]}"
  exit 1
fi
echo "layers: every include points down (${layers[*]})"
