#!/bin/sh
# The real gridcal: a right click on row 1 and "Generate Distortion Map" writes the photo's map
# into "Processed" (the folder question answered Yes), "Test correction" opens the corrected view,
# Escape closes it and Ctrl+Q ends the program with status 0.
# Usage: maps.sh <gridcal binary>
set -u
gridcal=$1
. "$(dirname "$0")/lib.sh"
e2e_start

photo="$e2e_work/shots/photo.png"
mkdir -p "$e2e_work/shots"
convert -size 240x160 gradient:white-black "$photo"
profile="$e2e_work/maps.qllens"
cat >"$profile" <<PROFILE
version 0.2
# Calibration photo #0 begin
calibrationPhotoFile=$photo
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

"$gridcal" -load "$profile" >"$e2e_work/gridcal.log" 2>&1 &
pid=$!
e2e_pids="$pid $e2e_pids"
window=$(e2e_wait_window "Orvane Software lens analysis tool" 30)
if [ -z "$window" ]; then
  e2e_fail "the main window never came"
  cat "$e2e_work/gridcal.log" >&2
  e2e_finish
  exit 1
fi
sleep 0.5
e2e_shot "$window" frame

# Row 1 of the grid: below the column labels, right of the row labels.
xdotool windowactivate --sync "$window" >/dev/null 2>&1
xdotool mousemove --window "$window" 200 90 click 3
sleep 0.8
e2e_shot "$window" popup
# The menu opens below the pointer: its title, then "Generate Distortion Map ...".
xdotool mousemove --window "$window" 260 132 click 1
question=$(e2e_wait_window "^Question$" 30)
if [ -z "$question" ]; then
  e2e_fail "the folder question never came"
else
  e2e_shot "$question" question
  e2e_keys "$question" Return
fi
tries=0
while [ ! -f "$e2e_work/shots/Processed/photo_DistortionMap.exr" ] && [ "$tries" -lt 300 ]; do
  sleep 0.1
  tries=$((tries + 1))
done
[ -f "$e2e_work/shots/Processed/photo_DistortionMap.exr" ] || e2e_fail "no Processed/photo_DistortionMap.exr"

# Correction menu, Test correction.
e2e_keys "$window" alt+c
sleep 0.5
xdotool key Return
viewer=$(e2e_wait_window "Calibration image \[corrected\]" 30)
if [ -z "$viewer" ]; then
  e2e_fail "the corrected view never came"
else
  sleep 0.5
  e2e_shot "$viewer" corrected
  e2e_keys "$viewer" Escape
  sleep 0.5
fi

e2e_keys "$window" ctrl+q
e2e_wait_exit "$pid"
[ "$status" = 0 ] || { e2e_fail "Ctrl+Q: the program ended with '$status'"; tail -40 "$e2e_work/gridcal.log" >&2; }
e2e_finish || exit 1
echo "gridcal e2e maps: all checks passed"
