#!/bin/sh
# The photo chooser's remembered settings disagree: a .jpg name stored with the PNG filter (a path
# typed while the PNG filter was on). Add photos opens on a filter that shows the photo; Cancel
# and Open both work without a toolkit assertion, and the filter stored afterwards is JPEG's.
# Every wait polls with a time limit.
# Usage: photofilter.sh <gridcal binary> [<lenscli binary>]
set -u
gridcal=$1
. "$(dirname "$0")/lib.sh"
e2e_start

mkdir -p "$e2e_work/photos"
convert -size 480x320 xc:gray "$e2e_work/photos/photo.jpg"
printf 'ad.dir = %s\nad.deffile = photo.jpg\nad.deffidx = 0\n' "$e2e_work/photos" >"$HOME/.gridcal"

QUTILS_DEBUG_OUTPUT=1 "$gridcal" >"$e2e_work/gridcal.log" 2>&1 &
pid=$!
e2e_pids="$pid $e2e_pids"
# The toolkit's assertions, as its own handler and the program's write them; the run stops at
# the first (the toolkit's handler would leave its dialog in the way).
no_assertion() {
  if grep -q '): assert ".*" failed in' "$e2e_work/gridcal.log"; then
    e2e_fail "$1: $(grep '): assert ".*" failed in' "$e2e_work/gridcal.log")"
    e2e_finish
    exit 1
  fi
}

if ! e2e_wait_any "^Orvane Software lens analysis tool$"; then
  e2e_fail "the main window never came"
  e2e_finish
  exit 1
fi
main=$e2e_found

# Cancel: the chooser goes away and nothing is added.
if e2e_press "$main" alt+d "^Select calibration images$"; then
  e2e_shot "$e2e_found" chooser
  e2e_keys "$e2e_found" Escape
  e2e_wait_gone "^Select calibration images$"
  no_assertion "Cancel"
fi

# Open: the remembered photo is selected; Return adds it, and the notice about its missing focal
# length follows.
if e2e_press "$main" alt+d "^Select calibration images$"; then
  e2e_keys "$e2e_found" Return
  e2e_wait_gone "^Select calibration images$"
  if e2e_wait_any "^Information$"; then
    e2e_keys "$e2e_found" Escape
    e2e_wait_gone "^Information$"
  else
    e2e_fail "Open added no photo"
  fi
  no_assertion "Open"
fi

# Ctrl+Q, No to the save question: the preferences hold the photo with the JPEG filter.
e2e_keys "$main" ctrl+q
if e2e_wait_any "^Question$"; then
  e2e_keys "$e2e_found" alt+n
else
  e2e_fail "no save question: the photo was not added"
fi
e2e_wait_exit "$pid"
[ "$status" = 0 ] || e2e_fail "the program ended with '$status'"
grep -qx 'ad.deffile = photo.jpg' "$HOME/.gridcal" || e2e_fail "stored name: $(grep deffile "$HOME/.gridcal")"
grep -qx 'ad.deffidx = 5' "$HOME/.gridcal" || e2e_fail "stored filter: $(grep deffidx "$HOME/.gridcal")"
no_assertion "the run"
e2e_finish || exit 1
echo "gridcal photo filter: all checks passed"
