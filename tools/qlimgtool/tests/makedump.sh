#!/bin/sh
# Makes files of every channel type with qlimgtool and checks what its dump reports.
set -e
tool="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

for type in float color vector float2 int float4; do
  "$tool" make "$dir/$type.qlimg" --size 33x17 --channels 3 --type $type
  "$tool" dump "$dir/$type.qlimg" > "$dir/$type.txt"
  grep -q '^header: magic PMQL, 1, 3, index offset [1-9]' "$dir/$type.txt"
  grep -q 'id 256, size 40, p 33 17 1065353216 0 0 0 0 0' "$dir/$type.txt"
  test "$(grep -c '^  channel ' "$dir/$type.txt")" = 3
  test "$(grep -c '^  entry: ' "$dir/$type.txt")" = 5
  ! grep -q 'mismatch\|stopped' "$dir/$type.txt"
done

# Files written with different thread counts read back alike with any thread count.
"$tool" make "$dir/t1.qlimg" --size 45x31 --channels 5 --type color
"$tool" read "$dir/t1.qlimg" > "$dir/t1.txt"
grep -q '^size 45x31 1$' "$dir/t1.txt"
test "$(grep -c '^pixels .*checksum' "$dir/t1.txt")" = 5
for threads in 1 2 4 8; do
  "$tool" make "$dir/mt.qlimg" --size 45x31 --channels 5 --type color --threads $threads
  for readers in 1 3; do
    "$tool" read "$dir/mt.qlimg" --threads $readers > "$dir/mt.txt"
    cmp "$dir/t1.txt" "$dir/mt.txt"
  done
done
"$tool" make "$dir/mt1.qlimg" --size 45x31 --channels 5 --type color --threads 1
cmp "$dir/t1.qlimg" "$dir/mt1.qlimg"

# A cut file: the walk stops at the end and the missing index is reported.
head -c 200 "$dir/float.qlimg" > "$dir/cut.qlimg"
if "$tool" dump "$dir/cut.qlimg" > "$dir/cut.txt"; then exit 1; fi
grep -q '^stopped: record of size' "$dir/cut.txt"
grep -q 'index mismatch: no index record' "$dir/cut.txt"

# Bad arguments are refused.
if "$tool" make "$dir/x.qlimg" --size 0x5 --channels 1 --type float 2>/dev/null; then exit 1; fi
if "$tool" make "$dir/x.qlimg" --size 4x4 --channels 1 --type half 2>/dev/null; then exit 1; fi
if "$tool" dump "$dir/none.qlimg" 2>/dev/null; then exit 1; fi
if "$tool" read "$dir/cut.qlimg" --threads 3 > "$dir/cutread.txt"; then exit 1; fi
grep -q '^read: code ' "$dir/cutread.txt"
if "$tool" make "$dir/x.qlimg" --size 4x4 --channels 1 --type float --threads 0 2>/dev/null; then exit 1; fi
# An OpenEXR file of the public tool becomes a .qlimg file of its render elements.
if command -v oiiotool >/dev/null 2>&1; then
  oiiotool --create 9x7 6 --chnames R,G,B,A,N.X,N.Y -d float -o "$dir/in.exr"
  "$tool" fromexr "$dir/in.exr" "$dir/from.qlimg"
  "$tool" dump "$dir/from.qlimg" > "$dir/from.txt"
  test "$(grep -c '^  channel ' "$dir/from.txt")" = 3
  ! grep -q 'mismatch\|stopped' "$dir/from.txt"
fi
if "$tool" fromexr "$dir/none.exr" "$dir/x.qlimg" 2>/dev/null; then exit 1; fi

# Notes: empty, appended, rewritten in place; a missing file is not created.
"$tool" make "$dir/n.qlimg" --size 40x20 --channels 2 --type color
test -z "$("$tool" note "$dir/n.qlimg")"
"$tool" note "$dir/n.qlimg" --set "first" | grep -q '^size 40x20 '
test "$("$tool" note "$dir/n.qlimg")" = first
size=$(wc -c < "$dir/n.qlimg")
"$tool" note "$dir/n.qlimg" --set "second note" > /dev/null
test "$("$tool" note "$dir/n.qlimg")" = "second note"
test "$(wc -c < "$dir/n.qlimg")" = "$size"
if "$tool" note "$dir/absent.qlimg" --set x 2>/dev/null; then exit 1; fi
test ! -e "$dir/absent.qlimg"

# Previews made from the colour channel: 40x20 into 20x20 with keep aspect leaves the first row
# black, without it the image fills every row.
"$tool" preview "$dir/n.qlimg" 20 20 "$dir/p.ppm" --keep-aspect | grep -q '^image 40x20$'
test "$(head -c 13 "$dir/p.ppm")" = "$(printf 'P6\n20 20\n255\n')"
test "$(wc -c < "$dir/p.ppm")" = $((13 + 20 * 20 * 3))
test "$(tail -c +14 "$dir/p.ppm" | head -c 60 | od -An -v -tu1 | tr -s ' \n' '  ' | tr -d '0 ')" = ""
"$tool" preview "$dir/n.qlimg" 20 20 "$dir/q.ppm" > /dev/null
test -n "$(tail -c +14 "$dir/q.ppm" | head -c 60 | od -An -v -tu1 | tr -s ' \n' '  ' | tr -d '0 ')"
if "$tool" preview "$dir/n.qlimg" 0 20 "$dir/r.ppm" 2>/dev/null; then exit 1; fi
echo ok
