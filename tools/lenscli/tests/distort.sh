#!/bin/sh
# End-to-end checks of lenscli correct, distort and map on images made by ImageMagick.
# Usage: distort.sh LENSCLI
set -u
cli=$1
. "$(dirname "$0")/checks.sh"

profile() { # FILE K1: one analysed entry at 24 mm
  cat >"$1" <<PROFILE
version 0.2
# Calibration photo #0 begin
calibrationPhotoFile=chart.jpg
focalLength=24.000
k0=1.0000000
k1=$2
k2=0.0000000
squeeze=1.0000000
lambda_x=0.0000000
lambda_y=0.0000000
flags=1
# Calibration photo #0 end
PROFILE
}
profile "$work/none.qllens" 0.0000000
profile "$work/barrel.qllens" -0.2000000

convert -size 64x48 gradient:red-blue -depth 8 "$work/in.png" || { echo "convert failed" >&2; exit 1; }
convert -size 1x1 xc:gray -depth 8 "$work/dot.png"

# With an empty model every resampling gives the image back, in 16 bits per channel.
for r in 0 1 2; do
  run correct "$work/in.png" "$work/same$r.png" --profile "$work/none.qllens" --focal 24 --resampling "$r"
  expect_status 0 "correct identity $r"
  [ "$(identify -format '%w %h %z' "$work/same$r.png")" = "64 48 16" ] || fail "correct identity $r: $(identify "$work/same$r.png")"
  # Nearest copies exactly; the others round by a unit of the 16-bit output at most.
  fuzz=0; [ "$r" = 0 ] || fuzz=0.01%
  diff=$(compare -fuzz "$fuzz" -metric AE "$work/in.png" "$work/same$r.png" null: 2>&1)
  [ "$diff" = 0 ] || fail "correct identity $r: $diff pixels differ"
done

# Barrel correction leaves black corners; distorting with --slow and EXR output works too.
run correct "$work/in.png" "$work/corrected.exr" --profile "$work/barrel.qllens" --focal 24
expect_status 0 "correct barrel"
exrheader "$work/corrected.exr" >"$work/header" 2>&1 || fail "correct barrel: no EXR"
grep -q '32-bit floating-point' "$work/header" || fail "correct barrel: not float: $(cat "$work/header")"
corner=$(oiiotool "$work/corrected.exr" --printinfo:stats=1 2>/dev/null | grep -c 'Min: 0.000000 0.000000 0.000000 0.000000')
[ "$corner" -ge 1 ] || fail "correct barrel: no black pixel"
run distort "$work/in.png" "$work/distorted.png" --profile "$work/barrel.qllens" --focal 24 --slow --resampling 0
expect_status 0 "distort"
[ "$(identify -format '%w %h' "$work/distorted.png")" = "64 48" ] || fail "distort size"

# The map, at full and a quarter of the size.
run map "$work/in.png" "$work/map.exr" --profile "$work/barrel.qllens" --focal 24
expect_status 0 "map"
exrheader "$work/map.exr" | grep -q 'dataWindow.*(0 0) - (63 47)' || fail "map size: $(exrheader "$work/map.exr")"
run map "$work/in.png" "$work/quarter.png" --profile "$work/barrel.qllens" --focal 24 --scale 4
expect_status 0 "map quarter"
[ "$(identify -format '%w %h' "$work/quarter.png")" = "16 12" ] || fail "map quarter size"

# Engine errors: text and code on stderr, exit 1.
run map "$work/dot.png" "$work/dot.exr" --profile "$work/none.qllens" --focal 24
expect_status 1 "map 1x1"
grep -q 'code 27' "$work/err" && grep -q '\[1,1\]' "$work/err" || fail "map 1x1: $(cat "$work/err")"
run correct "$work/missing.png" "$work/x.png" --profile "$work/none.qllens" --focal 24
expect_status 1 "correct missing image"
grep -q 'code' "$work/err" || fail "correct missing image: $(cat "$work/err")"
[ -e "$work/x.png" ] && fail "correct missing image wrote a file"
run correct "$work/in.png" "$work/x.png" --profile "$work/missing.qllens" --focal 24
expect_status 1 "correct missing profile"
grep -q 'code 101' "$work/err" || fail "correct missing profile: $(cat "$work/err")"

# Usage errors: exit 2. A malformed command line gets the usage text.
for args in "correct $work/in.png $work/x.png --profile $work/none.qllens" \
            "distort $work/in.png $work/x.png --profile $work/none.qllens --focal 24 --scale 4" \
            "map $work/in.png $work/x.png --profile $work/none.qllens --focal 24 --slow"; do
  # shellcheck disable=SC2086
  run $args
  expect_status 2 "$args"
  grep -q '^usage:' "$work/err" || fail "$args: no usage text: $(cat "$work/err")"
done

# A refused output, input or value is named instead, and nothing is written.
mkfifo "$work/pipe.png"
mkdir "$work/folder.png"
while IFS='|' read -r args message; do
  # shellcheck disable=SC2086
  run $args --profile "$work/none.qllens"
  expect_status 2 "$args"
  [ "$(cat "$work/err")" = "lenscli: $message" ] || fail "$args: $(cat "$work/err")"
  [ -e "$work/x.png" ] || [ -e "$work/x.jpg" ] || [ -e "$work/x.tif" ] && fail "$args wrote a file"
done <<CASES
distort $work/in.png $work/x.jpg --focal 24|distort writes a .exr (32-bit float) or .png (16-bit) file, not \`$work/x.jpg'
correct $work/in.png $work/x.tif --focal 24|correct writes a .exr (32-bit float) or .png (16-bit) file, not \`$work/x.tif'
distort $work/pipe.png $work/x.png --focal 24|distort reads an image file, and \`$work/pipe.png' is not a regular file
map $work/folder.png $work/x.png --focal 24|map reads an image file, and \`$work/folder.png' is not a regular file
distort $work/in.png $work/x.png --focal wide|--focal \`wide' is not a number
correct $work/in.png $work/x.png --focal 24 --resampling 3|--resampling \`3' is not 0, 1 or 2
map $work/in.png $work/x.png --focal 24 --scale 2|--scale \`2' is not 1 or 4
CASES

[ "$failures" -eq 0 ] || exit 1
echo "lenscli distort: all checks passed"
