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
echo ok
