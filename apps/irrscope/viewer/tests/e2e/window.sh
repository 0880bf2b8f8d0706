#!/usr/bin/env bash
# The program's way into the window under an X server: with no argument, a lone file name and
# "-up_axis y" start-up runs and ends (the main window does not exist yet) with exit code 0.
set -euo pipefail
irrscope=$1
for args in "" "some.qlmap" "-up_axis y"; do
  rc=0
  # shellcheck disable=SC2086
  timeout 60 "$irrscope" $args >/dev/null || rc=$?
  if [ "$rc" != 0 ]; then
    echo "FAIL: irrscope $args: exit code $rc" >&2
    exit 1
  fi
done
echo "irrscope window start-up: passed"
