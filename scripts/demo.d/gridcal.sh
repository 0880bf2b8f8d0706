# gridcal's lens calibration road through lenscli, without a display: the printed chart is
# rendered into a calibration photo, bent by a known lens, fitted into a profile, straightened with
# it and checked, its distortion map is written, and the profile is exported as a lensfun database.
set -euo pipefail
cli="$BUILD/tools/lenscli/lenscli"
out="$ROOT/build/demo/gridcal"
rm -rf "$out"
mkdir -p "$out"
HOME=$(mktemp -d)
export HOME
trap 'rm -rf "$HOME"' EXIT

# The chart: lenscli writes the 3:2 target as PostScript, Ghostscript renders it at 200 dpi, the
# render is cut to the chart's frame (x0, y0)-(XR, YT) in points, turned to landscape and given a
# white border: a 3000 x 2000 photo of the printed target.
"$cli" chart --aspect 3:2 "$out/chart.ps" >/dev/null
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pnggray -r200 -sOutputFile="$out/page.png" "$out/chart.ps"
height=$(identify -format %h "$out/page.png")
crop=$(awk -v h="$height" 'BEGIN { s = 200 / 72; d = 18.94737; x0 = 55.68420; y0 = 49; xr = 26 * d + x0; yt = 38 * d + y0
  printf "%dx%d+%d+%d", (xr - x0) * s + 0.5, (yt - y0) * s + 0.5, x0 * s + 0.5, h - yt * s + 0.5 }')
convert "$out/page.png" -crop "$crop" +repage -rotate 90 -background white -gravity center -extent 3000x2000 \
  -type Grayscale "$out/chart.png"
echo "chart: chart.ps (3:2, 36 x 24 cells) rendered by Ghostscript into chart.png"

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

mkdir -p "$out/out"
"$cli" batch --profile "$out/demo.qllens" --out "$out/out" --threads 2 "$out/photo.jpg" >/dev/null
[ -f "$out/out/photo_UnDistorted.jpg" ] || { echo "gridcal demo: the batch wrote no photo_UnDistorted.jpg" >&2; exit 1; }
echo "batch: photo.jpg corrected with demo.qllens into out/photo_UnDistorted.jpg"

rm -rf "$out/Processed"
map=$("$cli" distortionmap "$out/photo.jpg" --profile "$out/demo.qllens")
exrheader "$map" | grep -q "R, 32-bit floating-point" || { echo "gridcal demo: $map is no float map" >&2; exit 1; }
echo "distortionmap: photo.jpg's distortion map from demo.qllens written as Processed/$(basename "$map") (exrheader: RGBA, 32-bit float)"

"$cli" lensfun-export "$out/demo.qllens" "$out/demo.xml" --maker "Demo" --model "Bent 35mm" --focal-min 35 \
  --focal-max 35 --crop 1 >/dev/null
xmllint --noout "$out/demo.xml"
echo "lensfun-export: demo.qllens written as the lensfun database demo.xml (xmllint accepts it)"

# The program itself, last: gridcal opens demo.qllens under a private X server (xvfb-run) with a
# window manager; its main window is kept as frame.png and Ctrl+Q ends it.
xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" env E2E_USE_DISPLAY=1 \
  sh "$ROOT/apps/gridcal/tests/e2e/frame.sh" "$BUILD/apps/gridcal/gridcal" --demo "$out" "$out/demo.qllens" >/dev/null
echo "gridcal: the program opened demo.qllens in its main window (screenshot frame.png) and Ctrl+Q closed it"
