# The denoiser's engine on a 320 x 180 three-frame synthetic scene: frame 0 denoised on the CPU,
# its colour's PSNR against the clean reference before and after.
set -euo pipefail
tool="$BUILD/tools/gwscene/gwscene"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$tool" make "$work/scene" --size 320x180 --frames 3 --spp 4 --seed 1
"$tool" denoise "$work/scene_0000.qlimg" "$work/scene_denoised_0000.qlimg"
echo "noisy:    $("$tool" psnr "$work/scene_0000.qlimg" "$work/scene_0000_clean.qlimg")"
echo "denoised: $("$tool" psnr "$work/scene_denoised_0000.qlimg" "$work/scene_0000_clean.qlimg")"
