#!/usr/bin/env bash
# The map's own header on every open path: a map with a camera block opened through the start-up
# chooser, through File > Open and with -load, then saved through File > Save, gives the header
# bytes that the console's -load/-save writes. Every wait polls with a time limit.
set -euo pipefail
irrscope=$1 tool=$2
. "$(dirname "$0")/../x11/session.sh" header
# The window of that name once it shows, in $found.
wait_window() { found=$(window_named "$1") || fail "no window '$1'"; }
header_bytes() { echo $((12 + $(od -An -tu4 -j8 -N4 "$1"))); }
same_header() {
  [ -s "$1" ] || fail "$1 was not written"
  cmp -s -n "$(header_bytes ref.qlmap)" "$1" ref.qlmap || fail "$1: the header differs from the -load/-save one"
}

"$tool" make-map cam.qlmap --samples 200 --seed 1 --camera >/dev/null
DISPLAY= "$irrscope" -load cam.qlmap -save ref.qlmap -nodisplay >/dev/null
DISPLAY= "$irrscope" -load ref.qlmap -info -nodisplay | grep -q "Camera information: yes" ||
  fail "the reference map has no camera block"

# A path into the open dialog's location field.
open_in() {
  wait_window "Choose irradiance or light cache file to load"
  focus "$found" || fail "$1: the open dialog takes no focus"
  xdotool key --delay 100 ctrl+l
  xdotool type --delay 20 "$work/cam.qlmap"
  xdotool key Return
  waitfor visible "^Irradiance map viewer: $work/cam.qlmap$" || fail "$1: the window does not name cam.qlmap"
  win=$(window_named "^Irradiance map viewer: ") || fail "$1: no main window"
}
# File > Save under the name; the name field takes keys only once the dialog has settled.
save_as() {
  focus "$win" || fail "save: the main window takes no focus"
  xdotool key --delay 150 alt+f Down Return
  wait_window "Choose irradiance or light cache file to save"
  local dialog=$found
  for _ in 1 2 3 4 5; do
    focus "$dialog" || fail "save: the dialog takes no focus"
    xdotool key --delay 100 ctrl+a
    xdotool type --delay 30 "$1"
    xdotool key Return
    waitfor_s 10 gone "Choose irradiance or light cache file to save" && break
  done
  gone "Choose irradiance or light cache file to save" || fail "save: the dialog stays"
  waitfor test -s "$1" || fail "$1 was not written"
}
stop() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}

# The start-up chooser, then File > Open of the same file.
"$irrscope" >out.txt 2>&1 &
pid=$!
open_in "start-up chooser"
save_as chooser.qlmap
same_header chooser.qlmap
focus "$win" || fail "File > Open: the main window takes no focus"
xdotool key --delay 150 alt+f Return
open_in "File > Open"
save_as opened.qlmap
same_header opened.qlmap
stop

# -load.
"$irrscope" -load "$work/cam.qlmap" >out.txt 2>&1 &
pid=$!
wait_window "^Irradiance map viewer: $work/cam.qlmap$"
win=$found
save_as loaded.qlmap
same_header loaded.qlmap
stop
echo "irrscope header: passed"
