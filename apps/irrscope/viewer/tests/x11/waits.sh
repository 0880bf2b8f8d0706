# The waits of the viewer's runs under an X server (bash): each polls for the state it needs
# until the run's one time limit, E2E_SECONDS (default 200) from when this file is sourced, which
# the ctest time-out leaves room after.
deadline=$((SECONDS + ${E2E_SECONDS:-200}))
in_time() { [ "$SECONDS" -lt "$deadline" ]; }

# Runs the command until it succeeds; status 1 at the time limit (waitfor_s: after at most the
# given seconds, for a step tried again).
waitfor() {
  until "$@" >/dev/null 2>&1; do
    in_time || return 1
    sleep 0.1
  done
}
waitfor_s() {
  local end=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$end" ] && in_time || return 1
    sleep 0.1
  done
}

# The id of the first viewable window whose name matches, once one is mapped.
window_named() {
  local id
  while :; do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    in_time || return 1
    sleep 0.1
  done
}
visible() { [ -n "$(xdotool search --onlyvisible --name "$1" 2>/dev/null)" ]; }
gone() { ! visible "$1"; }

# The input focus on the window.
focus() {
  xdotool windowfocus "$1" >/dev/null 2>&1 || true
  until [ "$(xdotool getwindowfocus 2>/dev/null)" = "$1" ]; do
    in_time || return 1
    sleep 0.1
    xdotool windowfocus "$1" >/dev/null 2>&1 || true
  done
}

# Status 0 once the process (a child of this shell, which bash reaps) has ended.
ended() { ! kill -0 "$1" 2>/dev/null; }
