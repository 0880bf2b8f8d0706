# gridcal's lens calibration road through lenscli, without a display: a calibration photo is
# drawn, bent by a known lens, fitted into a profile, straightened with it and checked.
set -euo pipefail
cli="$BUILD/tools/lenscli/lenscli"
out="$ROOT/build/demo/gridcal"
rm -rf "$out"
mkdir -p "$out"
HOME=$(mktemp -d)
export HOME
trap 'rm -rf "$HOME"' EXIT

# The chart: 36 x 24 cells of 65 px, lines 4 px, the central bud half a cell wide, 3000 x 2000.
draw=""
for i in $(seq -18 18); do
  x=$((1500 + 65 * i))
  draw="$draw rectangle $((x - 2)),218 $((x + 1)),1781"
done
for j in $(seq -12 12); do
  y=$((1000 + 65 * j))
  draw="$draw rectangle 328,$((y - 2)) 2671,$((y + 1))"
done
draw="$draw rectangle 1484,984 1515,1015"
convert -size 3000x2000 xc:white -fill black -draw "$draw" -type Grayscale "$out/chart.png"

# The lens that bends it: k1 -0.05 at 35 mm.
cat >"$out/lens.qllens" <<PROFILE
version 0.2
# Calibration photo #0 begin
calibrationPhotoFile=chart.png
focalLength=35.000
k0=1.0000000
k1=-0.0500000
k2=0.0000000
squeeze=1.0000000
lambda_x=0.0000000
lambda_y=0.0000000
flags=1
# Calibration photo #0 end
PROFILE
"$cli" distort "$out/chart.png" "$out/bent.png" --profile "$out/lens.qllens" --focal 35 >/dev/null
convert "$out/bent.png" -depth 8 -quality 95 "$out/photo.jpg"
exiftool -q -overwrite_original -FocalLengthIn35mmFormat=35 "$out/photo.jpg"
echo "photo: chart.png bent by lens.qllens (k1 -0.05) into photo.jpg, tagged 35 mm"

focal=$("$cli" exif "$out/photo.jpg" | sed -n '1s/.* focal35=\([0-9.]*\).*/\1/p')
[ "$focal" = 35 ] || { echo "gridcal demo: the photo's focal length reads '$focal'" >&2; exit 1; }
"$cli" analyze "$out/photo.jpg" --focal "$focal" --out "$out/demo.qllens" >"$out/analyze.txt" 2>/dev/null
k1=$(sed -n 's/^k1=//p' "$out/analyze.txt")
echo "analyze: photo.jpg fitted into demo.qllens at $focal mm (k1 $k1)"

"$cli" correct "$out/photo.jpg" "$out/corrected.png" --profile "$out/demo.qllens" --focal "$focal" >/dev/null
"$cli" analyze "$out/corrected.png" --focal "$focal" >"$out/check.txt" 2>/dev/null
k1=$(sed -n 's/^k1=//p' "$out/check.txt")
awk -v k="$k1" 'BEGIN { exit !(k < 0.01 && k > -0.01) }' || {
  echo "gridcal demo: the corrected photo still bends (k1 $k1)" >&2
  exit 1
}
echo "correct: photo.jpg straightened with demo.qllens into corrected.png (k1 $k1 when analysed again)"
