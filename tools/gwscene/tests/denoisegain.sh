#!/bin/sh
# The 160 x 90 scene gains at least 5 dB of sRGB PSNR through the engine.
set -eu
tool="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" make "$work/scene" --size 160x90 --frames 1 --spp 4 --seed 3
"$tool" make "$work/again" --size 160x90 --frames 1 --spp 4 --seed 3
cmp "$work/scene_0000.qlimg" "$work/again_0000.qlimg"
"$tool" denoise "$work/scene_0000.qlimg" "$work/denoised.qlimg" --radius 10 >"$work/denoise.txt"
grep -q "engine time: " "$work/denoise.txt"
noisy=$("$tool" psnr "$work/scene_0000.qlimg" "$work/scene_0000_clean.qlimg" | sed 's/.*srgb \([0-9.]*\) dB/\1/')
denoised=$("$tool" psnr "$work/denoised.qlimg" "$work/scene_0000_clean.qlimg" | sed 's/.*srgb \([0-9.]*\) dB/\1/')
echo "sRGB PSNR noisy $noisy dB, denoised $denoised dB"
awk -v a="$noisy" -v b="$denoised" 'BEGIN { exit !(b >= a + 5) }'
