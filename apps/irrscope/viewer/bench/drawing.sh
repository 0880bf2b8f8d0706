#!/usr/bin/env bash
# Frames per second of a 10^6-sample map: the software rasterizer single-threaded and split over
# 2, 4 and 8 drawing workers, and the OpenGL rasterizer on llvmpipe with 1 thread and with as
# many threads as workers.
# drawing.sh BUILD [RUNS] (a Release build with the benchmarks)
set -euo pipefail
build=$1
runs=${2:-1}
bench="$build/apps/irrscope/viewer/irrviewer_bench_drawsamples"
tool="$build/tools/qlcachetool/qlcachetool"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" make-map "$work/big.qlmap" --samples 1000000 --seed 1 --camera
export IRRSCOPE_BENCH_MAP="$work/big.qlmap" LIBGL_ALWAYS_SOFTWARE=1
for run in $(seq 1 "$runs"); do
  echo "run $run"
  QUILON_NUM_THREADS=1 "$bench" --benchmark_filter='BM_Software/.*/0/' 2>/dev/null
  for w in 2 4 8; do
    QUILON_NUM_THREADS=$w "$bench" --benchmark_filter='BM_Software/.*/1/' 2>/dev/null
  done
  for t in 1 2 4 8; do
    echo "LP_NUM_THREADS=$t"
    LP_NUM_THREADS=$t "$bench" --benchmark_filter='BM_OpenGL' 2>/dev/null
  done
done
