#!/usr/bin/env bash
# The window under an X server, driven with xdotool: start-up with and without the open dialog,
# the map on the canvas, the rasterizer switch through the Rendering menu, a plain key, and Open
# and Save through the toolkit's file dialogs. Every step waits for the state it needs.
set -euo pipefail
irrscope=$1 tool=$2
export LIBGL_ALWAYS_SOFTWARE=1 LP_NUM_THREADS=1
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -e "$work/failed.png" ] && cp "$work/failed.png" /tmp/irrscope-window-failed.png
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
"$tool" make-map x.qlmap --samples 300 --seed 1 >/dev/null
"$tool" make-map y.qlmap --samples 120 --seed 2 >/dev/null
fail() { echo "FAIL: $*" >&2; [ -f out.txt ] && sed "s/^/  out: /" out.txt >&2; exit 1; }
. "$(dirname "$0")/../x11/waits.sh"
# The canvas (below the menu bar) shows more than the background.
samples_shown() {
  import -window "$win" shot.png &&
    [ "$(convert shot.png -crop +0+60 -unique-colors -format '%w' info:)" -gt 3 ]
}

# Without a file the open dialog comes first; Escape ends the program with 0, no main window.
for args in "" "-HELP" "-up_axis y"; do
  # shellcheck disable=SC2086
  "$irrscope" $args >out.txt 2>&1 &
  pid=$!
  pids+=("$pid")
  dialog=$(window_named "Choose irradiance or light cache file to load") || fail "irrscope $args: no open dialog"
  visible "^Irradiance map viewer" && fail "irrscope $args: the main window is shown behind the dialog"
  focus "$dialog" || fail "irrscope $args: the open dialog takes no focus"
  xdotool key Escape
  rc=0
  waitfor ended "$pid" || fail "irrscope $args: still running after Escape"
  wait "$pid" || rc=$?
  [ "$rc" = 0 ] || fail "irrscope $args: exit code $rc"
done

# A map from the command line: the titled window at once, drawn in the scene's grey around the samples.
"$irrscope" -load x.qlmap >out.txt 2>&1 &
pid=$!
pids+=("$pid")
win=$(window_named "^Irradiance map viewer: x.qlmap$") || fail "-load: no window titled with the map"
waitfor samples_shown || fail "-load: the canvas shows no samples"
echo "canvas grey at the corner: $(convert shot.png -format '%[fx:int(255*p{5,60}.r)]' info:)"

# Rendering menu: alt+r, down to the Rasterizer submenu, right, the software item.
focus "$win" || fail "the main window takes no focus"
xdotool key --delay 150 alt+r Right Down Down Return
waitfor grep -q "Using software renderer" out.txt ||
  fail "the Rendering menu did not switch the rasterizer: $(cat out.txt)"

# A plain-key accelerator from the canvas: p shows the properties box; Return closes it.
properties() {
  focus "$win" || fail "p: the main window takes no focus"
  xdotool key p
  box=$(window_named "^Irradiance map properties$") || fail "p: no properties box"
  focus "$box" || fail "p: the properties box takes no focus"
  xdotool key Return
  waitfor gone "^Irradiance map properties$" || fail "p: the properties box stays"
}
eval "$(xdotool getwindowgeometry --shell "$win")"
xdotool mousemove $((X + 400)) $((Y + 300)) click 1
properties

# Open through the File menu and the dialog (the path into the location field), then Save.
focus "$win" || fail "open: the main window takes no focus"
xdotool key --delay 150 alt+f Return
dialog=$(window_named "Choose irradiance or light cache file to load") || fail "open: no open dialog"
focus "$dialog" || fail "open: the dialog takes no focus"
xdotool key --delay 100 ctrl+l
xdotool type --delay 20 "$work/y.qlmap"
xdotool key Return
waitfor visible "^Irradiance map viewer: $work/y.qlmap$" || fail "open: the title does not name y.qlmap"
focus "$win" || fail "save: the main window takes no focus"
xdotool key --delay 150 alt+f Down Return
dialog=$(window_named "Choose irradiance or light cache file to save") || fail "save: no save dialog"
# The name field takes keys only once the dialog has settled: the name again until it closes.
saved=0
while in_time; do
  focus "$dialog" || break
  xdotool key --delay 100 ctrl+a
  xdotool type --delay 30 "kept.qlmap"
  xdotool key Return
  if waitfor_s 10 gone "Choose irradiance or light cache file to save"; then saved=1; break; fi
done
[ "$saved" = 1 ] || { import -window root failed.png; fail "save: the dialog stays"; }
# The properties box comes after the save handler has returned.
properties
[ -s kept.qlmap ] || fail "save: no file written"
info=$(DISPLAY= "$irrscope" -load kept.qlmap -info -nodisplay) || fail "the saved map does not load: $info"
grep -q "Irradiance map information:" <<<"$info" || fail "no information on the saved map: $info"
grep -q "^Number of samples: 120$" <<<"$info" || fail "the saved map is not y.qlmap: $info"
kill "$pid"
wait "$pid" 2>/dev/null || true
echo "irrscope window: passed"
