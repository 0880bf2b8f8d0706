/*
 * Maps an output name to a row of the writer format table and saves packed 32-bit pixels through
 * that row. The lookup compares the name's extension, whatever its case, with the semicolon lists
 * of the rows in table order. Formats without a byte saver stay in the table, so they can be found
 * by name though saving answers code 5.
 */
#include "qutils/image/savers.h"

#include <cstring>

#include "qutils/image/bmp.h"
#include "qutils/image/exrsave.h"
#include "qutils/image/hdr.h"
#include "qutils/image/jpeg.h"
#include "qutils/image/pic.h"
#include "qutils/image/png.h"
#include "qutils/image/sgi.h"
#include "qutils/image/tga.h"
#include "qutils/image/tiff.h"
#include "qutils/imagestatus.h"

using QUtils::ErrorChain;

// Formats without savers answer code 5.
const ImageWriterFormat kImageWriterFormats[kImageWriterFormatCount] = {
    // PNG
    {"png", "Portable Network Graphics (*.png)", nullptr, SavePNGFile, saveIgnoringAspect<SavePNGFile_pb>},
    // BMP
    {"bmp", "Windows bitmap (*.bmp)", nullptr, SaveBMPFile, saveIgnoringAspect<SaveBMPFile_pb>},
    // Targa
    {"tga", "Targa image file (*.tga)", nullptr, SaveTGAFile, saveIgnoringAspect<SaveTGAFile_pb>},
    // Radiance HDR
    {"hdr", "Radiance High-Dynamic Range image (*.hdr)", nullptr, nullptr, saveIgnoringAspect<SaveHDRFile_pb>},
    // SGI
    {"sgi;rgb;rgba", "Silicon Graphics (*.sgi *.rgb *.rgba)", nullptr, SaveSGIFile,
     saveIgnoringAspect<SaveSGIFile_pb>},
    // JPEG
    {"jpg;jpeg", "JPEG image file (*.jpg *.jpeg)", "jpe", SaveJPGFile, saveIgnoringAspect<SaveJPGFile_pb>},
    // OpenEXR
    {"exr", "OpenEXR image file (*.exr)", nullptr, SaveEXRByteImage, SaveEXRFile_pb},
    // Softimage PIC
    {"pic", "Softimage PICT file (*.pic)", nullptr, SavePICFile, saveIgnoringAspect<SavePICFile_pb>},
    // TIFF
    {"tif;tiff", "Tagged image file format (*.tif *.tiff)", nullptr, SaveTIFFile, saveIgnoringAspect<SaveTIFFile_pb>},
    // PSD
    {"psd", "Photoshop (*.psd)", nullptr, nullptr, nullptr},
    // Render image
    {"qlimg", "Quilon image file (*.qlimg)", nullptr, nullptr, nullptr},
};

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// a is a slice of a list and need not end at length, while b must end there. If b is shorter, its
// zero differs from the letter in a and stops the loop before it reads on.
bool sameIgnoringCase(const char* a, size_t length, const char* b) {
  for (size_t i = 0; i < length; ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return b[length] == 0;
}

bool listHolds(const char* list, const char* extension) {
  const char* name = list;
  while (*name) {
    const char* end = std::strchr(name, ';');
    size_t length = end ? size_t(end - name) : std::strlen(name);
    if (length > 0 && sameIgnoringCase(name, length, extension)) return true;
    if (!end) break;
    name = end + 1;
  }
  return false;
}

}  // namespace

// A name without a dot is taken as the extension itself, so png finds row 0, while a name ending
// in a dot gives -1. For a.jpe the list jpg;jpeg does not match but moreExtensions does, which
// gives row 5.
int FindImageWriterFormat(const char* name) {
  if (!name) return -1;
  const char* dot = std::strrchr(name, '.');
  const char* extension = dot ? dot + 1 : name;
  if (!*extension) return -1;
  for (int row = 0; row < kImageWriterFormatCount; ++row)
    if (listHolds(kImageWriterFormats[row].extensions, extension) ||
        (kImageWriterFormats[row].moreExtensions && listHolds(kImageWriterFormats[row].moreExtensions, extension)))
      return row;
  return -1;
}

ErrorChain SaveByteImageFile(const char* name, const IMGINFO* info, const uint32_t* pixels) {
  int row = FindImageWriterFormat(name);
  // hdr, psd and qlimg have rows but no byte saver and end here too.
  if (row < 0 || !kImageWriterFormats[row].saveByteImage) return QUtils::makeImageErrorCode(5);
  return kImageWriterFormats[row].saveByteImage(name, info, pixels);
}
