#!/usr/bin/env bash
# The tests labelled "display", one at a time, under one Xvfb server with Mesa's software OpenGL.
set -euo pipefail
: "${ROOT:?}" "${BUILD:?}"
command -v xvfb-run >/dev/null || { echo "display: xvfb-run is missing (scripts/deps installs it)" >&2; exit 1; }

# -noreset: the server stays up between tests; a reset after the last client left could refuse
# the next test's connection. QUTILS_TEST_DISPLAY: a window test that finds no display fails
# instead of skipping.
export LIBGL_ALWAYS_SOFTWARE=1 GDK_BACKEND=x11 LP_NUM_THREADS=1 QUTILS_TEST_DISPLAY=1
junit=()
[ -z "${JUNIT:-}" ] || junit=(--output-junit "$JUNIT/display.xml" --test-output-size-passed 1000000)
xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" bash -c '
  set -euo pipefail
  renderer=$(glxinfo -B 2>&1) || { echo "$renderer" >&2; echo "display: glxinfo failed" >&2; exit 1; }
  if ! grep -q "llvmpipe" <<<"$renderer"; then
    echo "$renderer" >&2
    echo "display: the X server offers no llvmpipe OpenGL renderer" >&2
    exit 1
  fi
  if ! grep -q "|.*\bdisplay\b" "$1/test_targets.txt"; then
    echo "display: no tests labelled display"
    exit 0
  fi
  cd "$1" && shift && ctest --output-on-failure -j 1 -L display "$@"
  echo "display: tests passed"
' display "$BUILD" "${junit[@]}"
