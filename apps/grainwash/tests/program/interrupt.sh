#!/bin/sh
# SIGINT, SIGTERM and SIGHUP while the real program writes its output, on the system's OpenCL
# runtime (PoCL, whose compiler installs handlers of its own for these signals) and on the CPU: the
# signal ends the run, the hidden new file is gone and an older output keeps its bytes.
set -eu
grainwash="$1"
gwscene="$2"
. "$(dirname "$0")/lib.sh"
# The run's kernel cache when it has one.
export POCL_CACHE_DIR="${POCL_CACHE_DIR:-$work/cache}"
mkdir -p "$POCL_CACHE_DIR"
unset QUILON_DENOISE_USE_CPU || true

d="$work/s"
mkdir "$d"
# A frame whose output takes a while to compress and write; radius 0 denoises it at once.
"$gwscene" make "$d/shot" --size 800x500 --frames 1 --spp 1 --seed 3 --format qlimg >/dev/null
rm "$d"/shot_*_clean.qlimg

signum() { case "$1" in INT) echo 2 ;; HUP) echo 1 ;; TERM) echo 15 ;; esac; }

# interrupt SIGNAL GPU OUTPUT: runs until the signal came while the output was being written and
# found it unchanged (a signal that came after the save put the new one in place tries again).
interrupt() {
  sig=$1 gpu=$2 output=$3
  for attempt in 1 2 3 4 5; do
    printf 'older output' >"$output"
    # A background job of a script starts with SIGINT ignored: the program gets the defaults.
    env --default-signal=INT,TERM,HUP "$grainwash" -inputFile="$d/shot_0000.qlimg" -display=0 -radius=0 \
      -useGpu="$gpu" >"$work/out" 2>&1 &
    pid=$!
    seen=0
    # Polled by the shell's own glob and test, which start no process.
    while [ "$seen" = 0 ] && kill -0 "$pid" 2>/dev/null; do
      for f in "$d"/.*.tmp; do
        if [ -e "$f" ]; then
          kill -s "$sig" "$pid"
          seen=1
        fi
      done
    done
    code=0
    wait "$pid" || code=$?
    [ "$seen" = 1 ] || continue
    [ "$code" = $((128 + $(signum "$sig"))) ] || fail "SIG$sig, -useGpu=$gpu: ended with $code"
    left=$(ls -A "$d" | grep '\.tmp$' || true)
    [ -z "$left" ] || fail "SIG$sig, -useGpu=$gpu: $left left behind"
    [ "$(cat "$output")" = "older output" ] && return 0
  done
  fail "SIG$sig, -useGpu=$gpu: no signal came while the output was written"
}

for sig in INT TERM HUP; do
  interrupt "$sig" 1 "$d/shot_0000_denoised_ocl.qlimg"
done
grep -qF "Grainwash: Using device 0" "$work/out" || fail "no OpenCL device"
interrupt TERM 0 "$d/shot_0000_denoised.qlimg"
echo "interrupted saves checked"
