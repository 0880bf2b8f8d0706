/*
 * Decodes an image file, or its header alone, by choosing a row of a loader table and calling that
 * row's functions. Both entry points share dispatch: it runs the row the name's extension selects
 * and, when there is none or it fails, runs the row the file's first bytes show. Failures travel
 * back as an ErrorChain, and dispatch decides which of several the caller sees.
 */
#include "qutils/image/loaders.h"

#include <cstdio>
#include <cstring>

#include "qutils/filequery.h"
#include "qutils/image/bmp.h"
#include "qutils/image/checksum.h"
#include "qutils/image/dds.h"
#include "qutils/image/exrload.h"
#include "qutils/image/hdr.h"
#include "qutils/image/imageopen.h"
#include "qutils/image/jpeg.h"
#include "qutils/image/pic.h"
#include "qutils/image/png.h"
#include "qutils/image/psd.h"
#include "qutils/image/sgi.h"
#include "qutils/image/tga.h"
#include "qutils/image/tiff.h"
#include "qutils/imagestatus.h"

using QUtils::ErrorChain;

// Rows are searched in this order; formats without operations answer code 5.
const ImageLoaderEntry kImageLoaders[kImageLoaderCount] = {
    // PNG
    {".PNG", LoadPNGFile, nullptr, LoadPNGHeader, nullptr, IMAGE_FORMAT_PNG},
    // Targa
    {".TGA", LoadTGAFile, nullptr, LoadTGAHeader, nullptr, IMAGE_FORMAT_TGA},
    // JPEG
    {".JPG|.JPEG|.JPE", LoadJPGFile, nullptr, LoadJPGHeader, nullptr, IMAGE_FORMAT_JPEG},
    // BMP
    {".BMP", LoadBMPFile, nullptr, LoadBMPHeader, nullptr, IMAGE_FORMAT_BMP},
    // OpenEXR
    {".EXR", LoadEXRFile, nullptr, LoadEXRHeader, GetEXRFileChecksum, IMAGE_FORMAT_EXR},
    // Radiance HDR
    {".HDR", LoadHDRFile, nullptr, LoadHDRHeader, nullptr, IMAGE_FORMAT_HDR},
    // SGI
    {".SGI|.RGB|.RGBA", LoadSGIFile, nullptr, LoadSGIHeader, nullptr, IMAGE_FORMAT_SGI},
    // Softimage PIC
    {".PIC", LoadPICFile, nullptr, LoadPICHeader, nullptr, IMAGE_FORMAT_PIC},
    // TIFF
    {".TIF|.TIFF", LoadTIFFile, nullptr, LoadTIFHeader, GetTIFFileChecksum, IMAGE_FORMAT_TIFF},
    // PSD (a layered loader)
    {".PSD", nullptr, LoadPSDFile, LoadPSDHeader, nullptr, IMAGE_FORMAT_PSD},
    // DDS (never recognised by content)
    {".DDS", LoadDDSFile, nullptr, LoadDDSHeader, nullptr, IMAGE_FORMAT_DDS},
};

namespace {

// The PSD test needs at least 26 bytes, and sniffFormat reads the first 8 without asking how many
// were loaded.
constexpr int kSniffBytes = 1024;

char upperAscii(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

int matchLoaderRow(const char* name) {
  for (int row = 0; row < kImageLoaderCount; ++row)
    if (MatchImageExtension(name, kImageLoaders[row].pattern)) return row;
  return -1;
}

// A layered loader takes precedence over a plain one, and the layer and alpha names reach it
// alone; for other formats they are dropped. A row with neither gives code 5.
ErrorChain runLoader(int row, const char* name, const char* layer, const char* alpha, ImgBuffer* target,
                     IMGINFO* info) {
  const ImageLoaderEntry& entry = kImageLoaders[row];
  if (entry.layeredLoad) return entry.layeredLoad(name, layer, alpha, target, info);
  if (entry.load) return entry.load(name, target, info);
  return QUtils::makeImageErrorCode(5);
}

ErrorChain runHeader(int row, const char* name, IMGINFO* info) {
  const ImageLoaderEntry& entry = kImageLoaders[row];
  if (entry.header) return entry.header(name, info);
  return QUtils::makeImageErrorCode(5);
}

bool failed(const ErrorChain& result) { return result.getErrorCode(0) != 0; }

int readBE16(const unsigned char* p) { return (p[0] << 8) | p[1]; }
uint32_t readBE32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
// Bytes 00 80 give -32768, so the greater-than-zero tests in looksLikeTarga refuse sides of 32768
// and up.
int readLE16Signed(const unsigned char* p) { return int16_t(uint16_t(p[0] | (p[1] << 8))); }

// Targa has no signature at its start, so the 18-byte header is judged by plausible values: type 0
// to 3 or 9 to 11, positive sides, and a depth up to 8 or a multiple of 8. A depth of 24 passes,
// 15 does not.
bool looksLikeTarga(const unsigned char* b, size_t n) {
  if (n < 18) return false;
  int type = b[2];
  bool knownType = type <= 3 || (type >= 9 && type <= 11);
  int depth = b[16];
  return knownType && readLE16Signed(b + 12) > 0 && readLE16Signed(b + 14) > 0 && (depth <= 8 || depth % 8 == 0);
}

bool looksLikePsd(const unsigned char* b, size_t n) {
  if (n < 26 || std::memcmp(b, "8BPS", 4) != 0 || readBE16(b + 4) != 1) return false;
  uint32_t height = readBE32(b + 14), width = readBE32(b + 18);
  int channels = readBE16(b + 12), depth = readBE16(b + 22), mode = readBE16(b + 24);
  bool sizeOk = height >= 1 && height <= 30000 && width >= 1 && width <= 30000;
  bool depthOk = depth == 1 || depth == 8 || depth == 16 || depth == 32;
  bool modeOk = mode <= 4 || (mode >= 7 && mode <= 9);
  return sizeOk && channels >= 1 && channels <= 56 && depthOk && modeOk;
}

// The format id the first bytes show, or -1.
int sniffFormat(const unsigned char* b, size_t n) {
  static const unsigned char png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (std::memcmp(b, png, 8) == 0) return IMAGE_FORMAT_PNG;
  if (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF && b[3] >= 0xC0) return IMAGE_FORMAT_JPEG;
  if (b[0] == 'B' && b[1] == 'M') return IMAGE_FORMAT_BMP;
  if (b[0] == 0x76 && b[1] == 0x2F && b[2] == 0x31 && b[3] == 0x01) return IMAGE_FORMAT_EXR;
  if (b[0] == '#' && b[1] == '?') return IMAGE_FORMAT_HDR;
  if (b[0] == 0x01 && b[1] == 0xDA) return IMAGE_FORMAT_SGI;
  if (b[0] == 0x53 && b[1] == 0x80 && b[2] == 0xF6 && b[3] == 0x34) return IMAGE_FORMAT_PIC;
  if (std::memcmp(b, "II\x2A\x00", 4) == 0 || std::memcmp(b, "MM\x00\x2A", 4) == 0) return IMAGE_FORMAT_TIFF;
  // This loose test has to follow the signatures: a TIFF starting with MM 00 2A has 0 at byte 2,
  // which is a type number looksLikeTarga accepts. PSD may come after it, since the P of 8BPS is
  // 80 there and fails.
  if (looksLikeTarga(b, n)) return IMAGE_FORMAT_TGA;
  if (looksLikePsd(b, n)) return IMAGE_FORMAT_PSD;
  return -1;
}

// run is called with a row number, at most twice: for the extension's row, then for the content's.
// Say a PNG is named a.tga: if row 1 refuses it, detection finds row 0 and the PNG loader decides
// the result.
template <typename RunRow>
ErrorChain dispatch(const char* function, const char* name, RunRow run) {
  if (!name || !*name || !QUtils::uniFileExists(name))
    return QUtils::makeImageError(function, 1, "Failed to open file: no such file");
  int row = matchLoaderRow(name);
  ErrorChain first;
  if (row >= 0) {
    first = run(row);
    if (!failed(first)) return first;
  }
  ErrorChain detectError;
  int detected = detectImageTypeInternal(&detectError, name);
  if (detected < 0) {
    // Content nobody recognises after the extension's own loader refused it: that refusal is the
    // cause, behind the format error.
    if (row < 0 || detectError.getErrorCode(0) != 3) return detectError;
    ErrorChain refused = first;
    refused.addError(nullptr, 3, "%s", QUtils::getImageErrorText(3));
    return refused;
  }
  // The same loader again would fail the same way: its first error tells more.
  if (detected == row) return first;
  return run(detected);
}

}  // namespace

// Compares the end of the name with each alternative in turn. For a.jpeg and .JPG|.JPEG|.JPE, the
// last 4 characters are jpeg and differ, the last 5 are .jpeg and match. A null argument matches
// nothing.
bool MatchImageExtension(const char* name, const char* pattern) {
  if (!name || !pattern) return false;
  size_t n = std::strlen(name);
  const char* ext = pattern;
  while (*ext) {
    const char* end = std::strchr(ext, '|');
    size_t k = end ? size_t(end - ext) : std::strlen(ext);
    // A name that is nothing but the extension, such as .png, does not match, and an empty
    // alternative is skipped.
    if (k > 0 && n > k) {
      const char* tail = name + n - k;
      size_t i = 0;
      while (i < k && upperAscii(tail[i]) == upperAscii(ext[i])) ++i;
      if (i == k) return true;
    }
    if (!end) break;
    ext = end + 1;
  }
  return false;
}

int FindLoaderByFormatId(int formatId) {
  for (int row = 0; row < kImageLoaderCount; ++row)
    if (kImageLoaders[row].formatId == formatId) return row;
  return -1;
}

// Returns a row of kImageLoaders, not a format id, or -1. The error may be null and is written on
// failure alone, with code 1 for a missing name, 2 for an empty file and 3 for unknown content;
// dispatch treats 3 differently from the rest.
int detectImageTypeInternal(ErrorChain* error, const char* name) {
  if (!name || !*name) {
    if (error) *error = QUtils::makeImageError("detectImageTypeInternal", 1, "No filename provided!");
    return -1;
  }
  FILE* file = OpenImageFileRetrying(name, "rb");
  if (!file) {
    if (error) *error = MakeOpenFileError("detectImageTypeInternal");
    return -1;
  }
  // The zero fill gives sniffFormat defined bytes to read when the file is shorter than a
  // signature.
  unsigned char header[kSniffBytes] = {};
  size_t n = std::fread(header, 1, sizeof header, file);
  std::fclose(file);
  if (n == 0) {
    if (error) *error = QUtils::makeImageError("detectImageTypeInternal", 2, "Failed to read the header!");
    return -1;
  }
  int format = sniffFormat(header, n);
  if (format < 0) {
    if (error) *error = QUtils::makeImageErrorCode(3);
    return -1;
  }
  // An id added to sniffFormat needs a table row too, or the -1 from here would arrive without an
  // error set.
  return FindLoaderByFormatId(format);
}

ErrorChain LoadImageFile(const char* name, const char* layer, const char* alpha, ImgBuffer* target,
                         IMGINFO* info) {
  if (info) info->clear();
  return dispatch("LoadImageFile", name,
                  [&](int row) { return runLoader(row, name, layer, alpha, target, info); });
}

ErrorChain LoadImageFileSimple(const char* name, ImgBuffer* target, IMGINFO* info) {
  return LoadImageFile(name, nullptr, nullptr, target, info);
}

ErrorChain LoadImageHeader(const char* name, IMGINFO* info) {
  if (!info) return QUtils::makeImageError("LoadImageHeader", 6, "No header record given");
  info->clear();
  return dispatch("LoadImageHeader", name, [&](int row) { return runHeader(row, name, info); });
}
