#!/bin/sh
# The 160 x 90 scene gains at least 5 dB of sRGB PSNR through the engine, from .qlimg and from OpenEXR.
set -eu
tool="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
srgb() { "$tool" psnr "$1" "$2" | sed 's/.*srgb \([0-9.]*\) dB/\1/'; }
"$tool" make "$work/scene" --size 160x90 --frames 1 --spp 4 --seed 3
"$tool" make "$work/again" --size 160x90 --frames 1 --spp 4 --seed 3
cmp "$work/scene_0000.qlimg" "$work/again_0000.qlimg"
"$tool" make "$work/scene" --size 160x90 --frames 1 --spp 4 --seed 3 --format exr
for ext in qlimg exr; do
  "$tool" denoise "$work/scene_0000.$ext" "$work/denoised.$ext" --radius 10 >"$work/denoise.txt"
  grep -q "engine time: " "$work/denoise.txt"
  noisy=$(srgb "$work/scene_0000.$ext" "$work/scene_0000_clean.$ext")
  denoised=$(srgb "$work/denoised.$ext" "$work/scene_0000_clean.$ext")
  echo "$ext: sRGB PSNR noisy $noisy dB, denoised $denoised dB"
  awk -v a="$noisy" -v b="$denoised" 'BEGIN { exit !(b >= a + 5) }'
done
# The OpenEXR scene holds the same full-float colour as the .qlimg one.
test "$("$tool" psnr "$work/scene_0000.exr" "$work/scene_0000_clean.qlimg")" = \
  "$("$tool" psnr "$work/scene_0000.qlimg" "$work/scene_0000_clean.qlimg")"
