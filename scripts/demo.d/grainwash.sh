# grainwash on a 320 x 180 three-frame synthetic scene: each frame denoised on the CPU with its
# neighbours, its colour's PSNR against the clean reference before and after.
set -euo pipefail
tool="$BUILD/tools/gwscene/gwscene"
grainwash="$BUILD/apps/grainwash/grainwash"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$tool" make "$work/demo" --size 320x180 --frames 3 --spp 4 --seed 1
"$grainwash" -inputFile="$work/demo_????.qlimg" -frameBlend=1 -display=0 -verboseLevel=1
for f in 0000 0001 0002; do
  echo "frame $f noisy:    $("$tool" psnr "$work/demo_$f.qlimg" "$work/demo_${f}_clean.qlimg")"
  echo "frame $f denoised: $("$tool" psnr "$work/demo_denoised_$f.qlimg" "$work/demo_${f}_clean.qlimg")"
done
