# A window run of the viewer (bash, sourced; the run's name in $1, "wm" in $2 for a window
# manager): a scratch folder as the working folder, an X server of its own, fail(), the waits
# and the canvas's pictures. The clean-up ends the program in $pid and every process in pids;
# a failure keeps the screen as /tmp/irrscope-NAME-failed.png.
export LIBGL_ALWAYS_SOFTWARE=1 LP_NUM_THREADS=1 GDK_BACKEND=x11
session_name=$1
session_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
pid=
pids=()
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -e "$work/failed.png" ] && cp "$work/failed.png" "/tmp/irrscope-$session_name-failed.png"
  rm -rf "$work"
}
trap cleanup EXIT
. "$session_dir/../../../../../libs/qutils/core/tests/support/xserver.sh"
start_xserver "$work"
cd "$work"
fail() {
  import -window root failed.png 2>/dev/null || true
  echo "FAIL: $*" >&2
  [ -f out.txt ] && sed 's/^/  out: /' out.txt >&2
  exit 1
}
. "$session_dir/waits.sh"
[ "${2:-}" != wm ] || start_window_manager "$work"

# The canvas of the window $win: its largest child; its size and place on the screen into cw, ch,
# cx and cy.
find_canvas() {
  local line at
  line=$(xwininfo -tree -id "$win" | awk '$NF ~ /^\+[0-9]+\+[0-9]+$/ && $(NF-1) ~ /^[0-9]+x[0-9]+\+/ {
      split($(NF-1), g, /[x+]/); if (g[1] * g[2] > best) { best = g[1] * g[2]; size = g[1] " " g[2]; at = $NF } }
    END { if (best) print size, at }')
  [ -n "$line" ] || return 1
  read -r cw ch at <<<"$line"
  at=${at#+}
  cx=${at%%+*} cy=${at#*+}
}
# The canvas's picture.
shot() { import -window root -crop "${cw}x${ch}+$cx+$cy" +repage "$1"; }
# More than the background and the selection colours in the picture.
drawn() { [ "$(convert "$1" -unique-colors -format '%w' info:)" -gt 3 ]; }
differing() { compare -metric AE "$1" "$2" null: 2>&1 || true; }
# A drawn picture that two shots in a row agree on, into $1 (polled, one shot a try).
steady() {
  shot steady_b.png || return 1
  if [ -f steady_a.png ] && [ "$(differing steady_a.png steady_b.png)" = 0 ] && drawn steady_b.png; then
    mv steady_b.png "$1"
    rm -f steady_a.png
    return 0
  fi
  mv steady_b.png steady_a.png
  return 1
}
