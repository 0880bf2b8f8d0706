# Helpers for end-to-end runs of gridcal's real windows: a private X server with a window
# manager, waiting for windows by name, keys and text, and screenshots checked for the window.
# Source it, call e2e_start, drive the program, end with e2e_finish.
# Every wait polls for the state it needs (a window mapped and viewable, focus, a file written, a
# process ended) until the test's one time limit: E2E_SECONDS (default 240) from e2e_start, which
# the test's ctest time-out leaves room after. Waits after the limit fail at once.
#   e2e_start                        Xvfb (1280 x 1024 x 24) on a free display with openbox; fresh
#                                    HOME and TMPDIR; everything started is stopped on exit. With
#                                    E2E_USE_DISPLAY=1 the X server of DISPLAY (such as xvfb-run's)
#                                    is used instead of a new one
#   e2e_wait_window NAME             the id of the first viewable window whose name matches
#   e2e_keys WINDOW KEY...           xdotool key names (Return, Escape, alt+F4 ...) to the window,
#                                    once it is active (or focused)
#   e2e_type WINDOW TEXT             typed into the window's focused control
#   e2e_shot WINDOW LABEL [COLOUR:MIN]...
#                                    a screenshot of the screen, cropped to the window's geometry;
#                                    fails when the crop stays one uniform colour or holds fewer than
#                                    MIN pixels of a colour (tried again while the window draws)
#   e2e_wait_exit PID                waits for the process to end; status becomes its exit status,
#                                    or "running" (call it in the shell that started it)
#   e2e_wait_gone NAME               waits until no viewable window's name matches; fails if one stays
#   e2e_wait_any NAME...             e2e_found: the first viewable window matching one of the
#                                    names, e2e_which: that name; status 1 at the time limit
#   e2e_press WINDOW KEY NAME...     the key to the window until one of the windows named shows
#                                    (e2e_found, e2e_which), again every 30 s
#   e2e_until_gone WINDOW NAME KEY   the key to the window once a second until no window matches
#                                    the name (a button that is enabled when the work is done)
#   e2e_wait_file PATH               waits until the file exists and is not empty
#   e2e_menu WINDOW KEY...           the window active, its first key opens a menu (alt+letter);
#                                    once the menu shows, the other keys go to it
#   e2e_menu_window NAME WINDOW KEY...
#                                    e2e_menu until a window of that name shows (e2e_found)
#   e2e_choose TITLE PATH            in the file or folder chooser of that title: alt+Home, ctrl+L,
#                                    the path typed, Return (again while the chooser stays); waits
#                                    until the chooser is gone
#   e2e_profile FILE PHOTO FLAGS     a one-row .qllens for the photo (35 mm, k1 -0.05)
#   e2e_modify                       a double click on row 1's focal length, OK in its dialog: the
#                                    profile counts as modified
#   e2e_photo FILE LENSCLI           a calibration photo: the 3:2 chart rendered by Ghostscript,
#                                    bent by k1 -0.05 at 35 mm, a JPEG tagged 35 mm
#   e2e_launch ARG...                gridcal ($gridcal) started with the arguments; e2e_pid, and
#                                    e2e_main the main window (empty, with a failure, when none)
#   e2e_fail TEXT                    records a failure, with a screenshot
#   e2e_finish                       exit status; the screenshots of a failed run are kept in
#                                    E2E_KEEP (default: a folder under the build's temporary folder)

e2e_failures=0
e2e_pids=""
# Seconds since the epoch (sh has no SECONDS).
e2e_now() {
  date +%s
}
e2e_deadline=$(($(e2e_now) + ${E2E_SECONDS:-240}))

# Status 0 while the test's time limit has not passed.
e2e_in_time() {
  [ "$(e2e_now)" -lt "$e2e_deadline" ]
}

# The first viewable window whose name matches (empty when none); a window that goes away while
# xdotool looks is not an error.
e2e_visible() {
  xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1
}

e2e_fail() {
  echo "FAIL: $*" >&2
  e2e_failures=$((e2e_failures + 1))
  # The screen as it was, for the person reading the failure.
  [ -z "${e2e_shots:-}" ] || import -window root "$e2e_shots/failure-$e2e_failures.png" 2>/dev/null || true
}

e2e_stop() {
  for pid in $e2e_pids; do kill "$pid" 2>/dev/null; done
  for pid in $e2e_pids; do wait "$pid" 2>/dev/null; done
  e2e_pids=""
  if [ -n "${e2e_work:-}" ]; then rm -rf "$e2e_work"; fi
}

e2e_start() {
  e2e_work=$(mktemp -d)
  e2e_shots="$e2e_work/shots"
  mkdir -p "$e2e_shots" "$e2e_work/home" "$e2e_work/tmp"
  trap e2e_stop EXIT
  e2e_deadline=$(($(e2e_now) + ${E2E_SECONDS:-240}))
  if [ "${E2E_USE_DISPLAY:-}" = 1 ]; then
    e2e_session
    return
  fi
  # -noreset: a reset when the last client leaves drops a client that connects meanwhile.
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -noreset -nolisten tcp 3>"$e2e_work/display" 2>"$e2e_work/xvfb.log" &
  e2e_pids="$!"
  while [ ! -s "$e2e_work/display" ]; do
    if ! e2e_in_time || ! kill -0 "$e2e_pids" 2>/dev/null; then
      cat "$e2e_work/xvfb.log" >&2
      echo "e2e: Xvfb did not start" >&2
      exit 1
    fi
    sleep 0.05
  done
  DISPLAY=":$(head -n 1 "$e2e_work/display")"
  export DISPLAY
  e2e_session
}

# Fresh home and temporary folders, the toolkit's settings and openbox on DISPLAY.
e2e_session() {
  HOME="$e2e_work/home"
  TMPDIR="$e2e_work/tmp"
  GDK_BACKEND=x11
  NO_AT_BRIDGE=1
  export HOME TMPDIR GDK_BACKEND NO_AT_BRIDGE
  # A window mapped while openbox is still starting is never managed, even once the manager has
  # marked the screen as its own: wait for the command openbox runs when its start-up is over.
  openbox --sm-disable --startup "touch $e2e_work/wm-ready" >"$e2e_work/openbox.log" 2>&1 &
  e2e_pids="$! $e2e_pids"
  until [ -e "$e2e_work/wm-ready" ]; do
    if ! e2e_in_time; then
      cat "$e2e_work/openbox.log" >&2
      echo "e2e: the window manager did not start" >&2
      exit 1
    fi
    sleep 0.05
  done
}

e2e_wait_window() {
  found=$(e2e_visible "$1")
  while [ -z "$found" ] && e2e_in_time; do
    sleep 0.1
    found=$(e2e_visible "$1")
  done
  echo "$found"
}

# The window made active through the window manager, or given the focus when that does not take
# within 5 s; status 1 when neither holds by the time limit.
e2e_activate() {
  xdotool windowactivate "$1" >/dev/null 2>&1
  tries=0
  while [ "$(xdotool getactivewindow 2>/dev/null)" != "$(($1))" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 50 ] || ! e2e_in_time; then
      xdotool windowfocus "$1" >/dev/null 2>&1
      while [ "$(xdotool getwindowfocus 2>/dev/null)" != "$(($1))" ]; do
        e2e_in_time || return 1
        sleep 0.1
        xdotool windowfocus "$1" >/dev/null 2>&1
      done
      return 0
    fi
    sleep 0.1
  done
}

e2e_keys() {
  window=$1
  shift
  e2e_activate "$window"
  xdotool key --clearmodifiers "$@"
}

e2e_type() {
  e2e_activate "$1"
  xdotool type --clearmodifiers --delay 20 "$2"
}

e2e_shot() {
  window=$1
  label=$2
  shift 2
  shot="$e2e_shots/$label.png"
  # A window still drawing fails the checks: they are tried again until the time limit.
  while :; do
    e2e_shot_problem=
    if ! import -window root "$e2e_shots/screen.png"; then
      e2e_shot_problem="no screenshot"
    else
      eval "$(xdotool getwindowgeometry --shell "$window")"
      convert "$e2e_shots/screen.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$shot"
      colours=$(identify -format '%k' "$shot")
      [ "$colours" -gt 1 ] || e2e_shot_problem="the window's area (${WIDTH}x${HEIGHT}+${X}+${Y}) is uniform"
      for wanted in "$@"; do
        colour=${wanted%:*}
        least=${wanted##*:}
        count=$(convert "$shot" -fill black +opaque "$colour" -fill white -opaque "$colour" \
          -format '%[fx:round(mean*w*h)]' info:)
        [ "$count" -ge "$least" ] || e2e_shot_problem="$count pixels of $colour, expected at least $least"
      done
    fi
    [ -n "$e2e_shot_problem" ] || return 0
    e2e_in_time || break
    sleep 0.3
  done
  e2e_fail "$label: $e2e_shot_problem"
}

e2e_finish() {
  if [ "$e2e_failures" -ne 0 ]; then
    keep=${E2E_KEEP:-$(mktemp -d "${E2E_KEEP_BASE:-/tmp}/gridcal-e2e-XXXXXX")}
    mkdir -p "$keep"
    cp "$e2e_shots"/*.png "$keep"/ 2>/dev/null
    echo "e2e: $e2e_failures failures; screenshots kept in $keep" >&2
    return 1
  fi
  return 0
}

e2e_wait_exit() {
  status=running
  while :; do
    if ! kill -0 "$1" 2>/dev/null || [ "$(ps -o stat= -p "$1" 2>/dev/null | cut -c1)" = Z ]; then
      wait "$1"
      status=$?
      return
    fi
    e2e_in_time || return
    sleep 0.05
  done
}

e2e_wait_gone() {
  while [ -n "$(e2e_visible "$1")" ]; do
    if ! e2e_in_time; then
      e2e_fail "the window '$1' stayed"
      return 1
    fi
    sleep 0.1
  done
  return 0
}

# Status 0 once no viewable window's name matches, within the seconds given (and the time limit).
e2e_gone_within() {
  until=$(($(e2e_now) + $1))
  while [ -n "$(e2e_visible "$2")" ]; do
    [ "$(e2e_now)" -lt "$until" ] && e2e_in_time || return 1
    sleep 0.1
  done
}

# e2e_wait_any for at most the given seconds (within the time limit).
e2e_wait_any_for() {
  until=$(($(e2e_now) + $1))
  shift
  e2e_found=
  e2e_which=
  while :; do
    for name in "$@"; do
      e2e_found=$(e2e_visible "$name")
      if [ -n "$e2e_found" ]; then
        e2e_which=$name
        return 0
      fi
    done
    [ "$(e2e_now)" -lt "$until" ] && e2e_in_time || return 1
    sleep 0.1
  done
}

e2e_wait_any() {
  e2e_wait_any_for "$((e2e_deadline - $(e2e_now)))" "$@"
}

e2e_press() {
  window=$1
  key=$2
  shift 2
  while e2e_in_time; do
    e2e_keys "$window" "$key"
    e2e_wait_any_for 30 "$@" && return 0
  done
  e2e_fail "$key brought none of: $*"
  return 1
}

e2e_until_gone() {
  while [ -n "$(e2e_visible "$2")" ]; do
    if ! e2e_in_time; then
      e2e_fail "the window '$2' stayed"
      return 1
    fi
    e2e_keys "$1" "$3"
    sleep 1
  done
  return 0
}

e2e_wait_file() {
  while [ ! -s "$1" ]; do
    e2e_in_time || return 1
    sleep 0.1
  done
  return 0
}

# The visible children of the root: openbox's frames and the windows mapped without the window
# manager (menus); the newest is listed last.
e2e_toplevels() {
  xdotool search --onlyvisible --maxdepth 1 "" 2>/dev/null
}

e2e_popups() {
  e2e_toplevels | wc -l
}

e2e_menu() {
  window=$1
  key=$2
  shift 2
  while e2e_in_time; do
    before=$(e2e_popups)
    e2e_activate "$window"
    xdotool key --clearmodifiers "$key"
    tries=0
    while [ "$(e2e_popups)" -le "$before" ] && [ "$tries" -lt 100 ] && e2e_in_time; do
      sleep 0.1
      tries=$((tries + 1))
    done
    if [ "$(e2e_popups)" -gt "$before" ]; then
      [ $# -eq 0 ] || xdotool key --clearmodifiers "$@"
      return 0
    fi
    # No menu: whatever took the key is let go before the next try.
    xdotool key Escape
  done
  e2e_fail "the menu of $key never showed"
  return 1
}

# A menu command that opens a window: the menu keys again (every 20 s) until a window of that
# name shows; keys sent before the menu took the keyboard leave the menu open, Escape closes it.
e2e_menu_window() {
  name=$1
  shift
  while e2e_in_time; do
    e2e_menu "$@" && e2e_wait_any_for 20 "$name" && return 0
    xdotool key Escape
  done
  e2e_fail "the menu keys $* opened no '$name'"
  return 1
}

e2e_choose() {
  chooser=$(e2e_wait_window "^$1\$")
  if [ -z "$chooser" ]; then
    e2e_fail "the chooser '$1' never came"
    return 1
  fi
  # A chooser may take keys only once it has settled: the path again until it closes.
  while [ -n "$(e2e_visible "^$1\$")" ] && e2e_in_time; do
    e2e_activate "$chooser" || break
    # Out of "Recent" (where a typed folder is not taken) into the home folder first.
    xdotool key --clearmodifiers alt+Home
    xdotool key --clearmodifiers ctrl+l
    xdotool key --clearmodifiers ctrl+a
    xdotool type --clearmodifiers --delay 20 "$2"
    # The location field completes names as they are typed: what it added is cut off.
    xdotool key --clearmodifiers shift+End Delete Return
    e2e_gone_within 10 "^$1\$" && return 0
    # A folder chooser may first go into the folder typed; Return again takes it.
    e2e_activate "$chooser" && [ -n "$(e2e_visible "^$1\$")" ] && xdotool key --clearmodifiers Return
    e2e_gone_within 10 "^$1\$" && return 0
  done
  e2e_wait_gone "^$1\$"
}

e2e_profile() {
  cat >"$1" <<PROFILE
version 0.2
# Calibration photo #0 begin
calibrationPhotoFile=$2
focalLength=35.000
k0=1.0000000
k1=-0.0500000
k2=0.0000000
squeeze=1.0000000
lambda_x=0.0000000
lambda_y=0.0000000
flags=$3
# Calibration photo #0 end
PROFILE
}

e2e_photo() {
  folder=$(dirname "$1")
  "$2" chart --aspect 3:2 "$folder/chart.ps" >/dev/null &&
    gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pnggray -r80 -sOutputFile="$folder/page.png" "$folder/chart.ps" ||
    { e2e_fail "the chart did not render"; return 1; }
  # The chart's frame in points, cut from the page and turned to landscape with a white border.
  height=$(identify -format %h "$folder/page.png")
  crop=$(awk -v h="$height" 'BEGIN { s = 80 / 72; d = 18.94737; x0 = 55.68420; y0 = 49; xr = 26 * d + x0
    yt = 38 * d + y0; printf "%dx%d+%d+%d", (xr - x0) * s + 0.5, (yt - y0) * s + 0.5, x0 * s + 0.5, h - yt * s + 0.5 }')
  convert "$folder/page.png" -crop "$crop" +repage -rotate 90 -background white -gravity center -extent 1200x800 \
    -type Grayscale "$folder/chart.png"
  e2e_profile "$folder/bend.qllens" "$folder/chart.png" 1
  "$2" distort "$folder/chart.png" "$folder/bent.png" --profile "$folder/bend.qllens" --focal 35 >/dev/null &&
    convert "$folder/bent.png" -depth 8 -quality 95 "$1" &&
    exiftool -q -overwrite_original -FocalLengthIn35mmFormat=35 "$1" ||
    { e2e_fail "the calibration photo was not made"; return 1; }
  rm -f "$folder/page.png" "$folder/chart.png" "$folder/bent.png" "$folder/bend.qllens" "$folder/chart.ps"
}

# The y of the grid's row 1 in the main window (below the menu bar and the column labels).
e2e_row1=80

e2e_modify() {
  e2e_activate "$e2e_main"
  xdotool mousemove --window "$e2e_main" 370 "$e2e_row1" click --repeat 2 --delay 120 1
  edit=$(e2e_wait_window "^Edit focal length$")
  if [ -z "$edit" ]; then
    e2e_fail "the focal length dialog never came"
    return 1
  fi
  e2e_shot "$edit" focal
  e2e_keys "$edit" Return
  e2e_wait_gone "^Edit focal length$"
}

e2e_launch() {
  "$gridcal" "$@" >"$e2e_work/gridcal.log" 2>&1 &
  e2e_pid=$!
  e2e_pids="$e2e_pid $e2e_pids"
  e2e_main=$(e2e_wait_window "Orvane Software lens analysis tool")
  if [ -z "$e2e_main" ]; then
    e2e_fail "the main window never came"
    cat "$e2e_work/gridcal.log" >&2
    return 1
  fi
  # The window manager's frame at the top left: grid cells sit at known places.
  outer=$(xwininfo -id "$e2e_main" -tree | sed -n 's/^ *Parent window id: \(0x[0-9a-f]*\).*/\1/p')
  [ -n "$outer" ] || outer=$e2e_main
  xdotool windowmove "$outer" 0 0 >/dev/null 2>&1
  while e2e_in_time; do
    eval "$(xdotool getwindowgeometry --shell "$outer")"
    [ "$X" -eq 0 ] && [ "$Y" -eq 0 ] && break
    sleep 0.1
  done
  e2e_outer=$outer
  # No tool tip in the way of the menus: the pointer rests off the buttons.
  xdotool mousemove 1270 1010
  return 0
}

# Ctrl+Q on an unmodified profile: the program ends with status 0.
e2e_quit() {
  e2e_keys "$e2e_main" ctrl+q
  e2e_wait_exit "$e2e_pid"
  [ "$status" = 0 ] || { e2e_fail "Ctrl+Q: the program ended with '$status'"; tail -40 "$e2e_work/gridcal.log" >&2; }
}
