#!/usr/bin/env bash
# The window under an X server with a window manager, driven with xdotool: a map or light cache
# opened by -load, the start-up chooser or File > Open and saved with no edit is the file the
# console's -load/-save writes; a name typed without an extension gets the kind's; a light cache
# opened after a map gets the view it gets at start-up; a long zoom-out keeps the scene drawn;
# a save into a read-only folder and an add of a file that is no map fail with the title still on
# the file shown; leaving or opening over unsaved deletions asks, and each answer does what it says.
set -euo pipefail
irrscope=$1 tool=$2
. "$(dirname "$0")/../x11/session.sh" edits wm

"$tool" make-map cam.qlmap --samples 300 --seed 1 --camera >/dev/null
"$tool" make-map old.qlmap --samples 200 --seed 4 --version 0x90000 >/dev/null
"$tool" make-lightcache new.qllmap --samples 300 --seed 2 --channels 2 >/dev/null
"$tool" make-lightcache old.qllmap --samples 200 --seed 3 --version 0x50000 >/dev/null
for f in cam.qlmap old.qlmap new.qllmap old.qllmap; do
  DISPLAY= "$irrscope" -load "$f" -save "ref_$f" -nodisplay >/dev/null
done
samples() { DISPLAY= "$irrscope" -load "$1" -info -nodisplay | sed -n 's/^Number of samples: //p'; }
loads() { [ -n "$(samples "$1")" ]; }
# The save runs once its chooser is gone: the file is waited for.
same() { waitfor cmp -s "$1" "$2" || fail "$1 differs from the console's $2 ($(cmp "$1" "$2" 2>&1 | head -1))"; }

# The program runs as the user in $as_user (none: this one).
as_user=()
# The viewer on its arguments; win its window once titled $1, cx, cy the canvas's top-left.
start() {
  local title=$1
  shift
  "${as_user[@]}" "$irrscope" "$@" >out.txt 2>&1 &
  pid=$!
  [ -z "$title" ] || attach "$title"
}
canvas_800() { find_canvas && [ "$cw x $ch" = "800 x 600" ]; }
attach() {
  win=$(window_named "$1") || fail "no window '$1'"
  waitfor canvas_800 || fail "no 800 x 600 canvas"
  focus "$win" || fail "the window takes no focus"
}
stop() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}

# No window of that name, still so half a second later (a search can miss a window that stays).
closed() { gone "$1" && sleep 0.5 && gone "$1"; }
# A file chooser of that title: the path typed until it closes (it completes names as they are
# typed: what it added is cut off before Return).
choose() {
  local dialog
  dialog=$(window_named "$1") || fail "no dialog '$1'"
  while in_time; do
    focus "$dialog" || break
    xdotool key --delay 100 ctrl+a
    xdotool type --delay 20 "$2"
    xdotool key shift+End Delete Return
    waitfor_s 10 closed "$1" && return 0
  done
  fail "the dialog '$1' stays"
}
save_as() {
  focus "$win" || fail "save: the window takes no focus"
  xdotool key --delay 150 alt+f Down Return
  choose "Choose irradiance or light cache file to save" "$work/$1"
}
open_file() {
  focus "$win" || fail "open: the window takes no focus"
  xdotool key --delay 150 alt+f Return
}
# A Ctrl drag over the middle of the canvas, then Delete: some samples are deleted.
delete_some() {
  waitfor steady before_delete.png || fail "the canvas never showed a steady picture"
  xdotool mousemove $((cx + 250)) $((cy + 180))
  sleep 0.2
  xdotool keydown ctrl mousedown 1
  for i in 1 2 3 4; do
    xdotool mousemove $((cx + 250 + 300 * i / 4)) $((cy + 180 + 240 * i / 4))
    sleep 0.15
  done
  xdotool mouseup 1 keyup ctrl
  sleep 0.5
  xdotool key Delete
  waitfor steady after_delete.png || fail "no steady picture after the deletion"
  [ "$(differing before_delete.png after_delete.png)" -gt 50 ] || fail "Delete changed nothing"
}
question() { window_named "^Irradiance map viewer$" >/dev/null; }

# A save into a read-only folder (as another user when run as root, who could write anyway):
# the message, then the title still names the file shown, and nothing is written.
mkdir ro
chmod 555 ro
if [ "$(id -u)" = 0 ]; then
  chmod 755 "$work"
  # A home of its own, and no session services to look for.
  mkdir -m 777 home
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$work/home" GSETTINGS_BACKEND=memory
    GIO_USE_VFS=local NO_AT_BRIDGE=1 DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent)
fi
start "^Irradiance map viewer: cam.qlmap$" -load cam.qlmap
save_as ro/x.qlmap
box=$(window_named "^Irradiance map viewer$") || fail "no message for a save into a read-only folder"
focus "$box" || fail "the message takes no focus"
xdotool key Return
waitfor gone "^Irradiance map viewer$" || fail "the message stays"
waitfor visible "^Irradiance map viewer: cam.qlmap$" ||
  fail "after a failed save the title does not name the file shown: $(xdotool getwindowname "$win")"
[ -z "$(ls -A ro)" ] || fail "the failed save left $(ls -A ro)"
# So does an add of a file that is no map.
echo "not a map" >bad.qlmap
focus "$win" || fail "add: the window takes no focus"
xdotool key --delay 150 alt+f Down Down Return
choose "Choose irradiance map file to import" "$work/bad.qlmap"
box=$(window_named "^Irradiance map viewer$") || fail "no message for an add of a file that is no map"
focus "$box" || fail "the add's message takes no focus"
xdotool key Return
waitfor gone "^Irradiance map viewer$" || fail "the add's message stays"
waitfor visible "^Irradiance map viewer: cam.qlmap$" ||
  fail "after a failed add the title does not name the file shown: $(xdotool getwindowname "$win")"
stop
as_user=()

# -load: a light cache, saved under a name without extension.
start "^Irradiance map viewer: new.qllmap$" -load new.qllmap
save_as s1
waitfor test -s s1.qllmap || fail "the name typed without extension was not saved as s1.qllmap: $(ls)"
same s1.qllmap ref_new.qllmap
# File > Open of a map, then of an old light cache: each saved as the console saves it.
open_file
choose "Choose irradiance or light cache file to load" "$work/cam.qlmap"
waitfor visible "^Irradiance map viewer: $work/cam.qlmap$" || fail "the window does not name cam.qlmap"
save_as s2.qlmap
same s2.qlmap ref_cam.qlmap
open_file
choose "Choose irradiance or light cache file to load" "$work/old.qllmap"
waitfor visible "^Irradiance map viewer: $work/old.qllmap$" || fail "the window does not name old.qllmap"
waitfor steady opened_cache.png || fail "no steady picture of the light cache"
# Another extension is kept as typed.
save_as s3.cache
same s3.cache ref_old.qllmap
# A file that does not load: the message, then the title still names what is shown.
echo "not a cache" >junk.qlmap
open_file
choose "Choose irradiance or light cache file to load" "$work/junk.qlmap"
box=$(window_named "^Irradiance map viewer$") || fail "no message for a file that does not load"
focus "$box" || fail "the message takes no focus"
xdotool key Return
waitfor gone "^Irradiance map viewer$" || fail "the message stays"
waitfor visible "^Irradiance map viewer: $work/s3.cache$" || fail "after a failed open the title does not name the file shown"
stop
# The same light cache at start-up gets the same view.
start "^Irradiance map viewer: old.qllmap$" -load old.qllmap
waitfor steady started_cache.png || fail "no steady picture of the light cache at start-up"
[ "$(differing opened_cache.png started_cache.png)" = 0 ] || fail "a light cache opened after a map is not framed as at start-up"
stop

# The start-up chooser with an old map.
start "" old.qlmap
choose "Choose irradiance or light cache file to load" "$work/old.qlmap"
attach "^Irradiance map viewer: $work/old.qlmap$"
save_as s4.qlmap
same s4.qlmap ref_old.qlmap
stop

# The map's own camera, then a right drag of 300 pixels away from the scene: still drawn.
start "^Irradiance map viewer: cam.qlmap$" -load cam.qlmap
waitfor steady near.png || fail "the map is not drawn from its camera"
xdotool mousemove $((cx + 400)) $((cy + 150)) mousedown 3
for i in $(seq 1 15); do
  xdotool mousemove $((cx + 400)) $((cy + 150 + 20 * i))
  sleep 0.1
done
xdotool mouseup 3
waitfor steady far.png || fail "after zooming out the canvas shows no samples"
[ "$(differing near.png far.png)" -gt 1000 ] || fail "the drag did not zoom out"

# Unsaved deletions: Ctrl+Q and the close box, answered Cancel, keep the program; File > Open,
# answered Cancel, shows no chooser; File > Exit answered No ends it without a file.
total=$(samples cam.qlmap)
delete_some
for how in ctrl+q alt+F4; do
  focus "$win" || fail "$how: the window takes no focus"
  xdotool key --clearmodifiers "$how"
  waitfor question || fail "$how with unsaved deletions: no question"
  box=$(window_named "^Irradiance map viewer$")
  focus "$box" || fail "$how: the question takes no focus"
  xdotool key Escape
  waitfor gone "^Irradiance map viewer$" || fail "$how: the question stays after Cancel"
  ended "$pid" && fail "$how, Cancel: the program ended"
  visible "^Irradiance map viewer: cam.qlmap$" || fail "$how, Cancel: the window is gone"
done
open_file
waitfor question || fail "File > Open with unsaved deletions: no question"
box=$(window_named "^Irradiance map viewer$")
focus "$box" || fail "open: the question takes no focus"
xdotool key Escape
waitfor gone "^Irradiance map viewer$" || fail "open: the question stays after Cancel"
sleep 1
gone "Choose irradiance or light cache file to load" || fail "open, Cancel: the chooser shows"
focus "$win" || fail "exit: the window takes no focus"
xdotool key --delay 150 alt+f e
waitfor question || fail "File > Exit with unsaved deletions: no question"
box=$(window_named "^Irradiance map viewer$")
focus "$box" || fail "exit: the question takes no focus"
before=$(ls)
xdotool key alt+n
waitfor ended "$pid" || fail "No did not end the program"
rc=0
wait "$pid" || rc=$?
pid=
[ "$rc" = 0 ] || fail "No: exit code $rc"
[ "$(ls)" = "$before" ] || fail "No wrote a file"

# Yes: the save chooser, the file without the deleted samples, then the end.
start "^Irradiance map viewer: cam.qlmap$" -load cam.qlmap
delete_some
xdotool key --clearmodifiers ctrl+q
waitfor question || fail "Ctrl+Q: no question"
box=$(window_named "^Irradiance map viewer$")
focus "$box" || fail "yes: the question takes no focus"
xdotool key alt+y
choose "Choose irradiance or light cache file to save" "$work/kept"
waitfor ended "$pid" || fail "the program did not end after the save"
rc=0
wait "$pid" || rc=$?
pid=
[ "$rc" = 0 ] || fail "Yes: exit code $rc"
kept=$(samples kept.qlmap)
[ -n "$kept" ] && [ "$kept" -lt "$total" ] && [ "$kept" -gt 0 ] || fail "kept.qlmap holds $kept of $total samples"
echo "Yes saved $kept of $total samples"
echo "irrscope edits: passed"
