#!/bin/sh
# End-to-end checks of lenscli detect and analyze on a grid drawn with ImageMagick.
# Usage: grid.sh LENSCLI
set -u
cli=$1
. "$(dirname "$0")/checks.sh"

# 9 x 7 intersections on a 40 px pitch, lines 3 px, a 19 px bud at the centre (320, 240).
draw=""
for i in -4 -3 -2 -1 0 1 2 3 4; do
  x=$((320 + 40 * i))
  draw="$draw rectangle $((x - 1)),119 $((x + 1)),361"
done
for j in -3 -2 -1 0 1 2 3; do
  y=$((240 + 40 * j))
  draw="$draw rectangle 159,$((y - 1)) 481,$((y + 1))"
done
draw="$draw rectangle 311,231 329,249"
convert -size 640x480 xc:white -fill black -draw "$draw" -type Grayscale "$work/grid.png" || fail "convert"

run detect "$work/grid.png"
expect_status 0 "detect"
[ "$(grep -c '^-\{0,1\}[0-9] -\{0,1\}[0-9] ' "$work/out")" -eq 63 ] || fail "detect: not 63 points: $(cat "$work/out")"
head -n 1 "$work/out" | grep -qx '0 0 320.000 240.000' || fail "detect: bud line $(head -n 1 "$work/out")"
grep -q '^-4 -3 160.000 120.000$' "$work/out" || fail "detect: top-left point missing"
grep -q '^measures=' "$work/out" || fail "detect: no measures"

run detect "$work/grid.png" --threshold abc
expect_status 2 "detect bad threshold"

run analyze "$work/grid.png" --focal 35 --out "$work/p.qllens" --show "$work/shown.png"
expect_status 0 "analyze"
grep -q '^measures=' "$work/out" || fail "analyze: no measures"
grep -q "shown: $work/grid.png\$" "$work/err" || fail "analyze: caption $(cat "$work/err")"
[ -s "$work/shown.png" ] || fail "analyze: no shown image"
run profile show "$work/p.qllens"
expect_status 0 "saved profile"
grep -q '35' "$work/out" || fail "saved profile lacks the focal length: $(cat "$work/out")"

convert -size 399x600 xc:white "$work/small.png"
run analyze "$work/small.png"
expect_status 1 "analyze small"
grep -q 'code 18' "$work/err" || fail "analyze small: $(cat "$work/err")"
grep -q '^measures=-1 -1 -1 -1$' "$work/out" || fail "analyze small: measures $(cat "$work/out")"

convert -size 640x480 xc:white "$work/blank.png"
run detect "$work/blank.png"
expect_status 1 "detect blank"
grep -q '<unnamed>::detectFeatures' "$work/err" || fail "detect blank: $(cat "$work/err")"

[ "$failures" -eq 0 ] || exit 1
echo "grid commands: all checks passed"
