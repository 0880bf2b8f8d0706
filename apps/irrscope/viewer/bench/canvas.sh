#!/usr/bin/env bash
# A 10^6-sample map in the window under Xvfb: the time from start to the first painted frame (the
# canvas showing samples, seen with import) beside -info -nodisplay on the same map, then
# canvaspaint's build and paint timings. canvas.sh BUILD [RUNS] (a Release build with the benchmarks)
set -euo pipefail
build=$(cd "$1" && pwd)
runs=${2:-3}
irrscope="$build/apps/irrscope/viewer/irrscope"
tool="$build/tools/qlcachetool/qlcachetool"
bench="$build/apps/irrscope/viewer/irrviewer_bench_canvaspaint"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$tool" make-map big.qlmap --samples 1000000 --seed 1 --camera >/dev/null
export LIBGL_ALWAYS_SOFTWARE=1 GDK_BACKEND=x11 IRRSCOPE_BENCH_MAP="$work/big.qlmap"
xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" bash -c '
  set -euo pipefail
  irrscope=$1 bench=$2 runs=$3
  now() { date +%s.%N; }
  for run in $(seq 1 "$runs"); do
    t0=$(now)
    "$irrscope" -load big.qlmap -info -nodisplay >/dev/null
    t1=$(now)
    "$irrscope" -load big.qlmap >/dev/null 2>&1 &
    pid=$!
    win=$(xdotool search --sync --onlyvisible --name "^Irradiance map viewer: big.qlmap$" | head -1)
    while :; do
      import -window "$win" shot.png 2>/dev/null || continue
      [ "$(convert shot.png -unique-colors -format %w info:)" -gt 3 ] && break
    done
    t2=$(now)
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    echo "run $run: -info -nodisplay $(echo "$t1 - $t0" | bc) s, start to first frame $(echo "$t2 - $t1" | bc) s"
  done
  for run in $(seq 1 "$runs"); do "$bench" 2>/dev/null; done
' canvas "$irrscope" "$bench" "$runs"
