#!/usr/bin/env bash
# The preview window of the real program under an X server with a window manager: closed with
# Alt+F4 while a frame is denoised the run is cancelled (exit 5, nothing written); closed after
# the last frame it ends with 0; a frame larger than the screen gets a window that fits, frame
# and title bar included, of the frame's aspect. Every wait polls with a time limit.
set -euo pipefail
grainwash=$1 gwscene=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/../../../../libs/qutils/core/tests/support/xserver.sh"
start_xserver "$work"
cd "$work"
fail() { echo "FAIL: $*" >&2; [ -f out.txt ] && sed 's/^/  out: /' out.txt >&2; exit 1; }
# Runs the command until it succeeds or the seconds are up.
waitfor() {
  local end=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}
window() { xdotool search --onlyvisible --name '^Grainwash$' 2>/dev/null | head -1; }
shown() { [ -n "$(window)" ]; }
ended() { ! kill -0 "$pid" 2>/dev/null; }

start_window_manager "$work"
"$gwscene" make big --size 900x700 --frames 2 --spp 2 --seed 3
"$gwscene" make small --size 24x16 --frames 2 --spp 2 --seed 4
"$gwscene" make wide --size 2560x1440 --frames 1 --spp 1 --seed 5

# run ARGS...: grainwash in the background, its output in out.txt; pid.
run() {
  "$grainwash" "$@" >out.txt 2>&1 &
  pid=$!
  pids+=("$pid")
}
# Alt+F4 to the window, made active first: the window manager asks the program to close it.
close() {
  local win
  win=$(window)
  waitfor 10 xdotool windowactivate "$win" || fail "the window cannot be activated"
  xdotool key --clearmodifiers alt+F4
}
status() {
  waitfor 60 ended || fail "still running after the window was closed"
  code=0
  wait "$pid" || code=$?
}

run -inputFile="$work/big_????.qlimg" -radius=12
waitfor 120 shown || fail "no preview window"
close
status
[ "$code" = 5 ] || fail "closed while denoising: exit $code, not 5"
grep -q "Denoising cancelled" out.txt || fail "no \"Denoising cancelled\""
! grep -q "Denoising complete\|\.\.\. done" out.txt || fail "a cancelled run reports its work as done"
[ -z "$(ls | grep denoised)" ] || fail "output of a cancelled run: $(ls | grep denoised)"

run -inputFile="$work/small_????.qlimg"
waitfor 120 grep -q "Close the denoiser window to exit." out.txt || fail "the run did not end"
waitfor 30 shown || fail "no preview window"
close
status
[ "$code" = 0 ] || fail "closed after the last frame: exit $code, not 0"
[ -s small_denoised_0000.qlimg ] && [ -s small_denoised_0001.qlimg ] || fail "outputs missing"
# 2560 x 1440 on the 1280 x 1024 screen: the window and its decoration on the screen, 16:9 kept.
run -inputFile="$work/wide_????.qlimg"
waitfor 120 shown || fail "no preview window for the wide frame"
win=$(window)
extents() { xprop -id "$win" _NET_FRAME_EXTENTS | grep -o '[0-9]*, [0-9]*, [0-9]*, [0-9]*$' | tr -d ,; }
waitfor 30 extents || fail "the window manager gave the window no frame"
read -r left right top bottom <<<"$(extents)"
info=$(xwininfo -id "$win")
x=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")
y=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")
w=$(sed -n 's/.*Width: *//p' <<<"$info")
h=$(sed -n 's/.*Height: *//p' <<<"$info")
echo "wide frame: window ${w}x$h at $x,$y, frame $left $right $top $bottom"
[ "$w" -lt 2560 ] && [ "$h" = $((w * 1440 / 2560)) ] || fail "the window is ${w}x$h, not the frame's aspect scaled down"
[ $((x - left)) -ge 0 ] && [ $((y - top)) -ge 0 ] && [ $((x + w + right)) -le 1280 ] &&
  [ $((y + h + bottom)) -le 1024 ] || fail "the window ${w}x$h at $x,$y with its frame leaves the screen"
close
status
[ "$code" = 5 ] || [ "$code" = 0 ] || fail "closed wide window: exit $code"
echo "grainwash window: passed"
