# Shared by the lenscli shell checks; sourced after setting cli. Gives a scratch folder $work,
# run (keeps stdout and stderr, sets $status), the failure count and the check helpers.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
run() { "$cli" "$@" >"$work/out" 2>"$work/err"; status=$?; }
expect_status() { [ "$status" -eq "$1" ] || fail "$2: exit $status, expected $1 ($(cat "$work/err"))"; }
# near A B TOL: true when |A - B| <= TOL.
near() { awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN { d = a - b; if (d < 0) d = -d; exit !(d <= t) }'; }
