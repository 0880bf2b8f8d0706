#!/bin/sh
# The real gridcal under a window manager: "-load" opens the main window with the profile, Ctrl+Q
# ends it with status 0 after the preferences were written; a wrong option shows the "Error" box
# and Return ends the program with a non-zero status.
# Usage: frame.sh <gridcal binary>
#        frame.sh <gridcal binary> --demo <folder> <profile>: only the first run, on the profile
#        given, keeping its screenshot in the folder
set -u
gridcal=$1
keep=
profile=
if [ "${2:-}" = --demo ]; then
  keep=$3
  profile=$4
fi
. "$(dirname "$0")/lib.sh"
e2e_start

if [ -z "$profile" ]; then
  profile="$e2e_work/demo.qllens"
  cat >"$profile" <<PROFILE
version 0.2
# Calibration photo #0 begin
calibrationPhotoFile=$e2e_work/photo.jpg
focalLength=35.000
k0=1.0000000
k1=-0.0500000
k2=0.0000000
squeeze=1.0000000
lambda_x=0.0000000
lambda_y=0.0000000
flags=1
# Calibration photo #0 end
PROFILE
fi

"$gridcal" -load "$profile" >"$e2e_work/gridcal.log" 2>&1 &
pid=$!
e2e_pids="$pid $e2e_pids"
window=$(e2e_wait_window "Orvane Software lens analysis tool" 60)
if [ -z "$window" ]; then
  e2e_fail "the main window never came"
  cat "$e2e_work/gridcal.log" >&2
else
  sleep 0.5
  # The window manager's frame around the program's window: the outer size the program sets.
  outer=$(xwininfo -id "$window" -tree | sed -n 's/^ *Parent window id: \(0x[0-9a-f]*\).*/\1/p')
  [ -n "$outer" ] || outer=$window
  xdotool windowmove "$outer" 0 0 >/dev/null 2>&1
  sleep 0.3
  e2e_shot "$outer" frame "#FFFFFF:1000"
  eval "$(xdotool getwindowgeometry --shell "$outer")"
  [ "$WIDTH" -ge 826 ] && [ "$HEIGHT" -ge 234 ] || e2e_fail "the window is ${WIDTH}x${HEIGHT}"
  if [ -n "$keep" ] && [ -f "$e2e_shots/frame.png" ]; then mkdir -p "$keep" && cp "$e2e_shots/frame.png" "$keep/"; fi
  e2e_keys "$window" ctrl+q
  e2e_wait_exit "$pid"
  [ "$status" = 0 ] || e2e_fail "Ctrl+Q: the program ended with '$status'"
  grep -q '^mf\.w = ' "$HOME/.gridcal" 2>/dev/null || e2e_fail ".gridcal holds no mf.w"
fi

if [ -n "$keep" ]; then
  e2e_finish || exit 1
  exit 0
fi

"$gridcal" -debug >"$e2e_work/error.log" 2>&1 &
pid=$!
e2e_pids="$pid $e2e_pids"
box=$(e2e_wait_window "^Error$" 60)
if [ -z "$box" ]; then
  e2e_fail "the Error box never came"
else
  e2e_shot "$box" error
  e2e_keys "$box" Return
  e2e_wait_exit "$pid"
  case $status in
    0 | running) e2e_fail "-debug: the program ended with '$status'" ;;
  esac
  [ -z "$(xdotool search --onlyvisible --name 'Orvane Software lens analysis tool' 2>/dev/null)" ] ||
    e2e_fail "-debug opened the main window"
fi
e2e_finish || exit 1
echo "gridcal e2e: all checks passed"
