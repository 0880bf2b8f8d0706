// The checksum a renderer stored in a TIFF's ImageDescription tag.
#include <tiffio.h>

#include "qutils/image/checksum.h"
#include "qutils/image/tiff.h"
#include "qutils/image/tiffopen.h"

namespace {
constexpr int kMinDestSize = 41;
}

int GetTIFFileChecksum(const char* name, char* dest, int size) {
  // A smaller buffer is refused before the file is opened, since FindChecksumInText is given no
  // size to stay within.
  if (!name || !dest || size < kMinDestSize) return 0;
  InitTIFFHandlers();
  TIFFFileRecord file = OpenTIFFWithRetry(name);
  if (!file.file) return 0;
  const char* description = nullptr;
  // The text belongs to libtiff, so it is searched while the file is still open.
  if (!TIFFGetField(file.file, TIFFTAG_IMAGEDESCRIPTION, &description) || !description) return 0;
  return FindChecksumInText(description, dest);
}
