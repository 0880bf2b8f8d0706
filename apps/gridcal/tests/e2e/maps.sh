#!/bin/sh
# The real gridcal: a right click on row 1 and "Generate Distortion Map" writes the photo's map
# into "Processed" (the folder question answered Yes), "Test correction" opens the corrected view
# and Escape closes it. Then the close sequence on a modified profile (the focal length edited):
# Ctrl+Q asks, Cancel keeps the window, No ends the program with status 0.
# Usage: maps.sh <gridcal binary>
set -u
gridcal=$1
. "$(dirname "$0")/lib.sh"
e2e_start

mkdir -p "$e2e_work/photos"
photo="$e2e_work/photos/photo.png"
convert -size 240x160 gradient:white-black "$photo"
e2e_profile "$e2e_work/maps.qllens" "$photo" 1
e2e_launch -load "$e2e_work/maps.qllens" || { e2e_finish; exit 1; }
e2e_shot "$e2e_main" frame

# Row 1 of the grid, below the column labels and right of the row labels; the pop-up opens below
# the pointer: its title, a separator, then "Generate Distortion Map ...".
e2e_activate "$e2e_main"
before=$(e2e_popups)
xdotool mousemove --window "$e2e_main" 200 "$e2e_row1" click 3
popup=
while [ -z "$popup" ] && e2e_in_time; do
  [ "$(e2e_popups)" -gt "$before" ] &&
    popup=$(e2e_toplevels | tail -n 1)
  sleep 0.1
done
question=
if [ -z "$popup" ]; then
  e2e_fail "the grid's pop-up never showed"
else
  e2e_shot "$popup" popup
  eval "$(xdotool getwindowgeometry --shell "$popup")"
  xdotool mousemove $((X + 60)) $((Y + 42)) click 1
  question=$(e2e_wait_window "^Question$")
fi
map="$e2e_work/photos/Processed/photo_DistortionMap.exr"
if [ -z "$question" ]; then
  e2e_fail "the folder question never came"
else
  e2e_shot "$question" question
  e2e_keys "$question" Return
  e2e_wait_file "$map" || e2e_fail "no Processed/photo_DistortionMap.exr"
  # Written once its progress window has gone.
  e2e_wait_gone "^Processing...$"
  exrheader "$map" 2>/dev/null | grep -q 'R, 32-bit floating-point' || e2e_fail "the map is no float EXR"
fi

# Correction menu, Test correction.
if e2e_menu_window "Calibration image \[corrected\]" "$e2e_main" alt+c t; then
  viewer=$e2e_found
  e2e_shot "$viewer" corrected
  e2e_keys "$viewer" Escape
  e2e_wait_gone "Calibration image \[corrected\]"
fi

# A double click on row 1's focal length, OK: the profile is modified.
e2e_modify

# Ctrl+Q asks; Cancel keeps the window; No ends the program.
for answer in Escape alt+n; do
  e2e_keys "$e2e_main" ctrl+q
  question=$(e2e_wait_window "^Question$")
  if [ -z "$question" ]; then
    e2e_fail "Ctrl+Q on the modified profile asked nothing"
    break
  fi
  e2e_shot "$question" "close-$answer"
  e2e_keys "$question" "$answer"
  e2e_wait_gone "^Question$"
  if [ "$answer" = Escape ]; then
    kill -0 "$e2e_pid" 2>/dev/null && [ -n "$(xdotool search --onlyvisible --name 'Orvane Software lens analysis tool')" ] ||
      e2e_fail "Cancel did not keep the window"
  fi
done
e2e_wait_exit "$e2e_pid"
[ "$status" = 0 ] || { e2e_fail "No: the program ended with '$status'"; tail -40 "$e2e_work/gridcal.log" >&2; }
e2e_finish || exit 1
echo "gridcal e2e maps: all checks passed"
