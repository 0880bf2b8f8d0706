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
  if grep -q 'mismatch\|stopped' "$dir/$type.txt"; then exit 1; fi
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
  if grep -q 'mismatch\|stopped' "$dir/from.txt"; then exit 1; fi
else
  echo "skipped: the OpenEXR conversion (oiiotool is missing)"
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

# .qlimg -> .exr -> .qlimg with full floats keeps the pixels of the float types, scan-line and
# tiled (32-pixel tiles leave a narrow last column and row).
pixels() { "$tool" read "$1" | grep '^pixels '; }
for type in float color vector float2; do
  "$tool" make "$dir/rt.qlimg" --size 70x45 --channels 2 --type $type
  pixels "$dir/rt.qlimg" > "$dir/rt.txt"
  for kind in 0 1; do
    "$tool" toexr "$dir/rt.qlimg" "$dir/rt.exr" --kind $kind --float --tile 32
    "$tool" fromexr "$dir/rt.exr" "$dir/back.qlimg"
    pixels "$dir/back.qlimg" > "$dir/back.txt"
    cmp "$dir/rt.txt" "$dir/back.txt"
  done
done
# Half channels: a second trip through half changes nothing more, and the first one did round.
"$tool" toexr "$dir/rt.qlimg" "$dir/h1.exr"
"$tool" fromexr "$dir/h1.exr" "$dir/h1.qlimg"
"$tool" toexr "$dir/h1.qlimg" "$dir/h2.exr" --kind 1 --tile 16
"$tool" fromexr "$dir/h2.exr" "$dir/h2.qlimg"
pixels "$dir/h1.qlimg" > "$dir/h1.txt"
pixels "$dir/h2.qlimg" > "$dir/h2.txt"
cmp "$dir/h1.txt" "$dir/h2.txt"
if cmp -s "$dir/rt.txt" "$dir/h1.txt"; then exit 1; fi
# One part per render element: the reader takes the main part only.
"$tool" make "$dir/parts.qlimg" --size 20x10 --channels 3 --type color
"$tool" toexr "$dir/parts.qlimg" "$dir/parts.exr" --kind 2 --float
"$tool" fromexr "$dir/parts.exr" "$dir/parts-back.qlimg"
"$tool" read "$dir/parts-back.qlimg" > "$dir/parts.txt"
grep -q '^channels 1$' "$dir/parts.txt"
grep -q '^channel 0 type 2 id 126 RGB$' "$dir/parts.txt"
test "$("$tool" read "$dir/parts.qlimg" | grep '^pixels 0 ' | sed 's/.*checksum//')" = \
     "$(grep '^pixels 0 ' "$dir/parts.txt" | sed 's/.*checksum//')"
# Int channels are dropped; Float4 returns as Color plus "name.A".
"$tool" make "$dir/int.qlimg" --size 8x8 --channels 2 --type int
"$tool" toexr "$dir/int.qlimg" "$dir/int.exr" --float
"$tool" fromexr "$dir/int.exr" "$dir/int-back.qlimg"
"$tool" read "$dir/int-back.qlimg" | grep -q '^channels 0$'
"$tool" make "$dir/f4.qlimg" --size 8x8 --channels 1 --type float4
"$tool" toexr "$dir/f4.qlimg" "$dir/f4.exr" --float
"$tool" fromexr "$dir/f4.exr" "$dir/f4-back.qlimg"
"$tool" read "$dir/f4-back.qlimg" > "$dir/f4.txt"
grep -q '^channel 0 type 1 id 1000 channel 0.A$' "$dir/f4.txt"
grep -q '^channel 1 type 2 id 1000 channel 0$' "$dir/f4.txt"
# Bad input and arguments.
if "$tool" toexr "$dir/none.qlimg" "$dir/x.exr" 2>/dev/null; then exit 1; fi
if "$tool" toexr "$dir/cut.qlimg" "$dir/x.exr" 2>/dev/null; then exit 1; fi
test ! -e "$dir/x.exr"
if "$tool" toexr "$dir/rt.qlimg" "$dir/x.exr" --kind 3 2>/dev/null; then exit 1; fi
if "$tool" toexr "$dir/rt.qlimg" "$dir/x.exr" --tile 0 2>/dev/null; then exit 1; fi
echo ok
