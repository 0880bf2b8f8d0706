#!/usr/bin/env bash
# The window under an X server with a window manager, driven with xdotool as a user would: after
# each view command (View > From file, Reset and the presets, Center, the up axis), a zoom, a pan
# and a resize, the software rasterizer draws the scene at the size and place the OpenGL one does.
# Each command runs with one rasterizer, then the Rendering menu switches to the other; the boxes
# around what the two draw agree within 2 pixels on every side. Every wait polls with a time limit.
set -euo pipefail
irrscope=$1 tool=$2
. "$(dirname "$0")/../x11/session.sh" views wm

"$tool" make-map cam.qlmap --samples 300 --seed 1 --camera >/dev/null

# The box around the pixels off the background grey: "left top right bottom".
drawn_box() {
  convert "$1" -bordercolor 'rgb(64,64,64)' -border 1 -format '%@' info: |
    awk -F'[x+]' '{ print $3 - 1, $4 - 1, $3 + $1 - 2, $4 + $2 - 2 }'
}

"$irrscope" -load cam.qlmap >out.txt 2>&1 &
pid=$!
win=$(window_named "^Irradiance map viewer: cam.qlmap$") || fail "no window for cam.qlmap"
waitfor find_canvas || fail "no canvas in the window"
find_canvas
[ "$cw x $ch" = "800 x 600" ] || fail "the canvas is $cw x $ch, not 800 x 600"
focus "$win" || fail "the window takes no focus"

# The Rendering menu's Rasterizer entries: OpenGL first, Software third.
rasterizer=opengl
switches=0
switch_rasterizer() {
  focus "$win" || fail "switch: the window takes no focus"
  if [ "$rasterizer" = opengl ]; then
    xdotool key --delay 150 alt+r Right Down Down Return
    rasterizer=software
    waitfor [ "$(grep -c "Using software renderer" out.txt)" -gt "$switches" ] ||
      fail "the Rendering menu did not switch to the software rasterizer"
  else
    xdotool key --delay 150 alt+r Right Return
    rasterizer=opengl
    waitfor [ "$(grep -c "Using OpenGL renderer" out.txt)" -gt "$switches" ] ||
      fail "the Rendering menu did not switch to OpenGL"
    switches=$((switches + 1))
  fi
}
# View > From file: below the up-axis item and Show Axis.
from_file() { xdotool key --delay 150 alt+v Down Down Return; }
# A drag with a mouse button from the canvas's middle by dx, dy in a few steps.
drag() {
  local button=$1 dx=$2 dy=$3 i
  xdotool mousemove $((cx + cw / 2)) $((cy + ch / 2)) mousedown "$button"
  for i in 1 2 3 4 5; do
    xdotool mousemove $((cx + cw / 2 + dx * i / 5)) $((cy + ch / 2 + dy * i / 5))
    sleep 0.1
  done
  xdotool mouseup "$button"
}
# The window resized; cw, ch and cx, cy follow the canvas.
resized() { local was="$cw $ch"; find_canvas && [ "$cw $ch" != "$was" ]; }
resize() {
  xdotool windowsize "$win" "$1" "$2"
  waitfor resized || fail "resizing the window to $1 x $2 left the canvas at $cw x $ch"
}

# Each step: the command with the current rasterizer, the picture, the other rasterizer, the
# picture again.
step=0
check() {
  local name=$1 before after
  shift
  step=$((step + 1))
  focus "$win" || fail "$name: the window takes no focus"
  "$@"
  waitfor steady "s${step}_$rasterizer.png" || fail "$name: no steady picture with $rasterizer"
  before=$rasterizer
  switch_rasterizer
  waitfor steady "s${step}_$rasterizer.png" || fail "$name: no steady picture with $rasterizer"
  read -r l1 t1 r1 b1 <<<"$(drawn_box "s${step}_$before.png")"
  read -r l2 t2 r2 b2 <<<"$(drawn_box "s${step}_$rasterizer.png")"
  echo "$name: $before $((r1 - l1 + 1)) x $((b1 - t1 + 1)) at $l1, $t1; $rasterizer $((r2 - l2 + 1)) x $((b2 - t2 + 1)) at $l2, $t2"
  for d in $((l1 - l2)) $((t1 - t2)) $((r1 - r2)) $((b1 - b2)); do
    [ "${d#-}" -le 2 ] || fail "$name: $before draws $l1 $t1 $r1 $b1, $rasterizer $l2 $t2 $r2 $b2 (left top right bottom)"
  done
}
nothing() { :; }
keys() { xdotool key --delay 150 "$@"; }

check "start" nothing
check "From file" from_file
check "Reset after From file" keys 1
check "From file again" from_file
check "Reset" keys 1
check "Front" keys 2
check "Top" keys 6
check "Left" keys 4
check "Y up" keys u
check "Z up" keys u
check "zoom in" drag 3 0 -60
check "pan" drag 2 70 40
check "Center" keys c
resize_then_from_file() { resize "$1" "$2" && from_file; }
check "From file in a tall window" resize_then_from_file 560 760
check "Reset in a tall window" keys 1
check "From file in a wide window" resize_then_from_file 1000 420
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=
echo "irrscope views: passed"
