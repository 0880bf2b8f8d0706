#!/bin/sh
# End-to-end checks of lenscli point and fit.
# Usage: model.sh LENSCLI
set -u
cli=$1
. "$(dirname "$0")/checks.sh"

cat >"$work/lens.qllens" <<'PROFILE'
version 0.2
# Calibration photo #0 begin
calibrationPhotoFile=wide.jpg
focalLength=24.000
k0=1.0000000
k1=0.1000000
k2=0.0000000
squeeze=1.0000000
lambda_x=0.0000000
lambda_y=0.0000000
flags=1
# Calibration photo #0 end
# Calibration photo #1 begin
calibrationPhotoFile=tele.jpg
focalLength=70.000
k0=1.0000000
k1=-0.1000000
k2=0.0000000
squeeze=1.0000000
lambda_x=0.0000000
lambda_y=0.0000000
flags=1
# Calibration photo #1 end
PROFILE

# The centre stays; (4000, 1500) at 24 mm moves out by k1 u^3 R with u = 0.8.
run point --profile "$work/lens.qllens" --focal 24 --size 4000 3000 --to-corrected 2000 1500
expect_status 0 "point centre"
grep -qx '2000.000000000 1500.000000000' "$work/out" || fail "point centre: $(cat "$work/out")"
run point --profile "$work/lens.qllens" --focal 24 --size 4000 3000 --to-corrected 4000 1500
expect_status 0 "point edge"
read -r cx cy <"$work/out"
near "$cx" 4128 1e-3 && near "$cy" 1500 1e-9 || fail "point edge: $(cat "$work/out")"
echo "$cx" | grep -Eq '^[0-9]+\.[0-9]{9}$' || fail "point edge: not nine decimals: $cx"
# And back into the photo (1/R in single precision scales both ways by about 2e-8).
run point --to-photo "$cx" "$cy" --profile "$work/lens.qllens" --focal 24 --size 4000 3000
expect_status 0 "point back"
read -r px py <"$work/out"
near "$px" 4000 1e-3 && near "$py" 1500 1e-6 || fail "point back: $(cat "$work/out")"
# Halfway between the entries the blend cancels k1.
run point --profile "$work/lens.qllens" --focal 47 --size 4000 3000 --to-corrected 4000 1500
read -r cx cy <"$work/out"
near "$cx" 4000 1e-3 || fail "point blend: $(cat "$work/out")"

# Usage errors: exit 2.
for args in "--profile $work/lens.qllens --size 4000 3000 --to-photo 1 2 --focal" \
            "--profile $work/lens.qllens --focal x --size 4000 3000 --to-photo 1 2" \
            "--profile $work/lens.qllens --focal 24 --size 0 3000 --to-photo 1 2" \
            "--profile $work/lens.qllens --focal 24 --size 4000 3000 --to-photo 1 2 --to-corrected"; do
  # shellcheck disable=SC2086
  run point $args
  expect_status 2 "point $args"
done
run point --profile "$work/missing.qllens" --focal 24 --size 4000 3000 --to-photo 1 2
expect_status 1 "point missing profile"
grep -q "code 101" "$work/err" || fail "point missing profile: $(cat "$work/err")"

# Grid points made by k0 = 1, k1 = 0.05: the radial fit finds them.
awk 'BEGIN { for (y = -4; y <= 4; y++) for (x = -5; x <= 5; x++) {
  mx = x * 0.08; my = y * 0.07; f = 1 + 0.05 * (mx * mx + my * my);
  printf "%d %d %.17g %.17g %.17g %.17g\n", x, y, mx, my, mx * f, my * f } }' >"$work/points.txt"
run fit "$work/points.txt" --radial
expect_status 0 "fit radial"
k1=$(sed -n 's/^k1=//p' "$work/out")
near "$k1" 0.05 1e-7 || fail "fit radial: $(cat "$work/out")"
grep -qx 'squeeze=1.000000000' "$work/out" && grep -qx 'lambda_x=0.000000000' "$work/out" || fail "fit radial fixed: $(cat "$work/out")"
grep -q '^error=' "$work/out" || fail "fit radial: no error line"
run fit "$work/points.txt"
expect_status 0 "fit all"
[ "$(grep -c '=' "$work/out")" -eq 7 ] || fail "fit all: $(cat "$work/out")"

printf '0 0 0.1 0.1 0.1\n' >"$work/short.txt"
run fit "$work/short.txt"
expect_status 1 "fit short line"
grep -q 'short.txt:1' "$work/err" || fail "fit short line: $(cat "$work/err")"
run fit "$work/missing.txt"
expect_status 1 "fit missing"
run fit "$work/points.txt" --bogus
expect_status 2 "fit bad option"

# lensprofile: a measured-point file is fitted (the six parameters); its errors and traces.
printf 'LensProfile\nFormat: 0 0 200 100\nData: X Y scrPosX scrPosY dstPosX dstPosY\n0 0 100 50 100 50\n1 0 150 50 150 50\n-1 0 50 50 50 50\n0 1 100 75 100 75\n0 -1 100 25 100 25\n' >"$work/points.txt"
run lensprofile "$work/points.txt"
expect_status 0 "lensprofile points.txt"
[ "$(grep -c '^[a-z0-9_]*=-\{0,1\}[0-9]*\.[0-9]\{9\}$' "$work/out")" -eq 6 ] || fail "lensprofile output: $(cat "$work/out")"
grep -q '^Got 5 data points' "$work/out" && fail "lensprofile traced without --verbose"
run lensprofile "$work/points.txt" --verbose
expect_status 0 "lensprofile --verbose"
grep -q '^Got 5 data points$' "$work/out" || fail "lensprofile --verbose: no trace"
printf 'LensProfile\nData: X Y\n0 0\n' >"$work/bad.txt"
run lensprofile "$work/bad.txt"
expect_status 1 "lensprofile bad.txt"
grep -q 'insufficient info' "$work/err" || fail "lensprofile bad.txt: $(cat "$work/err")"
grep -q 'code -4' "$work/err" || fail "lensprofile bad.txt code: $(cat "$work/err")"
run lensprofile "$work/points.txt" --loud
expect_status 2 "lensprofile --loud"

[ "$failures" -eq 0 ] || exit 1
echo "lenscli model: all checks passed"
