#!/usr/bin/env bash
# Selection on a 10^6-sample map: the software read-back against a software frame, the OpenGL
# read-back and selection mode on llvmpipe (one thread).
# selection.sh BUILD [RUNS] (a Release build with the benchmarks)
set -euo pipefail
build=$1
runs=${2:-1}
bench="$build/apps/irrscope/viewer/irrviewer_bench_selection"
tool="$build/tools/qlcachetool/qlcachetool"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" make-map "$work/big.qlmap" --samples 1000000 --seed 1 >/dev/null
export IRRSCOPE_BENCH_MAP="$work/big.qlmap" LIBGL_ALWAYS_SOFTWARE=1 LP_NUM_THREADS=1
for run in $(seq 1 "$runs"); do
  echo "run $run"
  "$bench" 2>/dev/null
done
