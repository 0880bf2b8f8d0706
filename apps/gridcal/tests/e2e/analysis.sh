#!/bin/sh
# The real gridcal on a calibration photo bent by k1 -0.05: Add photos (chooser), Analyze, OK,
# Ctrl+S (chooser): the profile holds one analysed entry with a negative k1. Then the batch:
# Correct/Distort, Add files, the output folder, Process: "All images processed successfully",
# and the corrected photo analyses (lenscli) to |k1| below 0.01. Ctrl+Q ends the program.
# Usage: analysis.sh <gridcal binary> <lenscli binary>
set -u
gridcal=$1
lenscli=$2
. "$(dirname "$0")/lib.sh"
e2e_start

mkdir -p "$e2e_work/photos" "$e2e_work/out"
photo="$e2e_work/photos/photo.jpg"
lens="$e2e_work/lens.qllens"
e2e_photo "$photo" "$lenscli" || { e2e_finish; exit 1; }
e2e_launch || { e2e_finish; exit 1; }

e2e_keys "$e2e_main" alt+d
e2e_choose "Select calibration images" "$photo"
if e2e_press "$e2e_main" alt+a "^Analyzing photos...$"; then
  analysis=$e2e_found
  e2e_shot "$analysis" analysis
  # OK is enabled once the photo is analysed.
  e2e_until_gone "$analysis" "^Analyzing photos...$" alt+o
fi

e2e_keys "$e2e_main" ctrl+s
if e2e_wait_any "^Save lens file as$" "^Warning: problems with profile$"; then
  [ "$e2e_which" = "^Save lens file as$" ] || e2e_keys "$e2e_found" Return
  e2e_choose "Save lens file as" "$lens"
else
  e2e_fail "Ctrl+S asked for no file name"
fi
if e2e_wait_file "$lens"; then
  [ "$(grep -c '^flags=1$' "$lens")" = 1 ] || e2e_fail "the profile holds no single analysed entry: $(cat "$lens")"
  k1=$(sed -n 's/^k1=//p' "$lens")
  awk -v k="$k1" 'BEGIN { exit !(k < 0) }' || e2e_fail "k1 '$k1' has not the bend's sign"
else
  e2e_fail "no profile saved"
fi

# The batch over the photo with the analysed profile.
dialog=
if e2e_menu_window "^Distort/correct images$|^Warning: problems with profile$" "$e2e_main" alt+c c; then
  if [ "$(xdotool getwindowname "$e2e_found")" != "Distort/correct images" ]; then
    e2e_keys "$e2e_found" Return
    e2e_wait_any "^Distort/correct images$"
  fi
  dialog=$e2e_found
fi
if [ -z "$dialog" ]; then
  e2e_fail "the batch dialog never came"
else
  e2e_keys "$dialog" alt+f
  e2e_choose "Select image files" "$photo"
  e2e_keys "$dialog" alt+b
  e2e_choose "Choose output directory" "$e2e_work/out"
  e2e_shot "$dialog" batch
  e2e_keys "$dialog" alt+p
  if ! e2e_wait_any "^Information$" "^Error log$" "^Error$"; then
    e2e_fail "Process ended in no message"
  else
    e2e_shot "$e2e_found" outcome
    [ "$e2e_which" = "^Information$" ] || e2e_fail "the batch ended in '$e2e_which'"
    # The notice ends on Escape.
    e2e_keys "$e2e_found" Escape
    e2e_wait_gone "$e2e_which"
  fi
  # Its Close button.
  e2e_keys "$dialog" alt+c
  e2e_wait_gone "^Distort/correct images$"
fi
corrected="$e2e_work/out/photo_UnDistorted.jpg"
if [ -f "$corrected" ]; then
  k1=$("$lenscli" analyze "$corrected" --focal 35 2>/dev/null | sed -n 's/^k1=//p')
  awk -v k="$k1" 'BEGIN { exit !(k != "" && k < 0.01 && k > -0.01) }' || e2e_fail "the corrected photo's k1 is '$k1'"
else
  e2e_fail "no out/photo_UnDistorted.jpg"
fi

e2e_quit
e2e_finish || exit 1
echo "gridcal e2e analysis and batch: all checks passed"
