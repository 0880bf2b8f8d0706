#!/usr/bin/env bash
# Selecting with the mouse under an X server, driven with xdotool: a Ctrl drag selects, Delete,
# undo and redo, and the saved map holds what a headless selection of the same rectangle leaves;
# the same with Full Depth on OpenGL and with the software rasterizer; the rubber band; paint
# mode; the keys' console lines; plain-key menu commands from the focused canvas.
set -euo pipefail
# An X server of its own: the pointer and grabs that earlier tests leave on a shared one would
# change the drags.
if [ -z "${SELECTION_OWN_SERVER:-}" ]; then
  exec env SELECTION_OWN_SERVER=1 xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" bash "$0" "$@"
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
. "$(dirname "$0")/waits.sh"
"$tool" make-map m.qlmap --samples 400 --seed 5 >/dev/null

samples() { DISPLAY= "$irrscope" -load "$1" -info -nodisplay | sed -n 's/^Number of samples: //p'; }
total=$(samples m.qlmap)
[ "$total" -gt 300 ] || fail "the fixture map has $total samples"

# The canvas's place on the screen (an 800 x 600 child of the window), into at.
canvas_at() {
  at=$(xwininfo -tree -id "$win" | awk '/ 800x600\+/ {print $NF}' | tail -1)
  [ -n "$at" ]
}
# Starts the viewer on the map; win is its window, cx, cy the canvas's top-left on the screen,
# once the canvas is drawn.
start() {
  "$irrscope" -load m.qlmap >out.txt 2>&1 &
  pid=$!
  win=$(window_named "^Irradiance map viewer: m.qlmap$") || fail "no window"
  local at
  waitfor canvas_at || fail "no 800 x 600 canvas in $(xwininfo -tree -id "$win")"
  canvas_at
  at=${at#+}
  cx=${at%%+*} cy=${at#*+}
  focus "$win" || fail "the window takes no focus"
  waitfor settled || fail "the canvas never showed a steady picture"
}
stop() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}
# The canvas's picture.
shot() { import -window root -crop "800x600+$cx+$cy" +repage "$1"; }
differing() { compare -metric AE "$1" "$2" null: 2>&1 || true; }
# A shot the same as the one before (polled, one shot a try), and more than the background: the
# canvas has drawn.
settled() {
  shot settle_b.png || return 1
  if [ -f settle_a.png ] && [ "$(differing settle_a.png settle_b.png)" = 0 ] &&
    [ "$(convert settle_b.png -unique-colors -format '%w' info:)" -gt 3 ]; then
    rm -f settle_a.png
    return 0
  fi
  mv settle_b.png settle_a.png
  return 1
}
# A shot into $1 until the pixels differing from $2 are below $3 (or above, with $4 "more").
shot_until() {
  shot "$1" && if [ "${4:-}" = more ]; then [ "$(differing "$1" "$2")" -gt "$3" ]; else [ "$(differing "$1" "$2")" -lt "$3" ]; fi
}
# The key, once the picture is steady, then a steady picture that differs from the one before it:
# the viewer applies a deletion, an undo or a redo as it draws, so the next key waits for that.
key_changes() {
  waitfor settled || fail "$1: the canvas never showed a steady picture"
  shot key_before.png
  xdotool key "$1"
  waitfor shot_until key_after.png key_before.png 50 more || fail "$1 did not change the picture"
}
# White pixels of image $1 in the rows y - 1 to y + 1 of the band's top edge from x 200 to 560.
white_on_edge() {
  convert "$1" -crop "361x3+200+$(($2 - 1))" +repage -fill black +opaque white -fill white -opaque white \
    -format "%[fx:int(mean*w*h+0.5)]" info:
}
# A Ctrl drag from 200, 150 to 560, 420: the band while dragging (the picture inside unchanged),
# none after the release.
band_shown() { shot band.png && [ "$(white_on_edge band.png 150)" -ge 340 ]; }
band_gone() { shot after.png && [ "$(white_on_edge after.png 150)" -lt 150 ]; }
check_band() {
  shot before.png
  press_and_move 200 150 560 420 ctrl
  waitfor band_shown || fail "$1: no rubber band ($(white_on_edge band.png 150) white pixels on its top edge)"
  release ctrl
  waitfor band_gone || fail "$1: the band is left after the release ($(white_on_edge after.png 150) white pixels)"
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

# A saved map is complete once it loads.
loads() { DISPLAY= "$irrscope" -load "$1" -info -nodisplay | grep -q "^Number of samples: "; }
save_as() {
  local name="Choose irradiance or light cache file to save" dialog saved=0
  focus "$win" || fail "save: the window takes no focus"
  xdotool key --delay 150 alt+f Down Return
  dialog=$(window_named "$name") || fail "no save dialog"
  # The name field takes keys only once the dialog has settled: the name again until it closes.
  # It completes names as they are typed: what it added is cut off before Return.
  while in_time; do
    focus "$dialog" || break
    xdotool key --delay 100 ctrl+a
    xdotool type --delay 20 "$work/$1"
    xdotool key shift+End Delete Return
    if waitfor_s 10 gone "$name"; then saved=1; break; fi
  done
  [ "$saved" = 1 ] || fail "save: the dialog stays"
  waitfor loads "$1" || fail "$1 was not saved"
}
wait_line() {
  waitfor grep -qx "$1" out.txt || fail "no line \"$1\" on standard output"
}
# Selects the rectangle with a Ctrl drag, deletes it, saves as $4 and checks the count against
# the headless selection in mode $2 on rasterizer $3.
select_delete_save() {
  local rect=($1) predicted
  predicted=$("$selectcount" m.qlmap "$2" "$3" 800 600 "${rect[@]}") || fail "selectcount: $predicted"
  predicted=${predicted%% *}
  [ "$predicted" -gt 5 ] && [ "$predicted" -lt "$total" ] || fail "the rectangle takes $predicted samples"
  drag "${rect[@]}" ctrl
  key_changes Delete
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
waitfor shot_until turned.png initial.png 1000 more || fail "the rotation did not turn the view"
xdotool key 1
waitfor shot_until reset.png initial.png 10 || fail "1 (Reset) did not restore the view"
xdotool mousemove $((cx + 300)) $((cy + 300)) mousedown 2
xdotool mousemove $((cx + 360)) $((cy + 330))
sleep 0.3
xdotool mouseup 2
waitfor shot_until panned.png initial.png 1000 more || fail "the pan did not move the view"
waitfor settled || fail "the canvas never showed a steady picture"
shot panned.png
panned=$(differing initial.png panned.png)
xdotool key c
waitfor shot_until centred.png initial.png $((panned / 20)) ||
  fail "c (Center): $(differing initial.png centred.png) pixels differ, $panned after the pan"
xdotool key 1
waitfor shot_until reset.png initial.png 10 || fail "1 (Reset) did not restore the view"

# The rubber band: the clean picture comes back from the back buffer, the corner in the
# selection colour while dragging, gone after the release.
check_band OpenGL

# Delete, undo and redo through the Edit menu's keys, then the saves.
predicted=$("$selectcount" m.qlmap visible gl 800 600 200 150 560 420)
predicted=${predicted%% *}
key_changes Delete
key_changes ctrl+z
save_as undone.qlmap
[ "$(samples undone.qlmap)" = "$total" ] || fail "ctrl+z: $(samples undone.qlmap) samples saved, $total expected"
key_changes ctrl+y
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
select_delete_save "250 200 520 400" full gl full.qlmap
stop

# The software rasterizer (Rendering > Rasterizer), Visible; then paint mode ('t').
start
xdotool key --delay 150 alt+r Right Down Down Return
wait_line "Using software renderer"
waitfor settled || fail "the software canvas never showed a steady picture"
check_band software
key_changes Delete
key_changes ctrl+z
select_delete_save "150 100 600 450" visible sw software.qlmap
left=$(samples software.qlmap)
xdotool key t
xdotool mousemove $((cx + 100)) $((cy + 300)) keydown ctrl mousedown 1
for x in $(seq 112 12 700); do xdotool mousemove $((cx + x)) $((cy + 300)); sleep 0.02; done
release ctrl
key_changes Delete
save_as painted.qlmap
painted=$(samples painted.qlmap)
[ "$painted" -lt "$left" ] || fail "paint mode deleted nothing ($painted of $left left)"
echo "paint: $((left - painted)) more deleted"
stop
echo "irrscope selection: passed"
