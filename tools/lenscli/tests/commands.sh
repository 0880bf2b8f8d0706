#!/bin/sh
# End-to-end checks of lenscli: profile copy and show, prepare, exif, exit codes.
# Usage: commands.sh LENSCLI DATA_DIR
set -u
cli=$1
data=$2
. "$(dirname "$0")/checks.sh"

# A hand-written profile copied, then shown: the same entries as the original.
run profile show "$data/hand.qllens"
expect_status 0 "show hand.qllens"
cmp -s "$work/out" "$data/hand.expected" || fail "show hand.qllens: $(diff "$data/hand.expected" "$work/out")"
run profile copy "$data/hand.qllens" "$work/copy.qllens"
expect_status 0 "copy"
run profile show "$work/copy.qllens"
expect_status 0 "show copy"
cmp -s "$work/out" "$data/hand.expected" || fail "show copy: $(diff "$data/hand.expected" "$work/out")"
head -n 1 "$work/copy.qllens" | grep -qx 'version 0.2' || fail "copy does not start with version 0.2"

# Engine errors: exit 1, the chain text and the code on stderr.
run profile show "$work/missing.qllens"
expect_status 1 "show missing"
grep -q "Cannot open lens file \`$work/missing.qllens'" "$work/err" || fail "show missing: $(cat "$work/err")"
grep -q "code 101" "$work/err" || fail "show missing: no code 101"
printf 'version 0.2\n# Calibration photo #0 begin\nk1=1e-3\n' >"$work/bad.qllens"
run profile copy "$work/bad.qllens" "$work/bad-copy.qllens"
expect_status 1 "copy bad"
grep -q "Bad format on line 2" "$work/err" && grep -q "code 103" "$work/err" || fail "copy bad: $(cat "$work/err")"
[ ! -e "$work/bad-copy.qllens" ] || fail "copy bad wrote a file"
printf 'version 0.2\n' >"$work/empty.qllens"
run profile copy "$work/empty.qllens" "$work/empty-copy.qllens"
expect_status 1 "copy empty"
grep -q "code 201" "$work/err" || fail "copy empty: $(cat "$work/err")"

# Usage errors: exit 2.
for args in "" "profile" "profile show" "profile show a b" "profile move a b" "prepare" "prepare a --flat" \
  "prepare a --sharp b" "unknown"; do
  # shellcheck disable=SC2086
  run $args
  expect_status 2 "usage '$args'"
done

# prepare: a uniform photo stays uniform; its thresholds follow from one grey level.
if command -v convert >/dev/null 2>&1; then
  convert -size 64x48 xc:'#808080' -depth 8 "$work/grey.png"
  run prepare "$work/grey.png" --flat "$work/flat.png"
  expect_status 0 "prepare grey"
  grep -qx 'percentile=128 otsu=0' "$work/out" || fail "prepare grey: $(cat "$work/out")"
  [ "$(convert "$work/flat.png" -format '%[fx:minima.r*255] %[fx:maxima.r*255] %w %h' info:)" = "128 128 64 48" ] ||
    fail "prepare grey: flattened image is not uniform 128"
  # Half dark, half light: Otsu splits at the dark level.
  convert -size 40x40 xc:'#282828' -size 40x40 xc:'#c8c8c8' +append -depth 8 "$work/halves.png"
  run prepare "$work/halves.png"
  expect_status 0 "prepare halves"
  grep -Eqx 'percentile=[0-9]+ otsu=[0-9]+' "$work/out" || fail "prepare halves: $(cat "$work/out")"
else
  echo "skipped: the prepare checks (convert, of ImageMagick, is missing)"
fi
run prepare "$work/missing.png"
expect_status 1 "prepare missing"

# exif: the queries' line, then one line per tag; a file without an end-of-image marker fails.
if command -v exiftool >/dev/null 2>&1 && command -v convert >/dev/null 2>&1; then
  convert -size 32x24 xc:gray "$work/cam.jpg"
  exiftool -q -overwrite_original -ExifByteOrder=MM -FocalLength=50 -FocalLengthIn35mmFormat=75 -FNumber=5.6 \
    "$work/cam.jpg"
  run exif "$work/cam.jpg"
  expect_status 0 "exif cam.jpg"
  head -n 1 "$work/out" | grep -qx 'flags=3 focal=50 focal35=75 equivalent=0 fnumber=5.6' ||
    fail "exif cam.jpg: $(head -n 1 "$work/out")"
  grep -Eqx '[0-9]+ 37386 50/1 \(50\.00000\)' "$work/out" || fail "exif cam.jpg: no FocalLength line"
  grep -Eqx '[0-9]+ 41989 75' "$work/out" || fail "exif cam.jpg: no 35 mm line"
  head -c 200 "$work/cam.jpg" >"$work/cut.jpg"
  run exif "$work/cut.jpg"
  expect_status 1 "exif cut.jpg"
else
  echo "skipped: the exif checks (exiftool or convert is missing)"
fi
run exif "$work/missing.jpg"
expect_status 1 "exif missing"
run exif
expect_status 2 "usage 'exif'"

[ "$failures" -eq 0 ] || exit 1
echo "lenscli: all checks passed"
