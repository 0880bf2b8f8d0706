#!/usr/bin/env bash
# Selecting with the mouse under an X server, driven with xdotool: a Ctrl drag selects, Delete,
# undo and redo, and the saved map holds what a headless selection of the same rectangle leaves;
# the same with Full Depth on OpenGL and with the software rasterizer; the rubber band; paint
# mode; the keys' console lines; plain-key menu commands from the focused canvas.
set -euo pipefail
# An X server of its own: the pointer and grabs that earlier tests leave on a shared one would
# change the drags.
if [ -z "${SELECTION_OWN_SERVER:-}" ]; then
  exec env SELECTION_OWN_SERVER=1 xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi
irrscope=$1 tool=$2 selectcount=$3
export LIBGL_ALWAYS_SOFTWARE=1 LP_NUM_THREADS=1
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; [ -f out.txt ] && sed 's/^/  out: /' out.txt >&2; exit 1; }
"$tool" make-map m.qlmap --samples 400 --seed 5 >/dev/null

samples() { DISPLAY= "$irrscope" -load "$1" -info -nodisplay | sed -n 's/^Number of samples: //p'; }
total=$(samples m.qlmap)
[ "$total" -gt 300 ] || fail "the fixture map has $total samples"

# Starts the viewer on the map; win is its window, cx, cy the canvas's top-left on the screen.
start() {
  "$irrscope" -load m.qlmap >out.txt 2>&1 &
  pid=$!
  win=$(timeout 60 xdotool search --sync --onlyvisible --name "^Irradiance map viewer: m.qlmap$" | head -1) ||
    fail "no window"
  sleep 1
  local at
  at=$(xwininfo -tree -id "$win" | awk '/ 800x600\+/ {print $NF}' | tail -1)
  [ -n "$at" ] || fail "no 800 x 600 canvas in $(xwininfo -tree -id "$win")"
  at=${at#+}
  cx=${at%%+*} cy=${at#*+}
  xdotool windowfocus --sync "$win"
}
stop() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}
# The canvas's picture.
shot() { import -window root -crop "800x600+$cx+$cy" +repage "$1"; }
differing() { compare -metric AE "$1" "$2" null: 2>&1 || true; }
# White pixels of image $1 in the rows y - 1 to y + 1 of the band's top edge from x 200 to 560.
white_on_edge() {
  convert "$1" -crop "361x3+200+$(($2 - 1))" +repage -fill black +opaque white -fill white -opaque white \
    -format "%[fx:int(mean*w*h+0.5)]" info:
}
# A Ctrl drag from 200, 150 to 560, 420: the band while dragging (the picture inside unchanged),
# none after the release.
check_band() {
  local during after
  shot before.png
  press_and_move 200 150 560 420 ctrl
  sleep 0.5
  shot band.png
  release ctrl
  shot after.png
  during=$(white_on_edge band.png 150) after=$(white_on_edge after.png 150)
  [ "$during" -ge 340 ] || fail "$1: no rubber band ($during white pixels on its top edge)"
  [ "$after" -lt 150 ] || fail "$1: the band is left after the release ($after white pixels)"
  convert band.png -crop 300x200+230+190 +repage band_in.png
  convert before.png -crop 300x200+230+190 +repage before_in.png
  [ "$(differing band_in.png before_in.png)" -lt 50 ] || fail "$1: the picture inside the band changed"
}

# Presses button 1 at canvas x0, y0 with the keys held, moves in steps to x1, y1.
press_and_move() {
  local x0=$1 y0=$2 x1=$3 y1=$4 keys=${5:-}
  xdotool mousemove $((cx + x0)) $((cy + y0))
  sleep 0.2
  [ -z "$keys" ] || xdotool keydown "$keys"
  xdotool mousedown 1
  for i in 1 2 3 4; do
    xdotool mousemove $((cx + x0 + (x1 - x0) * i / 4)) $((cy + y0 + (y1 - y0) * i / 4))
    sleep 0.15
  done
}
release() {
  xdotool mouseup 1
  [ -z "${1:-}" ] || xdotool keyup "$1"
  sleep 0.5
}
drag() { press_and_move "$@"; release "${5:-}"; }

save_as() {
  xdotool windowfocus --sync "$win"
  xdotool key --delay 150 alt+f Down Return
  local dialog
  dialog=$(timeout 30 xdotool search --sync --onlyvisible --name "Choose irradiance or light cache file to save" | head -1) ||
    fail "no save dialog"
  sleep 1
  xdotool windowfocus --sync "$dialog"
  xdotool key --delay 100 ctrl+a
  xdotool type --delay 20 "$work/$1"
  sleep 0.3
  xdotool key Return
  for _ in $(seq 1 100); do [ -s "$1" ] && break; sleep 0.2; done
  sleep 1
  [ -s "$1" ] || fail "$1 was not saved"
}
wait_line() {
  for _ in $(seq 1 25); do grep -qx "$1" out.txt && return 0; sleep 0.2; done
  fail "no line \"$1\" on standard output"
}
# Selects the rectangle with a Ctrl drag, deletes it, saves as $4 and checks the count against
# the headless selection in mode $2 on rasterizer $3.
select_delete_save() {
  local rect=($1) predicted
  predicted=$("$selectcount" m.qlmap "$2" "$3" 800 600 "${rect[@]}") || fail "selectcount: $predicted"
  predicted=${predicted%% *}
  [ "$predicted" -gt 5 ] && [ "$predicted" -lt "$total" ] || fail "the rectangle takes $predicted samples"
  drag "${rect[@]}" ctrl
  xdotool key Delete
  sleep 0.5
  save_as "$4"
  local left
  left=$(samples "$4")
  [ "$left" = $((total - predicted)) ] || fail "$2 on $3: $left samples saved, $((total - predicted)) expected"
  echo "$2 on $3: $predicted of $total selected and deleted"
}

# OpenGL, Visible.
start
shot initial.png
# '1' and 'c' reach the menus from the canvas: a rotation then Reset gives the first picture
# again; a pan then Center comes back to it up to rounding.
drag 300 300 420 340
shot turned.png
xdotool key 1
sleep 1
shot reset.png
[ "$(differing initial.png turned.png)" -gt 1000 ] || fail "the rotation did not turn the view"
[ "$(differing initial.png reset.png)" -lt 10 ] || fail "1 (Reset) did not restore the view"
xdotool mousemove $((cx + 300)) $((cy + 300)) mousedown 2
xdotool mousemove $((cx + 360)) $((cy + 330))
sleep 0.3
xdotool mouseup 2
sleep 0.5
shot panned.png
xdotool key c
sleep 1
shot centred.png
panned=$(differing initial.png panned.png) centred=$(differing initial.png centred.png)
[ "$panned" -gt 1000 ] && [ "$centred" -lt $((panned / 20)) ] || fail "c (Center): $centred pixels differ, $panned after the pan"
xdotool key 1
sleep 0.5

# The rubber band: the clean picture comes back from the back buffer, the corner in the
# selection colour while dragging, gone after the release.
check_band OpenGL

# Delete, undo and redo through the Edit menu's keys, then the saves.
predicted=$("$selectcount" m.qlmap visible gl 800 600 200 150 560 420)
predicted=${predicted%% *}
xdotool key Delete
sleep 0.5
xdotool key ctrl+z
sleep 0.5
save_as undone.qlmap
[ "$(samples undone.qlmap)" = "$total" ] || fail "ctrl+z: $(samples undone.qlmap) samples saved, $total expected"
xdotool key ctrl+y
sleep 0.5
save_as redone.qlmap
[ "$(samples redone.qlmap)" = $((total - predicted)) ] ||
  fail "ctrl+y: $(samples redone.qlmap) samples saved, $((total - predicted)) expected"
echo "visible on gl: $predicted of $total selected, deleted, undone and redone"

# The keys' console lines.
xdotool mousemove $((cx + 400)) $((cy + 300)) click 1
xdotool key b
wait_line "Brightness set to .*"
xdotool key KP_Add
wait_line "LOD multiplier set to 1.1"
xdotool key minus
wait_line "LOD multiplier set to 1"

stop

# OpenGL, Full Depth ('d').
start
xdotool key d
sleep 0.3
select_delete_save "250 200 520 400" full gl full.qlmap
stop

# The software rasterizer (Rendering > Rasterizer), Visible; then paint mode ('t').
start
xdotool key --delay 150 alt+r Right Down Down Return
wait_line "Using software renderer"
sleep 1
check_band software
xdotool key Delete
sleep 0.3
xdotool key ctrl+z
sleep 0.3
select_delete_save "150 100 600 450" visible sw software.qlmap
left=$(samples software.qlmap)
xdotool key t
sleep 0.3
xdotool mousemove $((cx + 100)) $((cy + 300)) keydown ctrl mousedown 1
for x in $(seq 112 12 700); do xdotool mousemove $((cx + x)) $((cy + 300)); sleep 0.02; done
release ctrl
sleep 2
xdotool key Delete
sleep 0.5
save_as painted.qlmap
painted=$(samples painted.qlmap)
[ "$painted" -lt "$left" ] || fail "paint mode deleted nothing ($painted of $left left)"
echo "paint: $((left - painted)) more deleted"
stop
echo "irrscope selection: passed"
