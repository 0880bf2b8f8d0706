#!/bin/sh
# End-to-end checks of lenscli chart, lensfun-import and lensfun-export: the charts rendered by
# Ghostscript, a rendered chart analysed by the engine, the exported database read by xmllint.
# Usage: lensfiles.sh LENSCLI
set -u
cli=$1
. "$(dirname "$0")/checks.sh"
gs_run() { gs -q -dSAFER -dBATCH -dNOPAUSE "$@" >"$work/gs.log" 2>&1; }

# chart ASPECT COLUMNS ROWS: the chart is written, names its size and renders cleanly.
chart() {
  run chart --aspect "$1" "$work/c.ps"
  expect_status 0 "chart $1"
  grep -qx "chart: $2 x $3 cells into $work/c.ps" "$work/out" || fail "chart $1: $(cat "$work/out")"
  if ! gs_run -sDEVICE=pnggray -r20 -sOutputFile="$work/c.png" "$work/c.ps" || grep -q Error "$work/gs.log"; then
    fail "chart $1: Ghostscript: $(cat "$work/gs.log")"
  fi
  [ -s "$work/c.png" ] || fail "chart $1: nothing rendered"
  rm -f "$work/c.ps" "$work/c.png"
}
chart 1:1 34 34
chart 4:3 40 30
chart 3:2 36 24
chart "3:2 (35mm film)" 36 24
chart 5:3 40 24
chart 16:9 32 18
chart 1.85:1 30 16
chart 2.2:1 40 18
chart 2.35:1 28 12
chart 1:2 14 28
chart 5:1 30 6
chart 1.0:1 28 28
chart 4.0:3 32 24
chart 1:5 6 30

# refused ASPECT MESSAGE: nothing written.
refused() {
  run chart --aspect "$1" "$work/bad.ps"
  expect_status 1 "chart $1"
  grep -qx "lenscli: $2" "$work/err" || fail "chart $1: $(cat "$work/err")"
  [ ! -e "$work/bad.ps" ] || fail "chart $1: a file was written"
}
refused 0.05:1 "Invalid numerator value"
refused x:1 "Invalid numerator value"
refused nan:1 "Invalid numerator value"
refused 1:x "Invalid denumerator value"
refused 6:1 "The numerical value of aspect ratio must be between 0.2 and 5.0!"
refused 1.95:1 "No grid size fits this aspect ratio"
run chart --aspect 3:2 "$work/missing/c.ps"
expect_status 1 "chart into a missing folder"

# The drawing's box: the frame plus the caption (right of it when rotated, below it otherwise).
box() {
  "$cli" chart --aspect "$1" "$work/b.ps" >/dev/null
  gs_run -sDEVICE=bbox "$work/b.ps"
  sed -n 's/^%%HiResBoundingBox: //p' "$work/gs.log"
}
set -- $(box 3:2)
near "$1" 55.68420 1 && near "$2" 49 1 && near "$4" 769 1 && near "$3" 566 3 || fail "3:2 box: $*"
set -- $(box 1:1)
near "$1" 39 1 && near "$3" 565 1 && near "$4" 672 1 && near "$2" 129 3 || fail "1:1 box: $*"

# The 3:2 chart at 150 dpi, cut to its frame and turned to landscape, is a straight calibration photo.
"$cli" chart --aspect 3:2 "$work/c.ps" >/dev/null
gs_run -sDEVICE=pnggray -r150 -sOutputFile="$work/page.png" "$work/c.ps" || fail "render: $(cat "$work/gs.log")"
height=$(identify -format %h "$work/page.png")
crop=$(awk -v h="$height" 'BEGIN { s = 150 / 72; d = 18.94737; x0 = 55.68420; y0 = 49; xr = 26 * d + x0; yt = 38 * d + y0
  printf "%dx%d+%d+%d", (xr - x0) * s + 0.5, (yt - y0) * s + 0.5, x0 * s + 0.5, h - yt * s + 0.5 }')
convert "$work/page.png" -crop "$crop" +repage -rotate 90 "$work/photo.png" || fail "crop"
run analyze "$work/photo.png" --focal 35
expect_status 0 "analyze the rendered chart"
set -- $(sed -n 's/^measures=//p' "$work/out")
near "$1" 0 2 && near "$2" 0 0.5 && near "$3" 0 0.5 && near "$4" 0 0.5 || fail "rendered chart measures: $*"
k1=$(sed -n 's/^k1=//p' "$work/out")
k2=$(sed -n 's/^k2=//p' "$work/out")
near "$k1" 0 0.002 && near "$k2" 0 0.002 || fail "rendered chart bends: k1 $k1 k2 $k2"

# Export, checked by xmllint, and imported back.
cat >"$work/lens.qllens" <<'PROFILE'
version 0.2
# Calibration photo #0 begin
calibrationPhotoFile=wide.jpg
focalLength=18.000
k0=1.0000000
k1=-0.0500000
k2=0.0000000
squeeze=1.0000000
lambda_x=0.0000000
lambda_y=0.0000000
flags=1
# Calibration photo #0 end
# Calibration photo #1 begin
calibrationPhotoFile=tele.jpg
focalLength=55.000
k0=1.0000000
k1=0.0000000
k2=0.0000000
squeeze=1.0000000
lambda_x=0.0000000
lambda_y=0.0000000
flags=0
# Calibration photo #1 end
PROFILE
run lensfun-export "$work/lens.qllens" "$work/lens.xml" --maker "A&B <\"Co\">" --model "Zoom 'x'" \
  --focal-min 18 --focal-max 55 --crop 1.5
expect_status 0 "lensfun-export"
xmllint --noout "$work/lens.xml" 2>"$work/xmllint.log" || fail "xmllint: $(cat "$work/xmllint.log")"
grep -qx '		<mount>Generic</mount>' "$work/lens.xml" && grep -qx '		<aspect-ratio>3:2</aspect-ratio>' "$work/lens.xml" &&
  grep -q '^			<distortion focal="18.000" model="poly5" k2="[-0-9.e]*" k1="0.01[0-9]*"/>$' "$work/lens.xml" ||
  fail "export: $(cat "$work/lens.xml")"
grep -q '^lensfun-export: 18.000 mm as poly5, 0.0[0-9]* px RMS, ' "$work/out" && [ ! -s "$work/err" ] ||
  fail "export report: $(cat "$work/out" "$work/err")"
run lensfun-import "$work/lens.xml"
expect_status 0 "lensfun-import names"
[ "$(cat "$work/out")" = "A&B <\"Co\"> - Zoom 'x'" ] || fail "import names: $(cat "$work/out")"
run lensfun-import "$work/lens.xml" --lens "A&B <\"Co\"> - Zoom 'x'" --out "$work/back.qllens"
expect_status 0 "lensfun-import lens"
k1=$(sed -n 's/^k1=//p' "$work/back.qllens" | head -1)
near "$k1" -0.05 0.0005 && grep -qx 'focalLength=55.000' "$work/back.qllens" &&
  [ "$(grep -c '^flags=1$' "$work/back.qllens")" -eq 2 ] || fail "imported back: $(cat "$work/back.qllens")"
run lensfun-import "$work/lens.xml" --lens "A&B - Zoom"
expect_status 1 "lensfun-import of an unknown lens"

# A mount and a portrait aspect ratio as typed; a squeezed profile lensfun does not follow is told.
sed 's/^squeeze=1.0000000$/squeeze=1.0500000/' "$work/lens.qllens" >"$work/squeezed.qllens"
run lensfun-export "$work/squeezed.qllens" "$work/sq.xml" --maker A --model B --crop 1 --mount "Acme X" --aspect 2:3
expect_status 0 "lensfun-export of a squeezed profile"
grep -qx '		<mount>Acme X</mount>' "$work/sq.xml" && grep -qx '		<aspect-ratio>3:2</aspect-ratio>' "$work/sq.xml" ||
  fail "mount and aspect: $(cat "$work/sq.xml")"
grep -q "^lenscli: lensfun's .* model does not follow these calibrations:" "$work/err" &&
  grep -q '^18.000 mm: [0-9.]* px RMS' "$work/err" || fail "no report of the squeezed entry: $(cat "$work/err")"

# A lens of two sensors is listed, and imported, once per crop factor; without --crop it is refused
# with the crop factors; a crop factor without a distortion calibration is no sensor; a fisheye is
# refused by its projection, a "Rectilinear" lens is not; a calibration the profile does not follow
# closely is told on stderr.
cat >"$work/sensors.xml" <<'XML'
<lensdatabase version="1">
  <lens><maker>Acme</maker><model>Zoom</model><cropfactor>1</cropfactor><calibration>
    <distortion model="ptlens" focal="24" a="0.017" b="-0.049" c="0"/>
  </calibration></lens>
  <lens><maker>Acme</maker><model>Zoom</model><cropfactor>1.5</cropfactor><calibration>
    <tca model="poly3" focal="24" vr="1.0002" vb="0.9998"/>
  </calibration></lens>
  <lens><maker>Acme</maker><model>Zoom</model><cropfactor>1.611</cropfactor><calibration>
    <distortion model="ptlens" focal="24" a="0.0055" b="-0.0207" c="0"/>
  </calibration></lens>
  <lens><maker>Acme</maker><model>Fish</model><type>fisheye</type><cropfactor>1</cropfactor><calibration>
    <distortion model="poly3" focal="10" k1="-0.01"/>
  </calibration></lens>
  <lens><maker>Acme</maker><model>Wild</model><type>Rectilinear</type><cropfactor>1</cropfactor><calibration>
    <distortion model="ptlens" focal="14" a="0.05" b="-0.15" c="0.1"/>
  </calibration></lens>
  <lens><maker>Acme</maker><model>Solo</model><cropfactor>1</cropfactor><calibration>
    <distortion model="poly3" focal="50" k1="0.01"/>
  </calibration></lens>
  <lens><maker>Acme</maker><model>Solo</model><cropfactor>1.613</cropfactor><calibration>
    <vignetting model="pa" focal="50" aperture="2" distance="10" k1="-0.5" k2="0" k3="0"/>
  </calibration></lens>
</lensdatabase>
XML
run lensfun-import "$work/sensors.xml"
expect_status 0 "lensfun-import names of two sensors"
[ "$(cat "$work/out")" = "$(printf 'Acme - Zoom (crop 1)\nAcme - Zoom (crop 1.611)\nAcme - Fish\nAcme - Wild\nAcme - Solo')" ] ||
  fail "two sensors listed: $(cat "$work/out")"
run lensfun-import "$work/sensors.xml" --lens "Acme - Solo"
expect_status 0 "lensfun-import of a lens with one sensor and a crop factor without distortion"
grep -qx 'focalLength=50.000' "$work/out" || fail "one sensor: $(cat "$work/out" "$work/err")"
run lensfun-import "$work/sensors.xml" --lens "Acme - Solo" --crop 1.613
expect_status 1 "lensfun-import at a crop factor without distortion"
grep -q "no calibration at crop factor 1.613 (crop factors: 1)" "$work/err" || fail "crop 1.613: $(cat "$work/err")"
run lensfun-import "$work/sensors.xml" --lens "Acme - Zoom"
expect_status 1 "lensfun-import of two sensors without --crop"
grep -qx "lenscli: the lens \`Acme - Zoom' is calibrated at several crop factors (1, 1.611): choose one with --crop" \
  "$work/err" || fail "two sensors without --crop: $(cat "$work/err")"
run lensfun-import "$work/sensors.xml" --lens "Acme - Zoom" --crop 2
expect_status 1 "lensfun-import at a crop factor the lens lacks"
grep -q "no calibration at crop factor 2 (crop factors: 1, 1.611)" "$work/err" || fail "crop 2: $(cat "$work/err")"
k1_of() { sed -n 's/^k1=//p' "$work/out"; }
run lensfun-import "$work/sensors.xml" --lens "Acme - Zoom" --crop 1
expect_status 0 "lensfun-import --crop 1"
full=$(k1_of)
run lensfun-import "$work/sensors.xml" --lens "Acme - Zoom" --crop 1.611
expect_status 0 "lensfun-import --crop 1.611"
aps=$(k1_of)
run lensfun-import "$work/sensors.xml" --lens "Acme - Zoom (crop 1.611)"
expect_status 0 "lensfun-import by the listed name"
[ "$(k1_of)" = "$aps" ] && [ "$(grep -c '^focalLength=' "$work/out")" -eq 1 ] && [ "$full" != "$aps" ] ||
  fail "each sensor its own numbers: crop 1 k1 $full, crop 1.611 k1 $aps, by name $(k1_of)"
run lensfun-import "$work/sensors.xml" --lens "Acme - Fish" --out "$work/fish.qllens"
expect_status 1 "lensfun-import of a fisheye"
grep -q "^lenscli: The lens \"Acme - Fish\" has the projection \"fisheye\"" "$work/err" && [ ! -e "$work/fish.qllens" ] ||
  fail "fisheye: $(cat "$work/err")"
run lensfun-import "$work/sensors.xml" --lens "Acme - Wild"
expect_status 0 "lensfun-import of a lens the model does not follow"
grep -q "^lenscli: the profile does not follow lensfun's calibrations" "$work/err" &&
  grep -q '^14.000 mm: [0-9.]* px RMS, [0-9.]* px at most$' "$work/err" || fail "not followed: $(cat "$work/err")"
run lensfun-import "$work/sensors.xml" --lens "Acme - Zoom" --crop 1
[ ! -s "$work/err" ] || fail "a followed import warns: $(cat "$work/err")"
run lensfun-import "$work/sensors.xml" --lens "Acme - Zoom" --crop x
expect_status 2 "lensfun-import --crop x"

# Files without a lens to import: the message, exit 1. A file that does not parse says so, with the
# reader's reason and line; one that cannot be read says why.
printf '' >"$work/empty.xml"
head -c 300 /dev/urandom | tr -d '<>' >"$work/random.xml"
printf '<html><body>lens</body></html>\n' >"$work/other.xml"
printf '<lensdatabase>\n  <lens><maker>A</maker><model>B</model><calibration>\n    <distortion model="poly5" k1="0.01"/>\n' >"$work/cut.xml"
printf '<lensdatabase>\n  <lens>\n    <maker>A</maker><model>B</maker>\n  </lens>\n</lensdatabase>\n' >"$work/mismatched.xml"
for f in missing empty random other cut mismatched; do
  run lensfun-import "$work/$f.xml"
  expect_status 1 "lensfun-import of the $f file"
  case $f in
    missing) said="lenscli: This file could not be read: Could not open file $work/missing.xml for parsing. Error: (2|(2) No such file or directory)" ;;
    cut) said="lenscli: This file is not well-formed XML (line 3): Root tag (<lensdatabase>) never closed" ;;
    mismatched) said="lenscli: This file is not well-formed XML (line 3): Closing tag (</maker>) at byte 59 doesn't match last opening tag (<model>)" ;;
    *) said='lenscli: No lens with a distortion calibration was found in this file.' ;;
  esac
  grep -qxF "$said" "$work/err" || fail "$f file: $(cat "$work/err")"
  [ ! -s "$work/out" ] || fail "$f file lists: $(cat "$work/out")"
done

# Fields lensfun would refuse: the message, exit 1, nothing written.
refused_export() {
  message=$1
  shift
  run lensfun-export "$work/lens.qllens" "$work/refused.xml" "$@"
  expect_status 1 "lensfun-export $*"
  grep -q "^lenscli: $message" "$work/err" || fail "lensfun-export $*: $(cat "$work/err")"
  [ ! -e "$work/refused.xml" ] || fail "lensfun-export $*: a file was written"
}
refused_export "Lens maker is empty" --model B --crop 1
refused_export "Lens model is empty" --maker A --crop 1
refused_export "Focal min is not a positive number." --maker A --model B --crop 1 --focal-min abc
refused_export "Camera crop factor is not a positive number." --maker A --model B --crop x
refused_export "Photo aspect ratio is neither" --maker A --model B --crop 1 --aspect wide
for aspect in 1e-300 1e300 0.09 10.5 1:20 30:2; do
  refused_export "Photo aspect ratio is neither" --maker A --model B --crop 1 --aspect "$aspect"
done
refused_export "Lens maker is empty" --maker "  " --model B --crop 1

# Maker and model are written without the blanks around them; aspect ratios 0.1 and 10 are taken.
run lensfun-export "$work/lens.qllens" "$work/trim.xml" --maker "  Acme " --model " Zoom  " --crop 1 --aspect 0.1
expect_status 0 "lensfun-export with blanks around maker and model"
grep -qx '		<maker>Acme</maker>' "$work/trim.xml" && grep -qx '		<model>Zoom</model>' "$work/trim.xml" &&
  grep -qx '		<aspect-ratio>10</aspect-ratio>' "$work/trim.xml" || fail "trimmed: $(cat "$work/trim.xml")"
run lensfun-export "$work/lens.qllens" "$work/ten.xml" --maker A --model B --crop 1 --aspect 10:1
expect_status 0 "lensfun-export --aspect 10:1"

run lensfun-export "$work/lens.qllens" "$work/missing/lens.xml" --maker A --model B --crop 1
expect_status 1 "lensfun-export into a missing folder"
run lensfun-export "$work/lens.qllens" "$work/x.xml" --colour red
expect_status 2 "lensfun-export with an unknown option"

[ "$failures" -eq 0 ] || exit 1
echo "lensfiles: all checks passed"
