#!/usr/bin/env bash
# Whole-process timings of lenscli on 24 Mpx JPEGs (made by ImageMagick): `lenscli batch` of one
# photo at 1 and 4 threads, `lenscli correct` of the same photo to a 16-bit PNG and to a float
# EXR, and the batch's peak resident set per worker (GNU time -v): one photo on one thread, four
# photos on four threads (the increment per further worker) and four photos on one thread (what
# later photos add). Given several lenscli programs (say a before and an after build) it runs them
# interleaved, RUNS times each (3), and prints the minimum and the median. A timed tool run, never
# a test.
#   apps/gridcal/bench/batch_process.sh LENSCLI [LENSCLI...]
set -euo pipefail
runs=${RUNS:-3}
[ $# -ge 1 ] || { echo "usage: batch_process.sh LENSCLI [LENSCLI...]" >&2; exit 2; }
for tool in convert; do
  command -v "$tool" >/dev/null || { echo "batch_process: $tool is missing (scripts/deps installs it)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "batch_process: GNU time is missing (scripts/deps installs it)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

convert -size 6000x4000 -seed 7 gradient:'#3060a0'-'#d0a040' -attenuate 0.4 +noise Gaussian -quality 90 "$work/photo0.jpg"
for i in 1 2 3; do cp "$work/photo0.jpg" "$work/photo$i.jpg"; done
cat >"$work/lens.qllens" <<PROFILE
version 0.2
# Calibration photo #0 begin
calibrationPhotoFile=photo0.jpg
focalLength=24.000
k0=1.0000000
k1=-0.0800000
k2=0.0000000
squeeze=1.0000000
lambda_x=0.0000000
lambda_y=0.0000000
flags=1
# Calibration photo #0 end
PROFILE

echo "cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)"
# name: the command line after the program
cases=("batch-1photo-1thread|batch --profile $work/lens.qllens --out $work/out --threads 1 $work/photo0.jpg"
       "batch-1photo-4threads|batch --profile $work/lens.qllens --out $work/out --threads 4 $work/photo0.jpg"
       "batch-4photos-4threads|batch --profile $work/lens.qllens --out $work/out --threads 4 $work/photo0.jpg $work/photo1.jpg $work/photo2.jpg $work/photo3.jpg"
       "batch-4photos-1thread|batch --profile $work/lens.qllens --out $work/out --threads 1 $work/photo0.jpg $work/photo1.jpg $work/photo2.jpg $work/photo3.jpg"
       "correct-png|correct $work/photo0.jpg $work/out/c.png --profile $work/lens.qllens --focal 24"
       "correct-exr|correct $work/photo0.jpg $work/out/c.exr --profile $work/lens.qllens --focal 24")

# One run: wall seconds and peak MB.
one() {
  rm -rf "$work/out" && mkdir "$work/out"
  # shellcheck disable=SC2086
  /usr/bin/time -f "%e %M" -o "$work/t" "$1" $2 >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  awk '{ printf "%s %.0f\n", $1, $2 / 1024 }' "$work/t"
}

printf '\n%-24s %-6s %8s %8s %8s\n' case prog "min s" "med s" "peak MB"
for c in "${cases[@]}"; do
  name=${c%%|*}
  args=${c#*|}
  declare -A times=() peaks=()
  for ((r = 0; r < runs; r++)); do
    for ((p = 1; p <= $#; p++)); do
      read -r t m < <(one "${!p}" "$args")
      times[$p]+="$t "
      peaks[$p]+="$m "
    done
  done
  for ((p = 1; p <= $#; p++)); do
    echo "${times[$p]}" | tr ' ' '\n' | sed '/^$/d' | sort -n >"$work/s"
    min=$(head -1 "$work/s")
    med=$(awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }' "$work/s")
    peak=$(echo "${peaks[$p]}" | tr ' ' '\n' | sed '/^$/d' | sort -n | tail -1)
    printf '%-24s %-6s %8s %8s %8s\n' "$name" "#$p" "$min" "$med" "$peak"
  done
  unset times peaks
done
echo
for ((p = 1; p <= $#; p++)); do echo "#$p: ${!p}"; done
