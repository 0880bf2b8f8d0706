# Helpers for end-to-end runs of gridcal's real windows: a private X server with a window
# manager, waiting for windows by name, keys and text, and screenshots checked for the window.
# Source it, call e2e_start, drive the program, end with e2e_finish.
#   e2e_start                        Xvfb (1280 x 1024 x 24) on a free display with openbox; fresh
#                                    HOME and TMPDIR; everything started is stopped on exit. With
#                                    E2E_USE_DISPLAY=1 the X server of DISPLAY (such as xvfb-run's)
#                                    is used instead of a new one
#   e2e_wait_window NAME [SECONDS]   the id of the first visible window whose name matches
#   e2e_keys WINDOW KEY...           xdotool key names (Return, Escape, alt+F4 ...) to the window
#   e2e_type WINDOW TEXT             typed into the window's focused control
#   e2e_shot WINDOW LABEL [COLOUR:MIN]...
#                                    a screenshot of the screen, cropped to the window's geometry;
#                                    fails when the crop is one uniform colour or holds fewer than
#                                    MIN pixels of a colour
#   e2e_wait_exit PID                waits up to 20 s for the process to end; status becomes its
#                                    exit status, or "running" (call it in the shell that started it)
#   e2e_fail TEXT                    records a failure
#   e2e_finish                       exit status; the screenshots of a failed run are kept in
#                                    E2E_KEEP (default: a folder under the build's temporary folder)

e2e_failures=0
e2e_pids=""

e2e_fail() {
  echo "FAIL: $*" >&2
  e2e_failures=$((e2e_failures + 1))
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
  if [ "${E2E_USE_DISPLAY:-}" = 1 ]; then
    e2e_session
    return
  fi
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$e2e_work/display" 2>"$e2e_work/xvfb.log" &
  e2e_pids="$!"
  tries=0
  while [ ! -s "$e2e_work/display" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 200 ]; then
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
  openbox --sm-disable >"$e2e_work/openbox.log" 2>&1 &
  e2e_pids="$! $e2e_pids"
}

e2e_wait_window() {
  timeout "${2:-60}" xdotool search --sync --onlyvisible --name "$1" 2>/dev/null | head -n 1
}

e2e_keys() {
  window=$1
  shift
  xdotool windowactivate --sync "$window" >/dev/null 2>&1 || xdotool windowfocus --sync "$window"
  xdotool key --clearmodifiers "$@"
}

e2e_type() {
  xdotool windowactivate --sync "$1" >/dev/null 2>&1 || xdotool windowfocus --sync "$1"
  xdotool type --clearmodifiers --delay 20 "$2"
}

e2e_shot() {
  window=$1
  label=$2
  shift 2
  shot="$e2e_shots/$label.png"
  import -window root "$e2e_shots/screen.png" || { e2e_fail "$label: no screenshot"; return; }
  eval "$(xdotool getwindowgeometry --shell "$window")"
  convert "$e2e_shots/screen.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$shot"
  colours=$(identify -format '%k' "$shot")
  [ "$colours" -gt 1 ] || e2e_fail "$label: the window's area (${WIDTH}x${HEIGHT}+${X}+${Y}) is uniform"
  for wanted in "$@"; do
    colour=${wanted%:*}
    least=${wanted##*:}
    count=$(convert "$shot" -fill black +opaque "$colour" -fill white -opaque "$colour" \
      -format '%[fx:round(mean*w*h)]' info:)
    [ "$count" -ge "$least" ] || e2e_fail "$label: $count pixels of $colour, expected at least $least"
  done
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
  tries=0
  status=running
  while [ "$tries" -lt 400 ]; do
    if ! kill -0 "$1" 2>/dev/null || [ "$(ps -o stat= -p "$1" 2>/dev/null | cut -c1)" = Z ]; then
      wait "$1"
      status=$?
      return
    fi
    sleep 0.05
    tries=$((tries + 1))
  done
}
