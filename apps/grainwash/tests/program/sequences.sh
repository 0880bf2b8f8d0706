#!/bin/sh
# The real program on gwscene sequences and on OpenEXR files made by oiiotool: output names,
# formats, and pixels equal to the engine run by gwscene on the same frames and neighbours.
set -eu
grainwash="$1"
gwscene="$2"
. "$(dirname "$0")/lib.sh"

for ext in qlimg exr; do
  d="$work/$ext"
  mkdir "$d"
  "$gwscene" make "$d/seq" --size 40x24 --frames 3 --spp 2 --seed 9 --format "$ext"
  rm "$d"/seq_*_clean."$ext"
  gw -inputFile="$d/seq_????.$ext" -frameBlend=1
  grep -qF "Denoising 3 file(s), blending 3 frame(s)." "$work/out" || fail "sequence line"
  [ "$(grep -c 'Denoising took: ' "$work/out")" = 3 ] || fail "three timings"
  for f in 0 1 2; do [ -e "$d/seq_denoised_000$f.$ext" ] || fail "seq_denoised_000$f.$ext missing"; done
  "$gwscene" denoise "$d/seq_0000.$ext" "$d/ref0.$ext" --neighbours "$d/seq_0001.$ext" >/dev/null
  "$gwscene" denoise "$d/seq_0001.$ext" "$d/ref1.$ext" --neighbours "$d/seq_0000.$ext,$d/seq_0002.$ext" >/dev/null
  "$gwscene" denoise "$d/seq_0002.$ext" "$d/ref2.$ext" --neighbours "$d/seq_0001.$ext" >/dev/null
  for f in 0 1 2; do same "$d/seq_denoised_000$f.$ext" "$d/ref$f.$ext"; done
  # Neighbours matter: frame 1 alone is another image.
  "$gwscene" denoise "$d/seq_0001.$ext" "$d/alone1.$ext" >/dev/null
  ! "$gwscene" psnr "$d/seq_denoised_0001.$ext" "$d/alone1.$ext" | grep -q 'linear 999.000 dB' || fail "no blending"

  # -frames picks one output and still reads both neighbours; -outputOffset renames.
  mkdir "$d/one"
  cp "$d"/seq_000?."$ext" "$d/one/"
  gw -inputFile="$d/one/seq_????.$ext" -frames=1 -outputOffset=10
  [ "$(ls "$d/one" | grep -c denoised)" = 1 ] || fail "-frames=1 wrote $(ls "$d/one")"
  same "$d/one/seq_denoised_0011.$ext" "$d/ref1.$ext"
done

# Formats follow the names: .qlimg in, .qlimg out; OpenEXR out holds half-float colour.
exrheader "$work/qlimg/seq_denoised_0000.qlimg" >/dev/null 2>&1 && fail "a .qlimg output read as OpenEXR"
for f in 0 1 2; do
  exrheader "$work/exr/seq_denoised_000$f.exr" >"$work/header" || fail "exrheader seq_denoised_000$f.exr"
  grep -q '16-bit floating-point' "$work/header" || fail "no half-float channels"
done

# OpenEXR files written by oiiotool with the render elements' channel names.
o="$work/oiio"
mkdir "$o"
channels=R,G,B,noiseLevel,worldNormals.X,worldNormals.Y,worldNormals.Z,diffuseFilter.R,diffuseFilter.G,diffuseFilter.B
for f in 0 1 2; do
  oiiotool "$work/exr/seq_000$f.exr" --ch "$channels" -d float -o "$o/shot_000$f.exr"
done
exrheader "$o/shot_0000.exr" | grep -q 'worldNormals.Y' || fail "oiiotool channels"
gw -inputFile="$o/shot_????.exr"
"$gwscene" denoise "$o/shot_0001.exr" "$o/ref1.exr" --neighbours "$o/shot_0000.exr,$o/shot_0002.exr" >/dev/null
same "$o/shot_denoised_0001.exr" "$o/ref1.exr"
for f in 0 2; do exrheader "$o/shot_denoised_000$f.exr" >/dev/null || fail "shot_denoised_000$f.exr"; done

# Without a noise level the run stops at the first frame (exit 4) unless -threshold is given.
for f in 0 1; do oiiotool "$work/exr/seq_000$f.exr" --ch R,G,B -o "$o/flat_000$f.exr"; done
code=0
"$grainwash" -inputFile="$o/flat_????.exr" -display=0 >"$work/out" 2>&1 || code=$?
[ "$code" = 4 ] || fail "without a noise level: ended with $code, not 4"
grep -qF "Input image does not contain a noise level render element" "$work/out" || fail "noise level message"
[ ! -e "$o/flat_denoised_0000.exr" ] || fail "output without a noise level"
gw -inputFile="$o/flat_????.exr" -threshold=0.01
[ -e "$o/flat_denoised_0000.exr" ] && [ -e "$o/flat_denoised_0001.exr" ] || fail "-threshold outputs"
# The pixel limit holds for render images as for the image library: the input is refused before
# its pixels are read (exit 4, nothing written), an image at the limit is denoised.
for ext in qlimg exr; do
  d="$work/$ext/limit"
  mkdir "$d"
  cp "$work/$ext/seq_0000.$ext" "$d/"
  code=0
  QUTILS_MAX_IMAGE_PIXELS=100 "$grainwash" -inputFile="$d/seq_0000.$ext" -display=0 >"$work/out" 2>&1 || code=$?
  [ "$code" = 4 ] || fail "$ext over the pixel limit: ended with $code, not 4"
  grep -qF "Image of 40 x 24 pixels is larger than the limit of 100 pixels per load (QUTILS_MAX_IMAGE_PIXELS; 0: no limit)" \
    "$work/out" || fail "$ext pixel limit message"
  [ "$(ls "$d")" = "seq_0000.$ext" ] || fail "$ext over the pixel limit left $(ls "$d")"
  export QUTILS_MAX_IMAGE_PIXELS=960
  gw -inputFile="$d/seq_0000.$ext"
  unset QUTILS_MAX_IMAGE_PIXELS
  [ "$(ls "$d" | grep -c denoised)" = 1 ] || fail "$ext at the pixel limit: no output"
done
echo "sequence checks passed"
