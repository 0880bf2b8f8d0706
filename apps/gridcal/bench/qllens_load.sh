#!/usr/bin/env bash
# Times the .qllens load on profiles of 10 000, 80 000 and 200 000 entries (ENTRIES overrides the
# list): `lenscli point`, which loads the profile, picks the parameters of one focal length and
# maps one point. Each given lenscli runs RUNS (3) times per size, interleaved; prints the min and
# median wall time. A timed tool run, never a test.
#   apps/gridcal/bench/qllens_load.sh [LENSCLI...]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
runs=${RUNS:-3}
sizes=${ENTRIES:-10000 80000 200000}
clis=("$@")
if [ ${#clis[@]} -eq 0 ]; then
  build="$root/build/release"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "$(nproc)" --target lenscli >/dev/null
  clis=("$build/tools/lenscli/lenscli")
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "load: $(cut -d" " -f1-3 /proc/loadavg)"

profile() {  # entries file
  awk -v n="$1" 'BEGIN {
    print "version 0.2"
    for (i = 0; i < n; i++) {
      printf "# Calibration photo #%d begin\ncalibrationPhotoFile=/photos/lens/IMG_%06d.jpg\n", i, i
      printf "focalLength=%.3f\nk0=1.0012345\nk1=-0.0%06d\nk2=0.0012345\n", 10 + (i % 9000) * 0.01, i
      printf "squeeze=1.0000000\nlambda_x=0.0000000\nlambda_y=0.0000000\nflags=1\n"
      printf "# Calibration photo #%d end\n\n", i
    }
  }' >"$2"
}

seconds() {  # lenscli file
  local start end
  start=$(date +%s.%N)
  "$1" point --profile "$2" --focal 35.5 --size 6000 4000 --to-corrected 100 100 >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}

for n in $sizes; do
  file="$work/p$n.qllens"
  profile "$n" "$file"
  declare -A times=()
  for ((r = 0; r < runs; r++)); do
    for i in "${!clis[@]}"; do times[$i]+="$(seconds "${clis[$i]}" "$file") "; done
  done
  for i in "${!clis[@]}"; do
    printf '%7d entries  %s: ' "$n" "${clis[$i]}"
    tr ' ' '\n' <<<"${times[$i]}" | sed '/^$/d' | sort -g |
      awk '{ v[NR] = $1 } END { printf "min %.3f s, median %.3f s\n", v[1], v[int((NR + 1) / 2)] }'
  done
  unset times
done
