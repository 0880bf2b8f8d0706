#!/usr/bin/env bash
# ThreadSanitizer build of the test programs labelled "threads" (library and programs alike), and their run.
set -euo pipefail
: "${ROOT:?}" "${JOBS:=4}"
build="$ROOT/build/tsan"
compilers=()
if command -v clang++ >/dev/null 2>&1 && command -v clang >/dev/null 2>&1; then
  compilers=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
fi

cmake -S "$ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUTILS_TSAN=ON -DQUTILS_BUILD_BENCH=OFF "${compilers[@]}" >/dev/null

# The build lists every test program with its labels: "target|label,label".
targets=()
while IFS='|' read -r target labels; do
  [ -n "$target" ] || continue
  case ",$labels," in
    *,display,*) continue ;;
    *,threads,*) targets+=("$target") ;;
  esac
done <"$build/test_targets.txt"
if [ ${#targets[@]} -eq 0 ]; then
  echo "tsan: no tests labelled threads"
  exit 0
fi
cmake --build "$build" -j "$JOBS" --target "${targets[@]}"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
(cd "$build" && ctest --output-on-failure -j "$JOBS" -L threads -LE display)
echo "tsan: threads tests passed"
