#!/bin/sh
# The end-to-end helpers against a plain X client: its window is found by name, seen on the
# screenshot and closed by a key.
set -u
. "$(dirname "$0")/lib.sh"
e2e_start

xmessage -name e2echeck -title "e2e check window" -bg "#ff0000" -fg black -buttons okay:0 -default okay \
  "A window for the helpers" &
client=$!
e2e_pids="$client $e2e_pids"
window=$(e2e_wait_window "e2e check window")
if [ -z "$window" ]; then
  e2e_fail "the window never came"
else
  e2e_shot "$window" shown "#ff0000:1000"
  e2e_keys "$window" Return
  e2e_wait_exit "$client"
  [ "$status" != running ] || e2e_fail "Return did not close the window"
fi
e2e_finish || exit 1
echo "e2e helpers: all checks passed"
