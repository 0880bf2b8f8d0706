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
  e2e_profile "$profile" "$e2e_work/photo.jpg" 1
fi

if e2e_launch -load "$profile"; then
  e2e_shot "$e2e_outer" frame "#FFFFFF:1000"
  eval "$(xdotool getwindowgeometry --shell "$e2e_outer")"
  [ "$WIDTH" -ge 826 ] && [ "$HEIGHT" -ge 234 ] || e2e_fail "the window is ${WIDTH}x${HEIGHT}"
  if [ -n "$keep" ] && [ -f "$e2e_shots/frame.png" ]; then mkdir -p "$keep" && cp "$e2e_shots/frame.png" "$keep/"; fi
  e2e_quit
  grep -q '^mf\.w = ' "$HOME/.gridcal" 2>/dev/null || e2e_fail ".gridcal holds no mf.w"
fi

if [ -n "$keep" ]; then
  e2e_finish || exit 1
  exit 0
fi

"$gridcal" -debug >"$e2e_work/error.log" 2>&1 &
pid=$!
e2e_pids="$pid $e2e_pids"
box=$(e2e_wait_window "^Error$")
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
