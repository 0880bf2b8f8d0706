#!/bin/sh
# The real program on the system's OpenCL runtime (PoCL): one and two devices against the CPU,
# the fallback when nothing fits the memory limit or no device is found, and -abortOnOpenCLError.
set -eu
grainwash="$1"
gwscene="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; [ -e "$work/out" ] && cat "$work/out"; exit 1; }
gw() { "$grainwash" "$@" -display=0 >"$work/out" 2>&1 || fail "grainwash $* ended with $?"; }
same() { "$gwscene" psnr "$1" "$2" | grep -q 'linear 999.000 dB' || fail "$1 differs from $2"; }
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
db=$("$gwscene" psnr "$d/cpu/seq_0001_denoised.qlimg" "$d/seq_0001_denoised_ocl.qlimg" | awk '{print int($3)}')
[ "$db" -gt 60 ] || fail "PoCL against the CPU: $db dB"
mv "$d/seq_0001_denoised_ocl.qlimg" "$d/one/"

# Two devices take every region once and give the one-device image.
POCL_DEVICES="pthread pthread" gw -inputFile="$d/seq_0001.qlimg" -useGpu=2 -verboseLevel=4
grep -q "Using device 1" "$work/out" || fail "second device"
for i in $(seq 0 29); do
  [ "$(grep -c "Grainwash: region $i picked for device" "$work/out")" = 1 ] || fail "region $i"
done
same "$d/one/seq_0001_denoised_ocl.qlimg" "$d/seq_0001_denoised_ocl.qlimg"
rm "$d"/seq_0001_denoised_ocl.qlimg

# Blended frames, the element passes and the strong mode with autoRadius against the CPU.
for opt in "-frameBlend=1" "-elements=1" "-mode=strong -autoRadius=1"; do
  rm -f "$d"/seq_denoised*_000?.qlimg "$d"/cpu/seq_denoised_000?.qlimg
  # shellcheck disable=SC2086
  gw -inputFile="$d/seq_000?.qlimg" -useGpu=0 $opt
  mv "$d"/seq_denoised_000?.qlimg "$d/cpu/"
  # shellcheck disable=SC2086
  gw -inputFile="$d/seq_000?.qlimg" -useGpu=1 $opt
  ! grep -q "Falling back" "$work/out" || fail "$opt fell back"
  for f in 0 1 2; do
    db=$("$gwscene" psnr "$d/cpu/seq_denoised_000$f.qlimg" "$d/seq_denoised_ocl_000$f.qlimg" | awk '{print int($3)}')
    [ "$db" -gt 60 ] || fail "$opt frame $f against the CPU: $db dB"
  done
done

# Nothing fits: this pass and the later ones on the CPU.
b="$work/big"
mkdir "$b" "$b/cpu"
"$gwscene" make "$b/seq" --size 600x40 --frames 2 --spp 2 --seed 9 --format qlimg >/dev/null
rm "$b"/seq_*_clean.qlimg
gw -inputFile="$b/seq_000?.qlimg" -useGpu=0
mv "$b"/seq_denoised_000?.qlimg "$b/cpu/"
gw -inputFile="$b/seq_000?.qlimg" -useGpu=1 -memLimit=0.001
for m in "Grainwash: Cannot fit any region in memory!" "Grainwash: Hardware acclerated denoising failed with error" \
         "Falling back to CPU denoising. The denoising might take longer than usual"; do
  grep -qF "$m" "$work/out" || fail "message: $m"
done
same "$b/cpu/seq_denoised_0000.qlimg" "$b/seq_denoised_ocl_0000.qlimg"
same "$b/cpu/seq_denoised_0001.qlimg" "$b/seq_denoised_0001.qlimg"
rm "$b"/seq_denoised*_000?.qlimg

# Aborting instead of the fallback: no frame is written.
gw -inputFile="$b/seq_000?.qlimg" -useGpu=1 -memLimit=0.001 -abortOnOpenCLError=1
grep -qF "OpenCL denoizing failed. Aborting CPU fallback, because of -abortOnOpenCLError=1" "$work/out" || fail "abort"
grep -qF "OpenCL initializiation failed. " "$work/out" || fail "later passes"
grep -q "not written" "$work/out" || fail "not written line"
! ls "$b" | grep -q denoised || fail "a frame was written"

# No device: the CPU and "_denoised" names.
mkdir "$work/novendors"
OCL_ICD_VENDORS="$work/novendors" gw -inputFile="$d/seq_0001.qlimg" -useGpu=1
grep -qF "Failed finding OpenCL devices for Grainwash: " "$work/out" || fail "no device line"
same "$d/cpu/seq_0001_denoised.qlimg" "$d/seq_0001_denoised.qlimg"
echo "OpenCL program checks passed"
