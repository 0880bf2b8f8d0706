#!/usr/bin/env bash
# hyperfine timings of irrscope on a 10^6-sample map: start-up, -info against reading the file,
# -convert (with and without -rgb) against reading the file and against ptspeer.
# timings.sh BUILD (a Release build with the benchmarks)
set -euo pipefail
build=$1
irrscope="$build/apps/irrscope/viewer/irrscope"
tool="$build/tools/qlcachetool/qlcachetool"
peer="$build/apps/irrscope/viewer/irrviewer_bench_ptspeer"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$tool" make-map big.qlmap --samples 1000000 --seed 1 --camera
hyperfine --warmup 2 --runs 10 -N --export-markdown info.md \
  "$irrscope -nodisplay -nodisplay" \
  "$irrscope -load big.qlmap -info -nodisplay" \
  "cat big.qlmap"
hyperfine --warmup 2 --runs 10 --export-markdown convert.md \
  "$irrscope -convert big.qlmap out.pts" \
  "$peer big.qlmap peer.pts" \
  "$irrscope -convert big.qlmap out.pts -rgb" \
  "$peer big.qlmap peer.pts -rgb" \
  "cat big.qlmap > /dev/null"
cmp out.pts peer.pts
cat info.md convert.md
