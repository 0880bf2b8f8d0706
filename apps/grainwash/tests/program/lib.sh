# Shared by the program tests. Source it after setting grainwash and gwscene: a work folder
# removed on exit, and
#   fail TEXT   ends the test, showing the last program output
#   gw ARG...   the program with -display=0, its output in $work/out; fails on a non-zero exit
#   same A B    fails unless the two images hold the same colour
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; [ -e "$work/out" ] && cat "$work/out"; exit 1; }
gw() { "$grainwash" "$@" -display=0 >"$work/out" 2>&1 || fail "grainwash $* ended with $?"; }
same() { "$gwscene" psnr "$1" "$2" | grep -q 'linear 999.000 dB' || fail "$1 differs from $2"; }
