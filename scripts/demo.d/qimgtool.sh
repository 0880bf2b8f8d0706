# The image library's command-line tool on a small image written here: a 4 x 2 Targa
# converted to the other formats and read back.
set -euo pipefail
tool="$BUILD/tools/qimgtool/qimgtool"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Uncompressed 24-bit Targa, 4 x 2, top-left origin; pixels blue, green, red.
{
  printf '\0\0\2\0\0\0\0\0\0\0\0\0\4\0\2\0\30\40'
  printf '\377\0\0\0\377\0\0\0\377\377\377\377'
  printf '\0\0\0\200\200\200\0\200\377\377\200\0'
} >"$work/chart.tga"

"$tool" info "$work/chart.tga"
for out in chart.png chart.exr chart.tif chart.hdr chart.bmp; do
  echo "-- $out"
  "$tool" save "$work/chart.tga" "$work/$out"
  "$tool" info "$work/$out"
done
"$tool" versions
