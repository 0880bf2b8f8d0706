# An X server of its own for a window run (bash, sourced), and a window manager on it. Each
# process started is added to the caller's pids array, which its clean-up ends.

# Xvfb on a free display (the server picks it, so runs side by side do not clash), in DISPLAY;
# its display number and log in the folder given. -noreset: a reset when the last client leaves
# drops a client that connects meanwhile.
start_xserver() {
  local work=$1
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -noreset -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  pids+=("$!")
  for _ in $(seq 200); do
    [ -s "$work/display" ] && break
    sleep 0.05
  done
  [ -s "$work/display" ] || { cat "$work/xvfb.log" >&2; echo "FAIL: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -n 1 "$work/display")"
}

# openbox, once its start-up is over (at most 30 s): a window mapped while openbox is still
# starting is never managed, even once the manager has marked the screen as its own.
start_window_manager() {
  local work=$1 end=$((SECONDS + 30))
  openbox --sm-disable --startup "touch $work/wm-ready" >"$work/openbox.log" 2>&1 &
  pids+=("$!")
  until [ -e "$work/wm-ready" ]; do
    [ "$SECONDS" -lt "$end" ] || { cat "$work/openbox.log" >&2; echo "FAIL: the window manager did not start" >&2; exit 1; }
    sleep 0.1
  done
}
