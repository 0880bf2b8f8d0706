#!/usr/bin/env bash
# irrscope's console modes on caches that qlcachetool writes: standard output and exit code of
# each run against the golden files here (E2E_UPDATE=1 rewrites them), then the files written.
set -euo pipefail
irrscope=$1 tool=$2 golden=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
unset DISPLAY
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# check NAME RC ARGS...: stdout against NAME.out, the exit code against RC.
check() {
  local name=$1 want=$2 rc=0
  shift 2
  "$irrscope" "$@" >"$name.actual" 2>"$name.err" || rc=$?
  if [ "$rc" != "$want" ]; then
    fail "$name: exit code $rc, not $want ($*)"
    cat "$name.err" >&2
  fi
  if [ "${E2E_UPDATE:-0}" = 1 ]; then
    cp "$name.actual" "$golden/$name.out"
  elif ! cmp -s "$name.actual" "$golden/$name.out"; then
    fail "$name: output differs from $name.out ($*)"
    diff <(od -c "$golden/$name.out") <(od -c "$name.actual") | head -20 >&2 || true
  fi
}

"$tool" make-map a.qlmap --samples 100 --seed 1 --camera
"$tool" make-map b.qlmap --samples 60 --seed 2
"$tool" make-map old.qlmap --samples 10 --seed 3 --version 0xa0000
"$tool" make-map d.qlmap --samples 200 --seed 4
"$tool" make-map c.qlmap --samples 40 --seed 5 --version 0xc0000
"$tool" make-map d2.qlmap --samples 80 --seed 6
"$tool" make-lightcache x.qllmap --samples 30 --seed 7 --channels 2
"$tool" make-lightcache y.qllmap --samples 20 --seed 8 --channels 3
"$tool" make-lightcache lc80.dat --samples 12 --seed 9 --version 0x80000
"$tool" make-lightcache lca0.dat --samples 12 --seed 9 --channels 1
printf 'not a cache at all' >junk.qlmap

# Merging maps, information and saving.
check merge 0 -load a.qlmap -load b.qlmap -info -save out.qlmap -nodisplay
"$tool" dump-map out.qlmap | sed -n 1p | grep -qx 'map 160 samples, version 0xd0000' || fail "out.qlmap: not 160 samples"
check info_old 0 -load old.qlmap -info -nodisplay
check info_none 0 -info -nodisplay
check incremental 0 -incremental -load d.qlmap -load c.qlmap -load d2.qlmap -info -nodisplay
check incremental_late 0 -load d.qlmap -load c.qlmap -incremental -info -nodisplay

# Light caches: the first is taken as it is, the second merged; "-save" writes the light cache.
check lightcache 0 -load x.qllmap -load y.qllmap -save z.qllmap -nodisplay
# A load puts a cache in tree order, so the samples are compared as sets: x's positions with
# their counts (100 and up), y's with the running numbers 1 ... 20.
"$tool" dump-lightcache x.qllmap | tail -n +2 | awk '{ print $1, $2, $3, $5 }' >x.samples
"$tool" dump-lightcache y.qllmap | tail -n +2 | awk '{ print $1, $2, $3 }' >y.positions
"$tool" dump-lightcache z.qllmap >z.txt
sed -n 1p z.txt | grep -qx 'light cache 50 samples, 3 channels' || fail "z.qllmap: $(sed -n 1p z.txt)"
tail -n +2 z.txt | awk '$5 >= 100 { print $1, $2, $3, $5 }' | sort >z.x
tail -n +2 z.txt | awk '$5 < 100 { print $1, $2, $3 }' | sort >z.y
tail -n +2 z.txt | awk '$5 < 100 { print $5 }' | sort -n >z.ycounts
sort x.samples | cmp -s - z.x || fail "z.qllmap: x's samples or counts changed"
sort y.positions | cmp -s - z.y || fail "z.qllmap: y's samples are not all there"
seq 1 20 | cmp -s - z.ycounts || fail "z.qllmap: y's counts are not 1 ... 20"
check lightcache_incremental 0 -incremental -load x.qllmap -load y.qllmap -save zi.qllmap -nodisplay
"$tool" dump-lightcache zi.qllmap >zi.txt
n=$(sed -n 1p zi.txt | awk '{ print $3 }')
[ "$n" -ge 30 ] && [ "$n" -lt 50 ] || fail "zi.qllmap: $n samples"
# Folding sums the counts, so the total stays that of the plain merge.
total() { tail -n +2 "$1" | awk '{ t += $5 } END { print t }'; }
[ "$(total zi.txt)" = "$(total z.txt)" ] || fail "zi.qllmap: counts sum to $(total zi.txt), not $(total z.txt)"
check lightcache_other_names 0 -load lc80.dat -load lca0.dat -save merged.qllmap -nodisplay
# A map with bytes after its records fails the size check and is no light cache: it stays a map.
cat a.qlmap >tail.qlmap
printf 'xy' >>tail.qlmap
check tail_map 0 -load tail.qlmap -info -nodisplay
# A map that is only printed is read through instead of kept: the same text as a kept one.
"$tool" make-map v5.qlmap --samples 25 --seed 10 --version 0x50000
for m in a.qlmap old.qlmap v5.qlmap tail.qlmap; do
  "$irrscope" -load "$m" -info -nodisplay >read.txt || fail "$m: read through"
  "$irrscope" -load "$m" -info -save kept.qlmap -nodisplay | sed '$d' >kept.txt || fail "$m: kept"
  cmp -s read.txt kept.txt || fail "$m: the information differs when the samples are not kept"
done
head -c 5000 d.qlmap >cut.qlmap
check cut_info 2 -load cut.qlmap -info -nodisplay
check map_and_lightcache 0 -load x.qllmap -load a.qlmap -info -save both.qllmap -nodisplay
"$tool" dump-lightcache both.qllmap | sed -n 1p | grep -qx 'light cache 30 samples, 2 channels' ||
  fail "both.qllmap: not the light cache"

# Point lists.
check convert 0 -convert a.qlmap a.pts
check convert_rgb 0 -convert a.qlmap rgb.pts -rgb
check convert 0 -convert a.qlmap plain.pts -RGB
for pts in a.pts rgb.pts plain.pts; do
  [ "$(wc -l <"$pts")" = 100 ] || fail "$pts: $(wc -l <"$pts") lines"
  [ "$(grep -c $'\r$' "$pts")" = 100 ] || fail "$pts: lines without CRLF"
done
# sameList PTS MAP: the -rgb list holds the map's samples in order.
sameList() {
  "$tool" dump-map "$2" | tail -n +2 >"$2.txt"
  [ "$(wc -l <"$1")" = "$(wc -l <"$2.txt")" ] || return 1
  tr -d '\r' <"$1" | paste -d ' ' - "$2.txt" | awk '
    NF != 13 || $1 != "v" { bad = 1 }
    { for (k = 0; k < 3; ++k) { d = $(2 + k) - $(8 + k); if (d < 0) d = -d; if (d > 5e-5) bad = 1 }
      if ($5 != $11 || $6 != $12 || $7 != $13) bad = 1 }
    END { exit bad }'
}
sameList rgb.pts a.qlmap || fail "rgb.pts: positions or mantissas differ from the map"
tr -d '\r' <a.pts | awk 'NF != 4 { exit 1 }' || fail "a.pts: not positions only"
cmp -s a.pts plain.pts || fail "plain.pts: a fifth argument other than -rgb changes the list"
# A map with bytes after its records converts as it loads.
check convert 0 -convert tail.qlmap tail.pts
cmp -s a.pts tail.pts || fail "tail.pts: not the samples of the map"
# Older layouts convert as they load.
for m in old v5; do
  check convert 0 -convert $m.qlmap $m.pts -rgb
  sameList $m.pts $m.qlmap || fail "$m.pts: not the samples the map loads"
done
printf 'old list\r\n' >cut.pts
check cut_convert 3 -convert cut.qlmap cut.pts
[ "$(cat cut.pts)" = $'old list\r' ] || fail "cut.pts changed"
check convert_upper 3 -convert a.qlmap out.PTS
check convert_txt 3 -convert a.qlmap out.pts.txt
check convert_lightcache 3 -convert x.qllmap x.pts
check convert_lightcache_dat 3 -convert lca0.dat x.pts
check convert_missing 3 -convert a.qlmap
check convert_nofolder 3 -convert a.qlmap nofolder/out.pts
[ ! -e out.PTS ] && [ ! -e out.pts.txt ] && [ ! -e x.pts ] || fail "a failed conversion left a file"

# Usage and exit codes.
check usage 1 -help
check load_then_usage 1 -load a.qlmap -Help
check cases 0 -LOAD a.qlmap -Save cases.qlmap -NoDisplay -UP_AXIS Y
check up_axis 0 -up_axis y -nodisplay
check load_then_usage 1 -load a.qlmap -convert a.qlmap c.pts
check usage 1 -nodisplay -convert a.qlmap c.pts
check usage 1 -nodisplay -load
check usage 1 -nodisplay -save
check usage 1 -nodisplay -up_axis
check usage 1 -nodisplay -rgb
check baseline 0 -nodisplay -nodisplay
check lone_argument 0 -HELP

# Bad input.
check junk 2 -load junk.qlmap -nodisplay
check missing 2 -load missing.qlmap -nodisplay
# A map cut in its last record is refused for that reason, under any name, and the -save after
# it leaves the old file; the test tool names the cause too.
head -c 2758 v5.qlmap >v5cut.qlmap
cp v5cut.qlmap v5cut.dat
printf 'old map' >old.qlmap
check v5cut 2 -load v5cut.qlmap -save old.qlmap -nodisplay
check v5cut_dat 2 -load v5cut.dat -save old.qlmap -nodisplay
[ "$(cat old.qlmap)" = 'old map' ] || fail "old.qlmap changed"
if "$tool" dump-map v5cut.qlmap >/dev/null 2>tool.err; then fail "dump-map: v5cut.qlmap loads"; fi
grep -qx 'qlcachetool: v5cut.qlmap does not load: record 24 is cut at byte 2758' tool.err ||
  fail "dump-map: $(cat tool.err)"
if "$tool" dump-lightcache junk.qlmap >/dev/null 2>tool.err; then fail "dump-lightcache: junk.qlmap loads"; fi
grep -qx 'qlcachetool: junk.qlmap does not load: version 0x20746F6E is not a light cache version' tool.err ||
  fail "dump-lightcache: $(cat tool.err)"
check save_nothing 3 -nodisplay -save nothing.qlmap
[ ! -e nothing.qlmap ] || fail "a save of nothing wrote a file"
ln -s /dev/full full.pts
ln -s /dev/full full.qlmap
ln -s /dev/full full.qllmap
check full_pts 3 -convert a.qlmap full.pts
check full_map 3 -load a.qlmap -save full.qlmap -nodisplay
check full_lightcache 3 -load x.qllmap -save full.qllmap -nodisplay
# Beyond the file size limit the old target stays as it was.
printf 'old list\r\n' >limited.pts
rc=0
(trap '' XFSZ; ulimit -f 2; exec "$irrscope" -convert d.qlmap limited.pts) >limited.actual 2>/dev/null || rc=$?
[ "$rc" = 3 ] || fail "limited: exit code $rc"
grep -qx 'Error writing file "limited.pts"' limited.actual || fail "limited: $(cat limited.actual)"
[ "$(cat limited.pts)" = $'old list\r' ] || fail "limited.pts changed"
[ -z "$(find . -name '.*' -newer a.qlmap -type f)" ] || fail "a replacement file was left behind"

if [ "$failures" -gt 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "irrscope console: all cases passed"
