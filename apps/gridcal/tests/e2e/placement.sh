#!/bin/sh
# The main frame under a window manager opens fully on the 1280 x 1024 screen: at the first start
# (no stored position) and with a stored position near the bottom right corner; a stored position
# inside the screen is where it opens, and the same position is stored back. Every wait polls with
# a time limit.
# Usage: placement.sh <gridcal binary> [<lenscli binary>]
set -u
gridcal=$1
. "$(dirname "$0")/lib.sh"
e2e_start

# open_and_check LABEL: starts gridcal, checks the frame's place on the screen, quits with Ctrl+Q.
open_and_check() {
  "$gridcal" >"$e2e_work/gridcal.log" 2>&1 &
  pid=$!
  e2e_pids="$pid $e2e_pids"
  if ! e2e_wait_any "^Orvane Software lens analysis tool$"; then
    e2e_fail "$1: the main window never came"
    return
  fi
  main=$e2e_found
  # The window manager may still move it: the geometry is taken once it stays put.
  last=
  tries=0
  while [ "$tries" -lt 30 ]; do
    eval "$(xdotool getwindowgeometry --shell "$main")"
    now="$X $Y $WIDTH $HEIGHT"
    [ "$now" = "$last" ] && break
    last=$now
    tries=$((tries + 1))
    sleep 0.2
  done
  if [ "$X" -lt 0 ] || [ "$Y" -lt 0 ] || [ $((X + WIDTH)) -gt 1280 ] || [ $((Y + HEIGHT)) -gt 1024 ]; then
    e2e_fail "$1: the frame at ${WIDTH}x${HEIGHT}+${X}+${Y} is not fully on the screen"
  fi
  e2e_keys "$main" ctrl+q
  e2e_wait_exit "$pid"
  [ "$status" = 0 ] || e2e_fail "$1: Ctrl+Q ended the program with '$status'"
}

open_and_check "first start"
printf 'mf.w = 826\nmf.h = 480\nmf.posx = 1000\nmf.posy = 900\n' >"$HOME/.gridcal"
open_and_check "stored near the corner"
# The client area lies inside the frame's decorations, just right of and below the stored place.
printf 'mf.w = 900\nmf.h = 500\nmf.posx = 300\nmf.posy = 200\n' >"$HOME/.gridcal"
open_and_check "stored at 300,200"
if [ "$X" -lt 300 ] || [ "$X" -gt 320 ] || [ "$Y" -lt 200 ] || [ "$Y" -gt 260 ]; then
  e2e_fail "stored at 300,200: the client area is at $X,$Y"
fi
grep -qx 'mf.posx = 300' "$HOME/.gridcal" && grep -qx 'mf.posy = 200' "$HOME/.gridcal" ||
  e2e_fail "stored at 300,200: stored back as $(grep '^mf.pos' "$HOME/.gridcal" | tr '\n' ' ')"
e2e_finish || exit 1
echo "gridcal placement: all checks passed"
