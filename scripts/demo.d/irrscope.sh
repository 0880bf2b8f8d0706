# irrscope's console modes: a 2,000-sample irradiance map with a camera block described and
# converted to a point list, two light caches merged, and the map in the window (OpenGL and
# software screenshots under Xvfb).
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

# The window on the demo map under Xvfb: the OpenGL canvas, then the software one (Rendering menu).
if command -v xvfb-run >/dev/null && command -v xdotool >/dev/null && command -v import >/dev/null; then
  LIBGL_ALWAYS_SOFTWARE=1 GDK_BACKEND=x11 timeout 180 xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" bash -c '
    set -euo pipefail
    irrscope=$1
    shown() {
      import -window "$win" "$1" 2>/dev/null &&
        [ "$(convert "$1" -crop +0+60 -unique-colors -format %w info:)" -gt 3 ]
    }
    "$irrscope" -load demo.qlmap >window.txt 2>&1 &
    pid=$!
    trap "kill $pid 2>/dev/null || true" EXIT
    win=$(timeout 60 xdotool search --sync --onlyvisible --name "^Irradiance map viewer: demo.qlmap$" | head -1)
    until shown window_gl.png; do sleep 0.1; done
    xdotool windowfocus --sync "$win"
    xdotool key --delay 150 alt+r Right Down Down Return
    until grep -q "Using software renderer" window.txt; do sleep 0.1; done
    # The software frame differs from the OpenGL one at the disc edges.
    until shown window_sw.png && ! cmp -s <(convert window_gl.png rgb:-) <(convert window_sw.png rgb:-); do sleep 0.1; done
    echo "window screenshots: window_gl.png, window_sw.png"
  ' irrscope "$irrscope"
else
  echo "xvfb-run, xdotool or ImageMagick missing: no window screenshots"
fi
