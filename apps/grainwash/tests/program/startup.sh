#!/bin/sh
# Start-up of the real program: exit codes, the help text, the banner, the settings and
# sequence lines, and bad command lines. Every run passes -display=0 or ends before the display.
set -eu
grainwash="$1"
gwscene="$2"
data="$3"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; echo "--- output:"; cat "$work/out"; exit 1; }

# run EXPECTED-CODE ARGS...: the program's standard output lands in $work/out.
run() {
  want=$1
  shift
  code=0
  "$grainwash" "$@" >"$work/out" 2>"$work/err" || code=$?
  [ "$code" = "$want" ] || fail "grainwash $* ended with $code, not $want"
}
has() { grep -qF -- "$1" "$work/out" || fail "no \"$1\""; }
hasnt() { ! grep -qF -- "$1" "$work/out" || fail "unexpected \"$1\""; }
helpShown() { tail -n +5 "$work/out" | cmp -s - "$data/help.txt" || fail "help text differs"; }

"$gwscene" make "$work/seq" --size 24x16 --frames 3 --spp 2 --seed 5

# The banner, then the help text byte for byte.
run 1 -help
helpShown
[ "$(sed -n 1p "$work/out")" = "Quilon Denoiser tool for denoising still images and image sequences." ] || fail banner
sed -n 3p "$work/out" | grep -q '^Build from ' || fail "build line"
[ -z "$(sed -n 4p "$work/out")" ] || fail "empty line after the banner"
run 1 -inputFile="$work/seq_0000.qlimg" -display=0 --help
helpShown

# A value before any name; no -inputFile.
run 1 value -inputFile="$work/seq_0000.qlimg" -display=0
helpShown
run 2
helpShown
run 2 -display=0 -mode=strong
helpShown

# A bad -frames value wins over -help and a missing input.
for frames in 1-x 0-3000000000 '2;;3'; do
  run 3 -frames="$frames" -help -display=0
  has "Error in -frames option: "
  hasnt "Usage:"
done
run 3 -frames=1-x -display=0
grep -qx 'Error in -frames option: Error in frame range' "$work/out" || fail "frame range message"

# Nothing matches the pattern, or its folder is missing.
run 3 -inputFile="$work/none_????.qlimg" -display=0
has "No files found matching \"$work/none_????.qlimg\""
run 3 -inputFile="$work/missing/seq_????.qlimg" -display=0
has "No files found matching \"$work/missing/seq_????.qlimg\""
hasnt "Usage:"

# The settings line comes at every verbosity; the sequence line only for more than one file.
# Without DISPLAY, -display=0 says nothing about windows.
DISPLAY= run 0 -inputFile="$work/seq_0001.qlimg" -display=0 -verboseLevel=0 -mode=strong -boost=2
has "Using radius 15, strength 4 and threshold 0.001"
hasnt "window"
hasnt "Denoising 1 file"
hasnt "Reading file"
[ -e "$work/seq_0001_denoised.qlimg" ] || fail "single file output"
run 0 -inputFile="$work/seq_????.qlimg" -display=0 -frames=1
has "Denoising 3 file(s), blending 3 frame(s)."
has "Reading file \"$work/seq_0000.qlimg\""
has "Denoising took: "
run 0 -inputFile="$work/seq_????.qlimg" -display=0 -frames=1 -frameBlend=99
has "-frameBlend 99 is above 10, using 10"
has "Denoising 3 file(s), blending 21 frame(s)."
run 0 -inputFile="$work/seq_????.qlimg" -display=0 -frames=1 -frameBlend=-2
has "Denoising 3 file(s), blending 1 frame(s)."
hasnt "Reading file \"$work/seq_0000.qlimg\""

# A frame that fails ends with 4: a damaged file, a matched folder, an output that cannot be
# written; no output is left behind.
head -c 100 "$work/seq_0000.qlimg" >"$work/cut_0000.qlimg"
run 4 -inputFile="$work/cut_0000.qlimg" -display=0
has "error: "
has "Error reading raw image file name \"$work/cut_0000.qlimg\": ["
[ ! -e "$work/cut_0000_denoised.qlimg" ] || fail "output of a damaged file"
mkdir "$work/dir_0000.qlimg"
run 4 -inputFile="$work/dir_0000.qlimg" -display=0
has "error: "
mkdir -p "$work/taken" "$work/taken/one_denoised.qlimg"
cp "$work/seq_0000.qlimg" "$work/taken/one.qlimg"
run 4 -inputFile="$work/taken/one.qlimg" -display=0
has "Error creating file"
has "(21): Is a directory"
hasnt "File written successfully."

# A read-only output folder (as another user when run as root, who could write anyway).
mkdir "$work/ro"
cp "$work/seq_0000.qlimg" "$work/ro/one.qlimg"
chmod 555 "$work/ro"
as_user=
if [ "$(id -u)" = 0 ]; then
  chmod 755 "$work"
  chmod 644 "$work/ro/one.qlimg"
  as_user="setpriv --reuid=65534 --regid=65534 --clear-groups"
fi
code=0
$as_user "$grainwash" -inputFile="$work/ro/one.qlimg" -display=0 >"$work/out" 2>"$work/err" || code=$?
[ "$code" = 4 ] || fail "read-only folder: ended with $code, not 4"
has "Error creating file"
has "(13): Permission denied"
[ -z "$(ls "$work/ro" | grep -v '^one.qlimg$')" ] || fail "read-only folder: $(ls "$work/ro")"
chmod 755 "$work/ro"

# In a sequence the other frames are still denoised; skipped outputs are no failure.
mkdir "$work/mixed"
for i in 0 1 2; do cp "$work/seq_000$i.qlimg" "$work/mixed/m_000$i.qlimg"; done
mkdir "$work/mixed/m_denoised_0001.qlimg"
run 4 -inputFile="$work/mixed/m_????.qlimg" -display=0 -frameBlend=0
[ -s "$work/mixed/m_denoised_0000.qlimg" ] && [ -s "$work/mixed/m_denoised_0002.qlimg" ] ||
  fail "the frames beside the unwritable one"
rmdir "$work/mixed/m_denoised_0001.qlimg"
run 0 -inputFile="$work/mixed/m_????.qlimg" -display=0 -frameBlend=0 -skipExisting=1 -frames=0,2
has "exists, skipping."
echo "start-up checks passed"
