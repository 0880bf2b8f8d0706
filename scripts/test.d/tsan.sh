#!/usr/bin/env bash
# ThreadSanitizer build of the test programs labelled "threads" (library and programs alike), and their run;
# those also labelled "display" run apart, one at a time, under Xvfb.
set -euo pipefail
: "${ROOT:?}" "${JOBS:=4}"
build="$ROOT/build/tsan"
compilers=()
if command -v clang++ >/dev/null 2>&1 && command -v clang >/dev/null 2>&1; then
  compilers=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
fi

# Few test programs per folder: a shared precompiled header would cost about what it saves.
cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUTILS_TSAN=ON -DQUTILS_BUILD_BENCH=OFF -DQUTILS_PCH=OFF "${compilers[@]}" >/dev/null

# The build lists every test program with its labels: "target|label,label".
targets=()
display=()
while IFS='|' read -r target labels; do
  [ -n "$target" ] || continue
  labels=${labels//\\/}  # the list escapes the commas
  case ",$labels," in
    *,threads,*) targets+=("$target") ;;
    *) continue ;;
  esac
  case ",$labels," in
    *,display,*) display+=("$target") ;;
  esac
done <"$build/test_targets.txt"
if [ ${#targets[@]} -eq 0 ]; then
  echo "tsan: no tests labelled threads"
  exit 0
fi
build_start=$SECONDS
# At a lower priority: scripts/test runs the display tests beside it. Only the build: the tests
# check thread priorities against a normal-priority process.
nice -n 10 cmake --build "$build" -j "$JOBS" --target "${targets[@]}"
echo "time: tsan build $((SECONDS - build_start)) s"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
# Results for scripts/test's list of skipped tests.
junit() { [ -z "${JUNIT:-}" ] || echo --output-junit "$JUNIT/$1.xml" --test-output-size-passed 1000000; }
# shellcheck disable=SC2046
(cd "$build" && ctest --output-on-failure -j "$JOBS" -L threads -LE display $(junit tsan))
if [ ${#display[@]} -gt 0 ]; then
  command -v xvfb-run >/dev/null || { echo "tsan: xvfb-run is missing (scripts/deps installs it)" >&2; exit 1; }
  # The programs' runs: each target and its ctest-env variants (<target>_<suffix>).
  names="^($(IFS='|'; echo "${display[*]}"))(_.+)?\$"
  # shellcheck disable=SC2046
  QUTILS_TEST_DISPLAY=1 xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
    bash -c 'cd "$1" && ctest --output-on-failure -j 1 -L threads -R "$2" $3' tsan "$build" "$names" "$(junit tsan-display)"
fi
echo "tsan: threads tests passed"
