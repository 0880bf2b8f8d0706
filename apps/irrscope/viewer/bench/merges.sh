#!/usr/bin/env bash
# CPU seconds (user + system) of "irrscope -incremental -load T -load S -save OUT -nodisplay" at
# one thread on caches whose render ids or groups make a careless search walk the whole tree:
# min and median of three runs, with the load average before each row.
# merges.sh BUILD [IRRSCOPE [ROWS]]
#   BUILD: a Release build whose qlcachetool writes the caches (it knows --ids and --groups)
#   IRRSCOPE: the program to time (default BUILD's); another build's for a before and after
#   ROWS: a grep pattern for the row names to run (default all)
# The merged files of the last run of each row stay in $MERGES_OUT when that is set.
set -euo pipefail
build=$1
irrscope=${2:-$build/apps/irrscope/viewer/irrscope}
rows=${3:-.}
tool="$build/tools/qlcachetool/qlcachetool"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name kind samples target-layout source-layout
table="map-random-10k map 10000 random random
map-random-20k map 20000 random random
map-random-200k map 200000 random random
map-permutation-10k map 10000 permutation permutation
map-permutation-40k map 40000 permutation permutation
map-permutation-200k map 200000 permutation permutation
map-mixed64-40k map 40000 mixed:64 mixed:64
map-mixed64-200k map 200000 mixed:64 mixed:64
light-corner-20k light 20000 corner:7:20:64 only:7
light-corner-80k light 80000 corner:7:20:64 only:7
light-corner-200k light 200000 corner:7:20:64 only:7
light-corner1024-80k light 80000 corner:7:20:1024 only:7
light-mixed64-80k light 80000 mixed:64 mixed:64
light-mixed64-200k light 200000 mixed:64 mixed:64
light-pergroup-50k light 50000 permutation permutation
light-pergroup-200k light 200000 permutation permutation"

echo "row | min s | median s | load average"
echo "---|---|---|---"
while read -r name kind samples target source; do
  grep -q -- "$rows" <<<"$name" || continue
  if [ "$kind" = map ]; then
    make=(make-map) option=--ids ext=qlmap
  else
    make=(make-lightcache) option=--groups ext=qllmap
  fi
  "$tool" "${make[@]}" "$work/t.$ext" --samples "$samples" --seed 1 "$option" "$target"
  "$tool" "${make[@]}" "$work/s.$ext" --samples "$samples" --seed 2 "$option" "$source"
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  times=()
  for run in 1 2 3; do
    QUILON_NUM_THREADS=1 /usr/bin/time -f "%U %S" -o "$work/time" \
      "$irrscope" -incremental -load "$work/t.$ext" -load "$work/s.$ext" -save "$work/out.$ext" -nodisplay \
      >"$work/log"
    times+=("$(awk '{printf "%.2f", $1 + $2}' "$work/time")")
  done
  sorted=($(printf '%s\n' "${times[@]}" | sort -g))
  echo "$name | ${sorted[0]} | ${sorted[1]} | $load"
  if [ -n "${MERGES_OUT:-}" ]; then cp "$work/out.$ext" "$MERGES_OUT/$name.$ext"; fi
done <<<"$table"
