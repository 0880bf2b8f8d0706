#!/bin/sh
# The real gridcal: Analysis > "Print Test Chart...", Save through the chooser; the PostScript
# file renders in Ghostscript; Cancel closes the dialog and Ctrl+Q ends the program.
# Usage: chart.sh <gridcal binary>
set -u
gridcal=$1
. "$(dirname "$0")/lib.sh"
e2e_start

e2e_launch || { e2e_finish; exit 1; }
chart="$e2e_work/chart.ps"
if e2e_menu_window "^Print Callibration Grid$" "$e2e_main" alt+n c; then
  dialog=$e2e_found
  e2e_shot "$dialog" dialog
  e2e_keys "$dialog" alt+s
  e2e_choose "Choose file name..." "$chart"
  e2e_wait_file "$chart" || e2e_fail "no chart.ps"
  e2e_keys "$dialog" alt+c
  e2e_wait_gone "^Print Callibration Grid$"
fi
if [ -s "$chart" ]; then
  gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pnggray -r30 -sOutputFile="$e2e_shots/chart.png" "$chart" ||
    e2e_fail "Ghostscript could not render chart.ps"
  black=$(convert "$e2e_shots/chart.png" -threshold 50% -negate -format '%[fx:round(mean*w*h)]' info: 2>/dev/null)
  [ "${black:-0}" -gt 1000 ] || e2e_fail "the rendered chart holds ${black:-no} dark pixels"
fi
e2e_quit
e2e_finish || exit 1
echo "gridcal e2e chart: all checks passed"
