#!/bin/sh
# The real gridcal with "Show detection details" turned on in the Analysis menu: Analyze shows
# the viewer titled by the photo's name with red crosses and blue rings; Escape lets the
# analysis end, OK closes it.
# Usage: details.sh <gridcal binary> <lenscli binary>
set -u
gridcal=$1
lenscli=$2
. "$(dirname "$0")/lib.sh"
e2e_start

mkdir -p "$e2e_work/photos"
photo="$e2e_work/photos/photo.jpg"
e2e_photo "$photo" "$lenscli" || { e2e_finish; exit 1; }
e2e_profile "$e2e_work/details.qllens" "$photo" 0
e2e_launch -load "$e2e_work/details.qllens" || { e2e_finish; exit 1; }

# "Show detection details" is the menu's last item but one.
e2e_menu "$e2e_main" alt+n End Up Return
if e2e_press "$e2e_main" alt+a "^Analyzing photos...$"; then
  analysis=$e2e_found
  viewer=$(e2e_wait_window "photo\.jpg")
  if [ -z "$viewer" ]; then
    e2e_fail "the detection viewer never came"
  else
    e2e_shot "$viewer" details "#FF0000:100" "#0000FF:100"
    e2e_keys "$viewer" Escape
    e2e_wait_gone "photo\.jpg"
  fi
  e2e_until_gone "$analysis" "^Analyzing photos...$" alt+o
fi

# The analysed profile is modified: Ctrl+Q asks, No ends the program.
e2e_keys "$e2e_main" ctrl+q
question=$(e2e_wait_window "^Question$")
if [ -n "$question" ]; then
  e2e_keys "$question" alt+n
else
  e2e_fail "Ctrl+Q asked nothing"
fi
e2e_wait_exit "$e2e_pid"
[ "$status" = 0 ] || { e2e_fail "the program ended with '$status'"; tail -40 "$e2e_work/gridcal.log" >&2; }
grep -q '^options.debug_grids = 1' "$HOME/.gridcal" 2>/dev/null || e2e_fail "the details were not on"
e2e_finish || exit 1
echo "gridcal e2e details: all checks passed"
