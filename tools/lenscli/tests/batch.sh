#!/bin/sh
# lenscli batch: output names and formats, failure rows, and the distort direction against
# ImageMagick's barrel distortion (k2 = 0, squeeze 1, no lambdas, bilinear).
# Usage: batch.sh LENSCLI
set -u
cli=$1
. "$(dirname "$0")/checks.sh"

profile() { # FILE K0 K1: one analysed entry at 24 mm
  cat >"$1" <<PROFILE
version 0.2
# Calibration photo #0 begin
calibrationPhotoFile=chart.jpg
focalLength=24.000
k0=$2
k1=$3
k2=0.0000000
squeeze=1.0000000
lambda_x=0.0000000
lambda_y=0.0000000
flags=1
# Calibration photo #0 end
PROFILE
}

convert -size 120x80 gradient:red-blue "$work/g.png" &&
  convert "$work/g.png" \( -size 120x80 pattern:checkerboard \) -compose multiply -composite \
    -depth 8 -type TrueColor "$work/in.png" || { echo "convert failed" >&2; exit 1; }
convert "$work/in.png" -quality 90 "$work/photo.jpg"
mkdir "$work/res"

# Names, formats and the failure rows.
profile "$work/p.qllens" 1.0000000 -0.0800000
run batch --profile "$work/p.qllens" --out "$work/res" --threads 2 "$work/photo.jpg" "$work/in.png"
expect_status 0 "batch of two"
[ -f "$work/res/photo_UnDistorted.jpg" ] && [ -f "$work/res/in_UnDistorted.png" ] || fail "same-format names"
[ "$(identify -format '%Q' "$work/res/photo_UnDistorted.jpg")" = 85 ] || fail "JPEG quality 85"
# correct and a batch of one photo at 16 bits write the same PNG bytes (the batch settings' level).
mkdir "$work/same"
run batch --profile "$work/p.qllens" --out "$work/same" --bits 16 "$work/in.png"
expect_status 0 "batch to a 16-bit PNG"
run correct "$work/in.png" "$work/corrected.png" --profile "$work/p.qllens" --focal 24
expect_status 0 "correct to PNG"
cmp -s "$work/corrected.png" "$work/same/in_UnDistorted.png" ||
  fail "correct and batch differ: $(wc -c <"$work/corrected.png") and $(wc -c <"$work/same/in_UnDistorted.png") bytes"
run batch --profile "$work/p.qllens" --out "$work/res" --format tif --bits 16 "$work/photo.jpg"
expect_status 0 "batch to TIFF"
[ "$(identify -format '%z' "$work/res/photo_UnDistorted.tif")" = 16 ] || fail "16-bit TIFF"
run batch --profile "$work/p.qllens" --out "$work/res" "$work/photo.jpg"
[ -f "$work/res/photo_UnDistorted_000.jpg" ] || fail "second run numbers the name"
printf 'garbage' >"$work/bad.png"
run batch --profile "$work/p.qllens" --out "$work/res" "$work/bad.png" "$work/in.png"
expect_status 1 "one bad photo"
grep -q "bad.png: " "$work/err" || fail "failure row names the photo: $(cat "$work/err")"
grep -q "2 of 2 images processed, 1 failed" "$work/out" || fail "summary: $(cat "$work/out")"
run batch --profile "$work/p.qllens" --out "$work/missing" "$work/in.png"
expect_status 1 "missing output folder"
grep -q "Unable to create folder" "$work/err" || fail "missing folder text: $(cat "$work/err")"
[ ! -d "$work/missing" ] || fail "the run creates no folder"
run batch --profile "$work/p.qllens" --out "$work/res" --threads 0 "$work/in.png"
expect_status 2 "thread count 0"
run batch --profile "$work/p.qllens" --out "$work/res" --format psd "$work/in.png"
expect_status 2 "PSD output"

# The distort direction against ImageMagick: B = k1 (h / R)^2, D = k0, centre w/2 + 0.5, h/2 + 0.5.
for k in "1.0000000 -0.0800000" "0.9500000 0.0600000"; do
  set -- $k
  profile "$work/im.qllens" "$1" "$2"
  rm -rf "$work/cmp" && mkdir "$work/cmp"
  run batch --profile "$work/im.qllens" --out "$work/cmp" --distort --format png --bits 8 "$work/in.png"
  expect_status 0 "distort k0 $1 k1 $2"
  coeffs=$(awk -v k0="$1" -v k1="$2" 'BEGIN { w = 120; h = 80; half = (w < h ? w : h) / 2; r2 = (w / 2) ^ 2 + (h / 2) ^ 2;
    printf "0 %.12f 0 %s %s %s", k1 * half * half / r2, k0, w / 2 + 0.5, h / 2 + 0.5 }')
  convert "$work/in.png" -virtual-pixel black -filter point -interpolate bilinear -distort Barrel "$coeffs" \
    -shave 2x2 -depth 8 "rgb:$work/im.raw"
  convert "$work/cmp/in_Distorted.png" -shave 2x2 -depth 8 "rgb:$work/ours.raw"
  worst=$(cmp -l "$work/im.raw" "$work/ours.raw" | awk 'function oct(s,  v, i) { v = 0; for (i = 1; i <= length(s); i++) v = v * 8 + substr(s, i, 1); return v }
    { d = oct($2) - oct($3); if (d < 0) d = -d; if (d > m) m = d } END { print m + 0 }')
  [ "$worst" -le 1 ] || fail "k0 $1 k1 $2: ImageMagick differs by $worst levels"
done

# The pop-up's map generation: into <folder>/Processed, a fresh name each time, no file on failure.
run distortionmap "$work/in.png" --profile "$work/p.qllens"
expect_status 0 "distortion map"
[ "$(cat "$work/out")" = "$work/Processed/in_DistortionMap.exr" ] || fail "map name: $(cat "$work/out")"
run distortionmap "$work/in.png" --profile "$work/p.qllens"
[ "$(cat "$work/out")" = "$work/Processed/in_DistortionMap_000.exr" ] || fail "second map name: $(cat "$work/out")"
exrheader "$work/Processed/in_DistortionMap.exr" | grep -q "compression (type compression): none" ||
  fail "the map is not uncompressed"
run distortionmap "$work/bad.png" --profile "$work/p.qllens"
expect_status 1 "unreadable photo"
grep -q "Unable to load the image" "$work/err" || fail "load failure text: $(cat "$work/err")"
[ ! -e "$work/Processed/bad_DistortionMap.exr" ] || fail "a failed map leaves its file"

# A run ended by SIGTERM, SIGINT or SIGHUP in the middle of saving a photo leaves neither its
# temporary file nor anything under the photo's name, keeps an older result as it was and ends
# with the signal. The run is stopped once its hidden temporary file shows, then signalled; a run
# that finished before it could be stopped is tried again. (Background jobs of sh ignore SIGINT:
# env gives it back its default.)
convert -size 2400x1600 gradient:red-blue -depth 8 "$work/big.png" || { echo "convert failed" >&2; exit 1; }
saving() { ls -A "$work/kill" | grep -q '^[.]'; }
for sig in TERM INT HUP; do
  case $sig in TERM) number=15 ;; INT) number=2 ;; HUP) number=1 ;; esac
  rm -rf "$work/kill" && mkdir "$work/kill"
  printf 'old' >"$work/kill/big_UnDistorted.png"
  caught=0
  for attempt in 1 2 3; do
    env --default-signal=INT "$cli" batch --profile "$work/p.qllens" --out "$work/kill" --format png --bits 16 \
      "$work/big.png" >/dev/null 2>&1 &
    pid=$!
    while kill -0 "$pid" 2>/dev/null && ! saving; do sleep 0.01; done
    kill -STOP "$pid" 2>/dev/null
    if saving; then
      caught=1
      kill -"$sig" "$pid"
      kill -CONT "$pid"
    fi
    wait "$pid"
    code=$?
    [ "$caught" = 1 ] && break
    rm -f "$work/kill/big_UnDistorted_000.png"
  done
  [ "$caught" = 1 ] || { fail "SIG$sig: the save was never caught under way"; continue; }
  [ "$code" -eq $((128 + number)) ] || fail "SIG$sig: exit $code, expected $((128 + number))"
  [ "$(ls -A "$work/kill")" = big_UnDistorted.png ] || fail "SIG$sig left: $(ls -A "$work/kill")"
  [ "$(cat "$work/kill/big_UnDistorted.png")" = old ] || fail "SIG$sig changed the older result"
done

[ "$failures" -eq 0 ] || exit 1
echo "lenscli batch: all checks passed"
