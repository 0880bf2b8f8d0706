#!/usr/bin/env bash
# The window under an X server, driven with xdotool: start-up with and without the open dialog,
# the map on the canvas, and the rasterizer switch through the Rendering menu.
set -euo pipefail
irrscope=$1 tool=$2
export LIBGL_ALWAYS_SOFTWARE=1 LP_NUM_THREADS=1
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
"$tool" make-map x.qlmap --samples 300 --seed 1 >/dev/null
"$tool" make-map y.qlmap --samples 120 --seed 2 >/dev/null
fail() { echo "FAIL: $*" >&2; exit 1; }

# Without a file the open dialog comes first; Escape ends the program with 0, no main window.
for args in "" "-HELP" "-up_axis y"; do
  # shellcheck disable=SC2086
  "$irrscope" $args >out.txt 2>&1 &
  pid=$!
  pids+=("$pid")
  dialog=$(timeout 60 xdotool search --sync --name "Choose irradiance or light cache file to load" | head -1) ||
    fail "irrscope $args: no open dialog"
  if xdotool search --name "^Irradiance map viewer" >/dev/null 2>&1 && \
     [ -n "$(xdotool search --onlyvisible --name '^Irradiance map viewer' 2>/dev/null)" ]; then
    fail "irrscope $args: the main window is shown behind the dialog"
  fi
  xdotool windowfocus --sync "$dialog" key Escape
  rc=0
  timeout 30 tail --pid="$pid" -f /dev/null || fail "irrscope $args: still running after Escape"
  wait "$pid" || rc=$?
  [ "$rc" = 0 ] || fail "irrscope $args: exit code $rc"
done

# A map from the command line: the titled window at once, drawn in the scene's grey around the samples.
"$irrscope" -load x.qlmap >out.txt 2>&1 &
pid=$!
pids+=("$pid")
win=$(timeout 60 xdotool search --sync --onlyvisible --name "^Irradiance map viewer: x.qlmap$" | head -1) ||
  fail "-load: no window titled with the map"
sleep 2
import -window "$win" gl.png
grey=$(convert gl.png -format '%[fx:int(255*p{5,60}.r)],%[fx:int(255*p{5,60}.g)]' info:)
colours=$(convert gl.png -crop +0+60 -unique-colors -format '%w' info:)
[ "$colours" -gt 3 ] || fail "-load: the canvas shows no samples ($colours colours)"
echo "canvas grey at the corner: $grey, distinct colours: $colours"

# Rendering menu: alt+r, down to the Rasterizer submenu, right, the software item.
xdotool windowfocus --sync "$win"
xdotool key --delay 150 alt+r Right Down Down Return
for _ in $(seq 1 50); do grep -q "Using software renderer" out.txt && break; sleep 0.2; done
grep -q "Using software renderer" out.txt || fail "the Rendering menu did not switch the rasterizer: $(cat out.txt)"
sleep 1
import -window "$win" sw.png

# A plain-key accelerator from the canvas: p shows the properties box; Escape closes it.
eval "$(xdotool getwindowgeometry --shell "$win")"
xdotool mousemove $((X + 400)) $((Y + 300)) click 1
xdotool key p
box=$(timeout 30 xdotool search --sync --onlyvisible --name "^Irradiance map properties$" | head -1) ||
  fail "p: no properties box"
xdotool windowfocus --sync "$box" key Return
sleep 0.5

# Open through the File menu and the dialog (the path into the location field), then Save.
xdotool windowfocus --sync "$win"
xdotool key --delay 150 alt+f Return
dialog=$(timeout 30 xdotool search --sync --onlyvisible --name "Choose irradiance or light cache file to load" | head -1) ||
  fail "open: no open dialog"
xdotool windowfocus --sync "$dialog"
xdotool key --delay 100 ctrl+l
xdotool type --delay 20 "$work/y.qlmap"
xdotool key Return
timeout 30 xdotool search --sync --onlyvisible --name "^Irradiance map viewer: $work/y.qlmap$" >/dev/null ||
  fail "open: the title does not name y.qlmap"
xdotool windowfocus --sync "$win"
xdotool key --delay 150 alt+f Down Return
dialog=$(timeout 30 xdotool search --sync --onlyvisible --name "Choose irradiance or light cache file to save" | head -1) ||
  fail "save: no save dialog"
sleep 1
xdotool windowfocus --sync "$dialog"
xdotool key --delay 100 ctrl+a
xdotool type --delay 30 "saved.qlmap"
sleep 0.5
xdotool key Return
for _ in $(seq 1 50); do [ -s saved.qlmap ] && break; sleep 0.2; done
sleep 1
info=$(DISPLAY= "$irrscope" -load saved.qlmap -info -nodisplay) || fail "the saved map does not load: $info"
grep -q "Irradiance map information:" <<<"$info" || fail "no information on the saved map: $info"
kill "$pid"
wait "$pid" 2>/dev/null || true
echo "irrscope window: passed"
