#!/usr/bin/env bash
# Times lenscli batch against ImageMagick's barrel distortion on a batch of large JPEGs: k1 -0.08,
# k2 0, bilinear, uncompressed 8-bit TIFF out on both sides, at 1, 2 and the core count threads
# (`lenscli batch --threads N` against `convert -limit thread N` once per photo). Prints the core
# count, ImageMagick's OpenMP feature, hyperfine's min and median after a warm-up, the peak RSS
# (GNU time -v) and the ratios. A timed tool run, never a test.
#   apps/gridcal/bench/batch_vs_imagemagick.sh [LENSCLI]
# PHOTOS (16), SIZE (6000x4000) and RUNS (3) change the batch and the number of timed runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
photos=${PHOTOS:-16}
size=${SIZE:-6000x4000}
runs=${RUNS:-3}
[[ $size =~ ^([1-9][0-9]*)x([1-9][0-9]*)$ ]] || { echo "batch_vs_imagemagick: SIZE must be WIDTHxHEIGHT" >&2; exit 2; }
width=${BASH_REMATCH[1]}
height=${BASH_REMATCH[2]}
for tool in hyperfine convert identify; do
  command -v "$tool" >/dev/null || { echo "batch_vs_imagemagick: $tool is missing (scripts/deps installs it)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "batch_vs_imagemagick: GNU time is missing (scripts/deps installs it)" >&2; exit 1; }
cli=${1:-}
if [ -z "$cli" ]; then
  build="$root/build/release"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUTILS_BUILD_TESTS=OFF -DQUTILS_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target lenscli >/dev/null
  cli="$build/tools/lenscli/lenscli"
fi
# ImageMagick itself, not a wrapper script in front of it.
im=$(command -v convert)
for candidate in /usr/bin/convert-im6.q16 /usr/bin/convert; do
  if [ -x "$candidate" ]; then im=$candidate; break; fi
done
cores=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "cores: $cores"
echo "ImageMagick: $("$im" -version | sed -n '1s/^Version: //p')"
echo "ImageMagick features: $("$im" -version | sed -n 's/^Features: //p')"
echo "load: $(uptime | sed 's/.*load average/load average/')"
echo "batch: $photos JPEGs of $size, k1 -0.08 k2 0, bilinear, 8-bit uncompressed TIFF out, $runs runs after a warm-up"

"$im" -size "${width}x${height}" -seed 7 plasma:fractal -blur 0x1 -quality 90 "$work/photo0.jpg"
list=("$work/photo0.jpg")
for ((i = 1; i < photos; i++)); do
  cp "$work/photo0.jpg" "$work/photo$i.jpg"
  list+=("$work/photo$i.jpg")
done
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
barrel=$(awk -v w="$width" -v h="$height" 'BEGIN { half = (w < h ? w : h) / 2; r2 = (w / 2) ^ 2 + (h / 2) ^ 2;
  printf "0 %.12f 0 1 %s %s", -0.08 * half * half / r2, w / 2 + 0.5, h / 2 + 0.5 }')

cat >"$work/ours.sh" <<SCRIPT
#!/usr/bin/env bash
# N distort|correct
set -e
rm -rf "$work/out" && mkdir "$work/out"
direction=()
[ "\$2" = distort ] && direction=(--distort)
exec "$cli" batch --profile "$work/lens.qllens" --out "$work/out" --threads "\$1" "\${direction[@]}" --format tif --bits 8 ${list[*]} >/dev/null
SCRIPT
cat >"$work/theirs.sh" <<SCRIPT
#!/usr/bin/env bash
# N
set -e
rm -rf "$work/imout" && mkdir "$work/imout"
for f in ${list[*]}; do
  "$im" -limit thread "\$1" "\$f" -virtual-pixel black -filter point -interpolate bilinear -distort Barrel "$barrel" \
    -depth 8 -compress none "$work/imout/\$(basename "\$f" .jpg).tif"
done
SCRIPT
chmod +x "$work/ours.sh" "$work/theirs.sh"

# Peak resident set in MB of one run.
peak() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk '/Maximum resident set size/ { printf "%.0f", $NF / 1024 }'; }

counts=(1 2 "$cores")
printf '\n%-8s %-18s %10s %10s %9s\n' threads run "min s" "median s" "peak MB"
declare -A med mins
for n in $(printf '%s\n' "${counts[@]}" | sort -n -u); do
  hyperfine --style none --warmup 1 --runs "$runs" --export-csv "$work/h.csv" \
    -n distort "$work/ours.sh $n distort" -n correct "$work/ours.sh $n correct" \
    -n imagemagick "$work/theirs.sh $n" >/dev/null
  while IFS=, read -r name mean stddev median user system min max; do
    [ "$name" = command ] && continue
    med[$n,$name]=$median
    mins[$n,$name]=$min
    case $name in
      distort) rss=$(peak "$work/ours.sh" "$n" distort) ;;
      correct) rss=$(peak "$work/ours.sh" "$n" correct) ;;
      *) rss=$(peak "$work/theirs.sh" "$n") ;;
    esac
    printf '%-8s %-18s %10.2f %10.2f %9s\n' "$n" "$name" "$min" "$median" "$rss"
  done <"$work/h.csv"
done

printf '\n%-8s %22s %22s\n' threads "distort / ImageMagick" "correct / ImageMagick"
for n in $(printf '%s\n' "${counts[@]}" | sort -n -u); do
  awk -v n="$n" -v d="${med[$n,distort]}" -v c="${med[$n,correct]}" -v i="${med[$n,imagemagick]}" \
    -v dm="${mins[$n,distort]}" -v cm="${mins[$n,correct]}" -v im="${mins[$n,imagemagick]}" \
    'BEGIN { printf "%-8s %10.3f (min %.3f) %10.3f (min %.3f)\n", n, d / i, dm / im, c / i, cm / im }'
done
