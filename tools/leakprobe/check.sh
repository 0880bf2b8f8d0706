#!/bin/sh
# LeakSanitizer, with the project's options and suppression file, must report every leak the probe
# makes; a suppression that matches a frame below the project's callbacks would hide it.
# Usage: check.sh <leakprobe> <source folder>
set -u
probe=$1 root=$2
. "$root/scripts/test.d/sanitizer-options"
# The suppressions used are listed, for a leak that goes unreported.
LSAN_OPTIONS="$LSAN_OPTIONS:print_suppressions=1"
report=$(mktemp)
trap 'rm -f "$report"' EXIT
failed=0
# Allocations unwound by frame pointers (most tests), and without them as in the tests labelled
# opencl (cmake/QutilsTargets.cmake), there to all 30 frames LeakSanitizer keeps by default.
for unwind in fast_unwind_on_malloc=1 fast_unwind_on_malloc=0; do
  ASAN_OPTIONS="$ASAN_OPTIONS:$unwind" "$probe" >"$report" 2>&1
  if ! grep -q "^leakprobe: done" "$report"; then
    cat "$report"
    echo "leak check: the probe did not make its leaks" >&2
    exit 1
  fi
  missed=0
  for leak in "leakInToolkitHandler:a wxWidgets event handler" "leakInGLibCallback:a GLib main-loop callback" \
      "leakInOpenCLCallback:an OpenCL event callback (PoCL)"; do
    function=${leak%%:*} where=${leak#*:}
    if ! grep -q "#[0-9]* 0x[0-9a-f]* in .*$function" "$report"; then
      echo "leak check: LeakSanitizer did not report the leak in $where ($function, $unwind); scripts/lsan.supp hides it" >&2
      missed=1
    fi
  done
  if [ "$missed" -ne 0 ]; then
    sed -n '/Suppressions used/,$p' "$report"
    failed=1
  fi
done
[ "$failed" -eq 0 ] || exit 1
echo "leak check: the leaks in a toolkit handler, a GLib callback and an OpenCL callback are reported"
