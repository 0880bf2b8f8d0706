# irrscope's console modes: a 2,000-sample irradiance map with a camera block described and
# converted to a point list, and two light caches merged.
set -euo pipefail
tool="$BUILD/tools/qlcachetool/qlcachetool"
irrscope="$BUILD/apps/irrscope/viewer/irrscope"
out="$ROOT/build/demo/irrscope"
mkdir -p "$out"
cd "$out"

"$tool" make-map demo.qlmap --samples 2000 --seed 1 --camera
"$tool" make-lightcache first.qllmap --samples 1500 --seed 2 --channels 2
"$tool" make-lightcache second.qllmap --samples 800 --seed 3 --channels 2
"$irrscope" -load demo.qlmap -info -nodisplay
"$irrscope" -convert demo.qlmap demo.pts -rgb
echo "first lines of demo.pts:"
head -n 3 demo.pts | tr -d '\r'
"$irrscope" -load first.qllmap -load second.qllmap -save merged.qllmap -nodisplay
echo "written to $out"
