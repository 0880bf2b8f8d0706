#!/bin/sh
# The real gridcal: a calibrated profile opened with Profile > Open names its file in the title.
# After a change, Profile > Import asks the discard question: Cancel keeps everything, No goes on to
# the chooser and the importer. The imported lens is a new document: the title names no file, and
# Ctrl+S opens the save chooser instead of writing over the file opened before, whose bytes stay;
# the name given there then holds the imported lens and is in the title.
# Usage: importsave.sh <gridcal binary> [<lenscli binary>]
set -u
gridcal=$1
. "$(dirname "$0")/lib.sh"
e2e_start

title="Orvane Software lens analysis tool"
calibrated="$e2e_work/calibrated.qllens"
e2e_profile "$calibrated" "$e2e_work/photo.jpg" 1
cp "$calibrated" "$e2e_work/calibrated.orig"
cat >"$e2e_work/db.xml" <<'XML'
<lensdatabase version="1">
  <lens><maker>Acme</maker><model>Zoom</model><cropfactor>1</cropfactor><calibration>
    <distortion model="poly5" focal="18" k1="-0.01" k2="0.002"/>
    <distortion model="poly5" focal="55" k1="0.004"/>
  </calibration></lens>
</lensdatabase>
XML

# The main window's title becomes the text given within 10 s; status 1 otherwise.
title_is() {
  until=$(($(e2e_now) + 10))
  while [ "$(xdotool getwindowname "$e2e_main" 2>/dev/null)" != "$1" ]; do
    [ "$(e2e_now)" -lt "$until" ] && e2e_in_time || return 1
    sleep 0.1
  done
}
untouched() {
  cmp -s "$calibrated" "$e2e_work/calibrated.orig" || e2e_fail "$1: the opened file was written"
}

e2e_launch || { e2e_finish; exit 1; }
title_is "$title" || e2e_fail "a new profile's title: $(xdotool getwindowname "$e2e_main")"

# Profile > Open: the file is in the title.
if e2e_press "$e2e_main" ctrl+o "^Open lens file$"; then
  e2e_choose "Open lens file" "$calibrated"
  title_is "$title - $calibrated" || e2e_fail "after Open the title is '$(xdotool getwindowname "$e2e_main")'"
fi

# A double click on row 1's focal length, OK: the profile is modified.
e2e_modify

# Profile > Import asks first; Cancel stops there.
if e2e_menu_window "^Question$" "$e2e_main" alt+f i; then
  e2e_shot "$e2e_found" import-question
  e2e_keys "$e2e_found" Escape
  e2e_wait_gone "^Question$"
  ! e2e_wait_any_for 3 "^Select file to import$" || e2e_fail "Cancel went on to the chooser"
fi
# No goes on: the chooser, then the importer, whose one lens is taken with OK.
if e2e_menu_window "^Question$" "$e2e_main" alt+f i; then
  e2e_keys "$e2e_found" alt+n
  e2e_wait_gone "^Question$"
  e2e_choose "Select file to import" "$e2e_work/db.xml"
  importer=$(e2e_wait_window "^Lensfun file importer$")
  if [ -z "$importer" ]; then
    e2e_fail "the importer never came"
  else
    e2e_shot "$importer" importer
    # The list has the focus: Down selects the lens, Tab goes to OK, space presses it.
    e2e_keys "$importer" Down
    e2e_keys "$importer" Tab space
    e2e_wait_gone "^Lensfun file importer$"
  fi
fi
title_is "$title" || e2e_fail "after Import the title is '$(xdotool getwindowname "$e2e_main")'"
untouched "Import"

# Ctrl+S asks for a name; the opened file keeps its bytes, the name given holds the lens.
if e2e_press "$e2e_main" ctrl+s "^Save lens file as$"; then
  untouched "Ctrl+S"
  e2e_choose "Save lens file as" "$e2e_work/imported.qllens"
  e2e_wait_file "$e2e_work/imported.qllens" || e2e_fail "nothing saved"
  grep -qx 'focalLength=18.000' "$e2e_work/imported.qllens" && grep -qx 'focalLength=55.000' "$e2e_work/imported.qllens" ||
    e2e_fail "saved: $(cat "$e2e_work/imported.qllens")"
  title_is "$title - $e2e_work/imported.qllens" || e2e_fail "after Save the title is '$(xdotool getwindowname "$e2e_main")'"
else
  e2e_fail "Ctrl+S after Import asked for no name"
fi
untouched "Save"

# Saved: Ctrl+Q asks nothing and ends the program.
e2e_quit
e2e_finish || exit 1
echo "gridcal e2e import and save: all checks passed"
