#!/bin/sh
# The real program on the system's OpenCL runtime (PoCL): one and two devices against the CPU and
# the emulated device, OpenEXR names, the fallback when nothing fits the memory limit or no device
# is found, and -abortOnOpenCLError.
set -eu
grainwash="$1"
gwscene="$2"
. "$(dirname "$0")/lib.sh"
# A against the CPU's B: PSNR above 60 dB and 99.9 % of the pixels within 2e-3 relative.
nearcpu() {
  db=$("$gwscene" psnr "$2" "$1" | awk '{print int($3)}')
  [ "$db" -gt 60 ] || fail "$3 against the CPU: $db dB"
  "$gwscene" close "$1" "$2" 2e-3 | awk '{ exit !($2 >= 0.999) }' ||
    fail "$3 against the CPU: $("$gwscene" close "$1" "$2" 2e-3)"
}
export POCL_CACHE_DIR="$work/cache"
mkdir "$POCL_CACHE_DIR"
unset QUILON_DENOISE_USE_CPU || true

d="$work/s"
mkdir "$d" "$d/cpu" "$d/one"
"$gwscene" make "$d/seq" --size 48x30 --frames 3 --spp 2 --seed 5 --format qlimg >/dev/null
rm "$d"/seq_*_clean.qlimg
gw -inputFile="$d/seq_0001.qlimg" -useGpu=0
mv "$d"/seq_0001_denoised.qlimg "$d/cpu/"
gw -inputFile="$d/seq_0001.qlimg" -useGpu=1
[ -e "$d/seq_0001_denoised_ocl.qlimg" ] || fail "_denoised_ocl name"
nearcpu "$d/seq_0001_denoised_ocl.qlimg" "$d/cpu/seq_0001_denoised.qlimg" "PoCL"
mv "$d/seq_0001_denoised_ocl.qlimg" "$d/one/"
# The emulated device: "_ocl" names too.
(
  export QUILON_DENOISE_USE_CPU=-1
  gw -inputFile="$d/seq_0001.qlimg" -useGpu=1
)
! grep -q "Falling back" "$work/out" || fail "the emulation fell back"
# The emulated kernel is the CPU filter's twin, so PoCL against it is PoCL against the CPU.
same "$d/seq_0001_denoised_ocl.qlimg" "$d/cpu/seq_0001_denoised.qlimg"
rm "$d/seq_0001_denoised_ocl.qlimg"

# Two devices take every region once and give the one-device image.
POCL_DEVICES="pthread pthread" gw -inputFile="$d/seq_0001.qlimg" -useGpu=2 -verboseLevel=4
grep -q "Using device 1" "$work/out" || fail "second device"
for i in $(seq 0 29); do
  [ "$(grep -c "Grainwash: region $i picked for device" "$work/out")" = 1 ] || fail "region $i"
done
same "$d/one/seq_0001_denoised_ocl.qlimg" "$d/seq_0001_denoised_ocl.qlimg"
rm "$d"/seq_0001_denoised_ocl.qlimg

# Blended frames, the element passes and the strong mode with autoRadius against the CPU and the
# emulation, on the middle frame of larger sequences (with -frameBlend=1 it blends all three):
# where PoCL's exp and pow differ from glibc's, a weight decision flips in single pixels, so the
# share needs frames of some thousand pixels. The strong mode's wide radius costs most on the CPU.
for run in "96x60 -frameBlend=1" "96x60 -elements=1" "64x40 -mode=strong -autoRadius=1"; do
  size=${run%% *}
  opt=${run#* }
  o="$work/opt$size"
  if [ ! -d "$o" ]; then
    mkdir "$o" "$o/cpu" "$o/pocl"
    "$gwscene" make "$o/seq" --size "$size" --frames 3 --spp 2 --seed 5 --format qlimg >/dev/null
    rm "$o"/seq_*_clean.qlimg
  fi
  # shellcheck disable=SC2086
  gw -inputFile="$o/seq_000?.qlimg" -frames=1 -useGpu=0 $opt
  mv "$o/seq_denoised_0001.qlimg" "$o/cpu/"
  # shellcheck disable=SC2086
  gw -inputFile="$o/seq_000?.qlimg" -frames=1 -useGpu=1 $opt
  ! grep -q "Falling back" "$work/out" || fail "$opt fell back"
  mv "$o/seq_denoised_ocl_0001.qlimg" "$o/pocl/"
  (
    export QUILON_DENOISE_USE_CPU=-1
    # shellcheck disable=SC2086
    gw -inputFile="$o/seq_000?.qlimg" -frames=1 -useGpu=1 $opt
  )
  ! grep -q "Falling back" "$work/out" || fail "$opt, the emulation fell back"
  nearcpu "$o/pocl/seq_denoised_ocl_0001.qlimg" "$o/cpu/seq_denoised_0001.qlimg" "$opt"
  same "$o/seq_denoised_ocl_0001.qlimg" "$o/cpu/seq_denoised_0001.qlimg"
  rm "$o"/cpu/* "$o"/pocl/* "$o/seq_denoised_ocl_0001.qlimg"
done

# A blended sequence, every frame, the first and the last with neighbours on one side only: in
# low noise the time fit can carry a last-bit difference of one weight across a pixel's whole
# clamp band, so blended passes take the C library's exp on the device too, and every pixel then
# lies within 1e-4 of the CPU's (the remap's pow is the runtime's).
q="$work/blend"
mkdir "$q" "$q/cpu" "$q/pocl"
"$gwscene" make "$q/seq" --size 96x60 --frames 5 --spp 16 --seed 5 --format qlimg >/dev/null
rm "$q"/seq_*_clean.qlimg
gw -inputFile="$q/seq_000?.qlimg" -useGpu=0 -frameBlend=1
mv "$q"/seq_denoised_000?.qlimg "$q/cpu/"
gw -inputFile="$q/seq_000?.qlimg" -useGpu=1 -frameBlend=1
! grep -q "Falling back" "$work/out" || fail "the blended sequence fell back"
mv "$q"/seq_denoised_ocl_000?.qlimg "$q/pocl/"
for f in 0 1 2 3 4; do
  nearcpu "$q/pocl/seq_denoised_ocl_000$f.qlimg" "$q/cpu/seq_denoised_000$f.qlimg" "blended frame $f"
  "$gwscene" close "$q/pocl/seq_denoised_ocl_000$f.qlimg" "$q/cpu/seq_denoised_000$f.qlimg" 1e-4 |
    awk '{ exit !($2 == 1) }' ||
    fail "blended frame $f against the CPU: $("$gwscene" close "$q/pocl/seq_denoised_ocl_000$f.qlimg" \
      "$q/cpu/seq_denoised_000$f.qlimg" 1e-4)"
done

# OpenEXR frames get the "_denoised_ocl" names of a sequence.
e="$work/exr"
mkdir "$e"
"$gwscene" make "$e/seq" --size 24x16 --frames 3 --spp 2 --seed 5 --format exr >/dev/null
rm "$e"/seq_*_clean.exr
gw -inputFile="$e/seq_000?.exr" -useGpu=1
for f in 0 1 2; do [ -e "$e/seq_denoised_ocl_000$f.exr" ] || fail "seq_denoised_ocl_000$f.exr"; done

# Nothing fits: this pass and the later ones on the CPU. A strip of the wide frame with its border
# of 5 rows above and below (radius 3) needs more than 1 MB.
b="$work/big"
mkdir "$b" "$b/cpu"
"$gwscene" make "$b/seq" --size 1200x30 --frames 2 --spp 2 --seed 9 --format qlimg >/dev/null
rm "$b"/seq_*_clean.qlimg
gw -inputFile="$b/seq_000?.qlimg" -useGpu=0 -radius=3
mv "$b"/seq_denoised_000?.qlimg "$b/cpu/"
gw -inputFile="$b/seq_000?.qlimg" -useGpu=1 -memLimit=0.001 -radius=3
for m in "Grainwash: Cannot fit any region in memory!" "Grainwash: Hardware acclerated denoising failed with error" \
         "Falling back to CPU denoising. The denoising might take longer than usual"; do
  grep -qF "$m" "$work/out" || fail "message: $m"
done
same "$b/cpu/seq_denoised_0000.qlimg" "$b/seq_denoised_ocl_0000.qlimg"
same "$b/cpu/seq_denoised_0001.qlimg" "$b/seq_denoised_0001.qlimg"
rm "$b"/seq_denoised*_000?.qlimg

# Aborting instead of the fallback: no frame is written, and the run ends with 4.
code=0
"$grainwash" -inputFile="$b/seq_000?.qlimg" -useGpu=1 -memLimit=0.001 -radius=3 -abortOnOpenCLError=1 -display=0 \
  >"$work/out" 2>&1 || code=$?
[ "$code" = 4 ] || fail "-abortOnOpenCLError=1: ended with $code, not 4"
grep -qF "OpenCL denoizing failed. Aborting CPU fallback, because of -abortOnOpenCLError=1" "$work/out" || fail "abort"
grep -qF "OpenCL initializiation failed. " "$work/out" || fail "later passes"
grep -q "not written" "$work/out" || fail "not written line"
! ls "$b" | grep -q denoised || fail "a frame was written"

# No device: the CPU and "_denoised" names.
mkdir "$work/novendors"
OCL_ICD_VENDORS="$work/novendors" gw -inputFile="$d/seq_0001.qlimg" -useGpu=1
grep -qF "Failed finding OpenCL devices for Grainwash: [QUtils::GPUStats::pickBestOpenCLDevices] No OpenCL devices found" \
  "$work/out" || fail "no device line"
same "$d/cpu/seq_0001_denoised.qlimg" "$d/seq_0001_denoised.qlimg"
echo "OpenCL program checks passed"
