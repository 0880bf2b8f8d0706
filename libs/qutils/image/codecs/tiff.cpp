// TIFF codec on libtiff. Internal routines throw their status code as a QUtils::ImgErrorCode;
// the entry operations catch it and return it as an error chain. Files are held by a
// TIFFFileRecord and buffers by owning pointers, so every path closes and frees them.
#include "qutils/image/tiff.h"

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "image/codecs/codecsupport.h"
#include "image/codecs/jpegscan.h"
#include "image/codecs/jpegverdict.h"
#include "image/codecs/rowsink.h"
#include "image/codecs/tiffdecode.h"
#include "qutils/image/imageopen.h"
#include "qutils/image/pixelrowreader.h"
#include "qutils/image/tiffopen.h"
#include "qutils/image/writersettings.h"
#include "qutils/imagestatus.h"

using QUtils::ErrorChain;
using QUtils::ImgErrorCode;
using namespace QUtils::codec;

namespace {

// The largest strip, tile or raster buffer a loader allocates.
constexpr uint64_t kMaxBufferBytes = INT32_MAX;
// Strips of fewer rows than this must hold their rows.
constexpr uint32_t kCheckedRowsPerStrip = 65536;

[[noreturn]] void fail(int code) { throw ImgErrorCode(code); }

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Buffer = std::unique_ptr<T, FreeDeleter>;

template <class T>
Buffer<T> allocateBuffer(uint64_t bytes) {
  if (bytes == 0 || bytes > kMaxBufferBytes) fail(4);
  void* p = std::malloc(size_t(bytes));
  if (!p) fail(4);
  return Buffer<T>(static_cast<T*>(p));
}

using Header = TIFFHeaderTags;

// What a load reports beyond a bare code: the pixel limit's refusal, the text of data that
// ended early (from the JPEG checks), or what libtiff reported while the file was read.
struct LoadNotes {
  TIFFReadReport report;
  ErrorChain refusal;
  int textCode = 0;  // 2 or 3 when text explains the code
  char text[sizeof(TIFFReadReport::text)] = {};
};

[[noreturn, gnu::noinline]] void failWithText(LoadNotes& notes, int code, const char* text) {
  notes.textCode = code;
  std::snprintf(notes.text, sizeof notes.text, "%s", text);
  fail(code);
}

uint64_t fileSize(TIFF* tif);

// The JPEG loader's verdict on the datastream of a strip or tile (its JPEGTables segments in
// front of its own): libtiff's JPEG codec passes on the first libjpeg warning of a datastream
// alone, which may be harmless while a later one tells of damage. Layouts the JPEG loader does
// not decode (other than 1, 3 or 4 samples) keep the verdict of libtiff's first warning.
[[gnu::noinline]] void judgeJPEGStrile(TIFF* tif, uint32_t strile, const char* firstDamage, LoadNotes& notes) {
  uint16_t samples = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  if (samples != 1 && samples != 3 && samples != 4) {
    if (firstDamage[0]) failWithText(notes, 2, firstDamage);
    return;
  }
  const bool tiled = TIFFIsTiled(tif) != 0;
  const uint64_t size = fileSize(tif), offset = TIFFGetStrileOffset(tif, strile);
  const uint64_t held = offset >= size ? 0 : std::min<uint64_t>(TIFFGetStrileByteCount(tif, strile), size - offset);
  if (held < 2) return;  // libtiff has reported it
  uint32_t tablesSize = 0;
  void* tables = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_JPEGTABLES, &tablesSize, &tables) || !tables) tablesSize = 0;
  const uint8_t* t = static_cast<const uint8_t*>(tables);
  // A tables-only datastream: its segments without the end-of-image marker.
  const bool withTables = tablesSize >= 4 && t[0] == 0xFF && t[1] == 0xD8 && t[tablesSize - 2] == 0xFF &&
                          t[tablesSize - 1] == 0xD9;
  const uint64_t front = withTables ? tablesSize - 2 : 0;
  std::vector<uint8_t> stream(size_t(front + held));
  if (front) std::memcpy(stream.data(), t, size_t(front));
  const tmsize_t got = tiled ? TIFFReadRawTile(tif, strile, stream.data() + front, tmsize_t(held))
                             : TIFFReadRawStrip(tif, strile, stream.data() + front, tmsize_t(held));
  if (got < 2) return;
  const uint8_t* data = stream.data();
  size_t length = size_t(front) + size_t(got);
  if (withTables) {
    // The strile's own start-of-image marker gives way to the tables'.
    if (data[front] == 0xFF && data[front + 1] == 0xD8) {
      std::memmove(stream.data() + front, stream.data() + front + 2, size_t(got) - 2);
      length -= 2;
    } else {
      data += front;
      length -= size_t(front);
    }
  }
  const ErrorChain verdict = judgeJPEGDatastream(data, length);
  const int code = verdict.getErrorCode(0);
  // libtiff's first warning names the first damage, where it tells of one.
  if (code == 2 || code == 3) failWithText(notes, 2, firstDamage[0] ? firstDamage : verdict.getRecord()->message);
}

// libtiff's codecs report damage and go on with what they could decode (white, grey or old
// rows); the load stops at the first report with its text. libjpeg's warnings leave the
// verdict to the JPEG loader, on the strile just read or, with none given, on every one.
[[gnu::noinline]] void judgeWarnedJPEG(TIFF* tif, LoadNotes& notes, uint32_t strile) {
  char firstDamage[sizeof notes.report.jpegText];
  std::memcpy(firstDamage, notes.report.jpegText, sizeof firstDamage);
  notes.report.jpegWarned = false;
  notes.report.jpegText[0] = '\0';
  const uint32_t count = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  for (uint32_t i = strile == UINT32_MAX ? 0 : strile; i < count && (strile == UINT32_MAX || i == strile); ++i)
    judgeJPEGStrile(tif, i, firstDamage, notes);
}

// Out of line, the rare paths keep the decoding loops as they were.
inline void failOnReport(TIFF* tif, LoadNotes& notes, uint32_t strile = UINT32_MAX) {
  if (notes.report.damaged) failWithText(notes, 2, notes.report.text);
  if (notes.report.jpegWarned) judgeWarnedJPEG(tif, notes, strile);
}

// The most bytes one byte of a strip or tile can decode to, by compression; 0 where no bound is
// known (such images are held by the pixel limit).
uint64_t expansionBound(int compression) {
  switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 128;
    case COMPRESSION_LZW: return 4096;  // a code of 9 bits or more gives at most 4096 bytes
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return 1032;
    default: return 0;
  }
}

bool isFax(int compression) {
  return compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTRLEW ||
         compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4;
}

uint64_t fileSize(TIFF* tif) {
  TIFFSizeProc size = TIFFGetSizeProc(tif);
  return size ? uint64_t(size(TIFFClientdata(tif))) : UINT64_MAX;
}

// The first scan of JPEG data: the JPEG loader's bound, and its refusal of a progressive file
// that does not start with its DC scan. False when the whole strile holds no header: libtiff
// cannot decode it.
bool checkJPEGStrile(TIFF* tif, uint32_t strile, bool tiled, uint64_t held, const uint8_t* tables,
                     uint32_t tablesSize, std::vector<uint8_t>& head, LoadNotes& notes) {
  head.resize(size_t(std::min<uint64_t>(held, 4096)));
  const tmsize_t got = tiled ? TIFFReadRawTile(tif, strile, head.data(), tmsize_t(head.size()))
                             : TIFFReadRawStrip(tif, strile, head.data(), tmsize_t(head.size()));
  if (got <= 0) return true;  // the decoder reports it
  char cut[kJPEGCutTextBytes];
  switch (checkJPEGScan(tables, tablesSize, head.data(), size_t(got), held, cut)) {
    case JPEGScanCheck::kFits: return true;
    case JPEGScanCheck::kNoHeader: return uint64_t(got) < held;
    case JPEGScanCheck::kCut: failWithText(notes, 2, cut);
    case JPEGScanCheck::kBadProgression: failWithText(notes, 3, kJPEGBadProgressionText);
  }
  return true;
}

// Old-style JPEG: libtiff's decoder reads the stream at JPEGInterchangeFormat, when there is one,
// and then the data of every strip or tile as one Huffman-coded sequential image (the only
// processes it takes). Each 8 x 8 block of a full-resolution component takes a DC and an
// end-of-block code, two bits at least: data short of that are refused as a cut JPEG is.
void checkOldJPEGBytes(TIFF* tif, const Header& header, uint64_t size, uint64_t strileBytes, LoadNotes& notes) {
  uint64_t available = strileBytes, start = 0, length = 0;
  if (TIFFGetField(tif, TIFFTAG_JPEGIFOFFSET, &start) && start > 0 && start < size) {
    const uint64_t rest = size - start;
    available += TIFFGetField(tif, TIFFTAG_JPEGIFBYTECOUNT, &length) && length > 0 ? std::min(length, rest) : rest;
  }
  const uint64_t blocks = (uint64_t(header.width) + 7) / 8 * ((uint64_t(header.height) + 7) / 8);
  if (available < (blocks + 3) / 4) {
    char cut[kJPEGCutTextBytes];
    formatJPEGCutText(cut);
    failWithText(notes, 2, cut);
  }
}

// Refuses, before anything is allocated, data of strips and tiles that cannot feed the rows they
// hold: code 2, as when decoding runs out of data. JPEG data (new and old style) get the JPEG
// loader's bound; other compressions refuse data far too short for what the compression can
// give (for the RGBA reader, too short for what it can give at most); and libtiff reads no strip
// or tile without bytes, whatever its compression.
void checkStrileBytes(TIFF* tif, const Header& header, int compression, bool wholeRaster, LoadNotes& notes) {
  const bool tiled = TIFFIsTiled(tif) != 0;
  const uint64_t ratio = expansionBound(compression);
  const bool jpeg = compression == COMPRESSION_JPEG, oldJpeg = compression == COMPRESSION_OJPEG;
  const bool fax = isFax(compression);
  const uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  const uint64_t size = fileSize(tif);
  // Rows and pixels of a full strip or tile; the last strip of each plane may hold fewer rows.
  uint32_t rows = 0, columns = header.width, stripsPerPlane = 1;
  if (tiled) {
    uint32_t tileWidth = 0, tileLength = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength);
    columns = tileWidth;
    rows = tileLength;
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    if (rows == 0 || rows > header.height) rows = header.height;
    stripsPerPlane = (header.height - 1) / rows + 1;
  }
  const uint32_t lastRows = tiled ? rows : header.height - (stripsPerPlane - 1) * rows;
  const uint64_t fullBytes = tiled ? TIFFTileSize64(tif) : TIFFVStripSize64(tif, rows);
  const uint64_t lastBytes = tiled ? fullBytes : TIFFVStripSize64(tif, lastRows);
  const uint8_t* tables = nullptr;
  uint32_t tablesSize = 0;
  if (jpeg) {
    void* data = nullptr;
    if (TIFFGetField(tif, TIFFTAG_JPEGTABLES, &tablesSize, &data) && data)
      tables = static_cast<const uint8_t*>(data);
    else
      tablesSize = 0;
  }
  std::vector<uint8_t> head;
  uint64_t lastOffset = UINT64_MAX, lastHeld = 0;
  bool lastDecodable = true;
  // Over all striles (libtiff may cut one uncompressed strip into many): the pixels, the bytes
  // their data can give at most and the bytes they take (bilevel rows: a bit each at least);
  // and the pixels of those without bytes (or, for JPEG, without a header).
  uint64_t pixels = 0, available = 0, needed = 0, empty = 0, oldJpegBytes = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t offset = TIFFGetStrileOffset(tif, i), claimed = TIFFGetStrileByteCount(tif, i);
    const uint64_t held = offset >= size ? 0 : std::min(claimed, size - offset);
    if (oldJpeg) {
      // The old-style JPEG decoder reads a strile without a byte count to the end of the file.
      if (offset > 0 && offset < size) oldJpegBytes += claimed == 0 ? size - offset : held;
      continue;
    }
    const bool last = !tiled && i % stripsPerPlane == stripsPerPlane - 1;
    const uint64_t stripRows = last ? lastRows : rows;
    if (held == 0) empty += stripRows * columns;
    if (jpeg) {
      // Striles that share their data are checked once.
      if (held > 0 && (offset != lastOffset || held != lastHeld)) {
        lastOffset = offset;
        lastHeld = held;
        lastDecodable = checkJPEGStrile(tif, i, tiled, held, tables, tablesSize, head, notes);
      }
      if (held > 0 && !lastDecodable) empty += stripRows * columns;
      continue;
    }
    if (ratio == 0 && !fax) continue;
    pixels += stripRows * columns;
    available += fax ? held * 8 : held * ratio;
    needed += fax ? stripRows : last ? lastBytes : fullBytes;
  }
  if (hopelesslyShort(int64_t(std::min<uint64_t>(empty, INT64_MAX)), 0, 1))
    failWithText(notes, 2, "Strips or tiles without data");
  // The RGBA reader's raster takes the whole image at once: data that cannot decode to every row
  // are refused before it is allocated (contiguous samples only: of separate planes the reader
  // may leave some unread).
  if (needed > available && (wholeRaster || hopelesslyShort(int64_t(std::min<uint64_t>(pixels, INT64_MAX)), available, needed))) {
    char text[sizeof notes.text];
    std::snprintf(text, sizeof text, "Strip and tile data of %llu bytes cannot decode to the %llu bytes of their rows",
                  static_cast<unsigned long long>(available / (fax ? 8 : std::max<uint64_t>(ratio, 1))),
                  static_cast<unsigned long long>(needed));
    failWithText(notes, 2, text);
  }
  if (oldJpeg) checkOldJPEGBytes(tif, header, size, oldJpegBytes, notes);
}

// JBIG data that claim more pixels than their strip or tile holds: code 2 before libjbig
// allocates them.
void checkJBIGSizes(TIFF* tif, int compression) {
  if (compression != COMPRESSION_JBIG) return;
  const bool tiled = TIFFIsTiled(tif) != 0;
  const uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  const uint64_t bytes = tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
  for (uint32_t i = 0; i < count; ++i)
    if (!TIFFJBIGSizeFits(tif, i, bytes)) fail(2);
}

void readHeader(TIFF* tif, Header& header) {
  if (!readTIFFHeaderTags(tif, header)) fail(3);
}

// Places decoded pixels at their positions for the file's orientation (5 to 8 are not
// transposed: they mirror as 1 to 4 do).
class OrientedOutput {
 public:
  OrientedOutput(ImgBuffer* target, int width, int height, int orientation)
      : target_(target), sink_(target), width_(width), height_(height) {
    flipX_ = orientation == 2 || orientation == 3 || orientation == 6 || orientation == 7;
    flipY_ = orientation == 3 || orientation == 4 || orientation == 7 || orientation == 8;
  }

  // Where a whole decoded row y may be written directly, or null.
  float* directRow(int y) { return flipX_ ? nullptr : sink_.floatRow(targetRow(y)); }

  // Pixels x0 .. x0 + count - 1 of decoded row y, four floats each.
  void put(int x0, int y, const float* pixels, int count) {
    int ty = targetRow(y);
    if (float* row = flipX_ ? nullptr : sink_.floatRow(ty)) {
      std::memcpy(row + 4 * size_t(x0), pixels, size_t(count) * 4 * sizeof(float));
      return;
    }
    // The buffer's calls may touch anything as far as the compiler knows: what the loop needs is
    // held in locals.
    ImgBuffer* const target = target_;
    const int step = flipX_ ? -1 : 1;
    for (int i = 0, tx = flipX_ ? width_ - 1 - x0 : x0; i < count; ++i, tx += step, pixels += 4)
      target->setPixelFloat(tx, ty, pixels[0], pixels[1], pixels[2], pixels[3]);
  }

 private:
  int targetRow(int y) const { return flipY_ ? height_ - 1 - y : y; }

  ImgBuffer* target_;
  RowSink sink_;
  int width_, height_;
  bool flipX_ = false, flipY_ = false;
};

void readStrips(TIFF* tif, const Header& header, const TIFFSampleDecoder& decoder, OrientedOutput& out,
                LoadNotes& notes) {
  const int width = int(header.width), height = int(header.height);
  const int planes = decoder.planes();
  if (planes > 4) fail(5);
  uint32_t rowsPerStrip = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  if (rowsPerStrip == 0) rowsPerStrip = header.height;
  uint64_t stripSize = TIFFStripSize64(tif);
  if (stripSize == 0) fail(2);
  if (stripSize > kMaxBufferBytes / uint64_t(planes)) fail(4);
  Buffer<uint8_t> strips = allocateBuffer<uint8_t>(stripSize * uint64_t(planes));
  Buffer<float> rowPixels = allocateBuffer<float>(uint64_t(width) * 4 * sizeof(float));
  const uint64_t rowBytes = decoder.rowBytes(uint64_t(width));
  const uint64_t checkedRowBytes = (uint64_t(header.bitsPerSample) * uint64_t(width) + 7) / 8;

  const uint8_t* rowStart[4];
  size_t rowLeft[4];
  tmsize_t got[4] = {};
  uint64_t offset = 0;
  for (int y = 0; y < height; ++y) {
    if (uint32_t(y) % rowsPerStrip == 0) {
      for (int k = 0; k < planes; ++k) {
        uint32_t strip = TIFFComputeStrip(tif, uint32_t(y), uint16_t(k));
        got[k] = TIFFReadEncodedStrip(tif, strip, strips.get() + uint64_t(k) * stripSize, tmsize_t(stripSize));
        failOnReport(tif, notes, strip);
        if (got[k] < 0 || (k > 0 && got[k] != got[0])) fail(2);
      }
      if (rowsPerStrip < kCheckedRowsPerStrip) {
        uint64_t rows = rowsPerStrip < uint32_t(height - y) ? rowsPerStrip : uint32_t(height - y);
        if (uint64_t(got[0]) < rows * checkedRowBytes) fail(2);
      }
      offset = 0;
    }
    for (int k = 0; k < planes; ++k) {
      rowStart[k] = strips.get() + uint64_t(k) * stripSize + (offset < stripSize ? offset : stripSize);
      rowLeft[k] = offset < uint64_t(got[k]) ? size_t(uint64_t(got[k]) - offset) : 0;
    }
    if (float* direct = out.directRow(y)) {
      decoder.decodeRow(rowStart, rowLeft, width, direct);
    } else {
      decoder.decodeRow(rowStart, rowLeft, width, rowPixels.get());
      out.put(0, y, rowPixels.get(), width);
    }
    offset += rowBytes;
  }
}

void readTiles(TIFF* tif, const Header& header, const TIFFSampleDecoder& decoder, OrientedOutput& out,
               LoadNotes& notes) {
  const int planes = decoder.planes();
  if (planes > 4) fail(5);
  uint32_t tileWidth = 0, tileLength = 0;
  if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength) ||
      tileWidth == 0 || tileLength == 0)
    fail(2);
  uint64_t tileSize = TIFFTileSize64(tif);
  if (tileSize == 0) fail(2);
  if (tileSize > kMaxBufferBytes / uint64_t(planes)) fail(4);
  Buffer<uint8_t> tiles = allocateBuffer<uint8_t>(tileSize * uint64_t(planes));
  uint32_t columns = tileWidth < header.width ? tileWidth : header.width;
  Buffer<float> rowPixels = allocateBuffer<float>(uint64_t(columns) * 4 * sizeof(float));
  const uint64_t tileRowBytes = decoder.rowBytes(tileWidth);

  const uint8_t* rowStart[4];
  size_t rowLeft[4];
  tmsize_t got[4] = {};
  for (uint32_t ty = 0; ty < header.height; ty += tileLength) {
    for (uint32_t tx = 0; tx < header.width; tx += tileWidth) {
      for (int k = 0; k < planes; ++k) {
        got[k] = TIFFReadTile(tif, tiles.get() + uint64_t(k) * tileSize, tx, ty, 0, uint16_t(k));
        failOnReport(tif, notes, TIFFComputeTile(tif, tx, ty, 0, uint16_t(k)));
        if (got[k] < 0) fail(2);
      }
      // Pixels outside the image are dropped.
      int rows = int(tileLength < header.height - ty ? tileLength : header.height - ty);
      int cols = int(tileWidth < header.width - tx ? tileWidth : header.width - tx);
      for (int r = 0; r < rows; ++r) {
        uint64_t offset = uint64_t(r) * tileRowBytes;
        for (int k = 0; k < planes; ++k) {
          rowStart[k] = tiles.get() + uint64_t(k) * tileSize + (offset < tileSize ? offset : tileSize);
          rowLeft[k] = offset < uint64_t(got[k]) ? size_t(uint64_t(got[k]) - offset) : 0;
        }
        decoder.decodeRow(rowStart, rowLeft, cols, rowPixels.get());
        out.put(int(tx), int(ty) + r, rowPixels.get(), cols);
      }
    }
  }
}

void loadNative(TIFF* tif, Header header, int photometric, int planar, int orientation, ImgBuffer* target,
                LoadNotes& notes) {
  if (photometric == kTIFFLogL || photometric == kTIFFLogLuv) {
    // libtiff then delivers 32-bit float samples (Y, or X Y Z).
    if (!TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT)) fail(5);
    uint16_t bits = 32, format = SAMPLEFORMAT_IEEEFP;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    header.bitsPerSample = bits;
    header.sampleFormat = format;
  }
  TIFFColorTable table;
  int choice = GetTIFFColorTable(tif, photometric, header.bitsPerSample, header.samples, table);
  if (choice == 0) fail(2);
  TIFFSampleDecoder decoder;
  TIFFSampleDecoder::Layout layout;
  layout.photometric = photometric;
  layout.sampleFormat = header.sampleFormat;
  layout.bitsPerSample = header.bitsPerSample;
  layout.samples = header.samples;
  layout.separate = planar == PLANARCONFIG_SEPARATE && header.samples > 1;
  if (int code = decoder.init(layout, choice == 1 ? &table : nullptr)) fail(code);

  target->setSize(int(header.width), int(header.height));
  if (!target->allocate()) fail(4);
  OrientedOutput out(target, int(header.width), int(header.height), orientation);
  if (TIFFIsTiled(tif))
    readTiles(tif, header, decoder, out, notes);
  else
    readStrips(tif, header, decoder, out, notes);
}

void loadRGBA(TIFF* tif, const Header& header, ImgBuffer* target, LoadNotes& notes) {
  const uint32_t width = header.width, height = header.height;
  Buffer<uint32_t> raster = allocateBuffer<uint32_t>(uint64_t(width) * uint64_t(height) * 4);
  // TIFFReadRGBAImage with stop on error, its refusal of the layout kept apart from a read
  // that fails.
  char refusal[1024] = "";
  TIFFRGBAImage reader;
  if (!TIFFRGBAImageOK(tif, refusal) || !TIFFRGBAImageBegin(&reader, tif, 1, refusal)) {
    failOnReport(tif, notes);
    failWithText(notes, 5, refusal);
  }
  reader.req_orientation = ORIENTATION_BOTLEFT;
  // What libtiff reported on the directory stops the load before decoding.
  const int read = notes.report.damaged ? 0 : TIFFRGBAImageGet(&reader, raster.get(), width, height);
  TIFFRGBAImageEnd(&reader);
  failOnReport(tif, notes);
  if (!read) fail(5);
  target->setSize(int(width), int(height));
  if (!target->allocate()) fail(4);
  RowSink sink(target);
  const bool withAlpha = header.samples == 4;
  // The raster's rows start at the bottom.
  for (uint32_t i = 0; i < height; ++i) {
    int y = int(height - 1 - i);
    const uint32_t* word = raster.get() + uint64_t(i) * width;
    float* row = sink.floatRow(y);
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t w = word[x];
      float r = float(TIFFGetR(w)) / 255.0f, g = float(TIFFGetG(w)) / 255.0f, b = float(TIFFGetB(w)) / 255.0f;
      float a = withAlpha ? float(TIFFGetA(w)) / 255.0f : 1.0f;
      if (row) {
        float* p = row + 4 * size_t(x);
        p[0] = r;
        p[1] = g;
        p[2] = b;
        p[3] = a;
      } else {
        target->setPixelFloat(int(x), y, r, g, b, a);
      }
    }
  }
}

void loadImage(TIFF* tif, ImgBuffer* target, IMGINFO* info, LoadNotes& notes) {
  Header header;
  readHeader(tif, header);
  // The caller's record gets the whole header even when decoding fails later.
  IMGINFO local{};
  fillTIFFImageInfo(header, local);
  if (info) *info = local;
  if (int code = checkImageSize(header.width, header.height)) fail(code);
  uint16_t orientation = ORIENTATION_TOPLEFT, planar = PLANARCONFIG_CONTIG, compression = COMPRESSION_NONE;
  uint16_t photometric = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  bool hasPhotometric = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) != 0;
  // Without its colour table a palette image has no colours to give.
  if (TIFFPaletteLostColorMap(tif)) failWithText(notes, 3, "Palette image without a readable ColorMap");
  const bool native = TIFFTakesNativeDecoding(header.samples, header.bitsPerSample, header.sampleFormat,
                                              hasPhotometric, photometric, planar, compression);
  checkStrileBytes(tif, header, compression, !native && planar == PLANARCONFIG_CONTIG, notes);
  notes.refusal = QUtils::checkImagePixels("LoadTIFFile", header.width, header.height);
  if (notes.refusal.isError()) fail(4);
  checkJBIGSizes(tif, compression);
  if (native)
    loadNative(tif, header, photometric, planar, orientation, target, notes);
  else
    loadRGBA(tif, header, target, notes);
  failOnReport(tif, notes);
}

template <class Work>
ErrorChain guarded(Work work) {
  return QUtils::makeImageErrorCode(statusOf(work));
}

// The errno value of this thread's last failed write, for the saver's message.
thread_local int writeError = 0;

[[noreturn]] void failWrite() {
  writeError = lastWriteError();
  fail(7);
}

// A saver's status as its result: a failed write with the system's text.
ErrorChain saveResult(const char* function, int status) {
  return status == 7 ? writeFailure(function, writeError) : QUtils::makeImageErrorCode(status);
}

// The tags both savers write; ExtraSamples marks a fourth sample as unassociated alpha.
void writeTags(TIFF* tif, uint32_t width, uint32_t height, int bits, int samples, int planar, int sampleFormat,
               uint32_t rowsPerStrip) {
  bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) &&
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, planar) && TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, sampleFormat) &&
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits) && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples) &&
            TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
  if (ok && samples == 4) {
    uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    ok = TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  if (!ok) fail(7);
}

void finishWriting(TIFFFileRecord& file) {
  errno = 0;
  if (TIFFFlush(file.file) != 1) failWrite();
}

inline uint8_t toByte(float v) {
  if (!(v >= 0.0f)) return 0;  // also NaN
  if (v > 1.0f) v = 1.0f;
  return uint8_t(v * 255.0f);
}

inline uint16_t toWord(float v) {
  if (!(v >= 0.0f)) return 0;
  if (v > 1.0f) v = 1.0f;
  return uint16_t(v * 65535.0f);
}

// Stores sample k of count pixels (samples floats each, from fetched) at out with the given
// stride in samples.
void convertSamples(const float* fetched, int samples, int k, int count, int bits, uint8_t* out, int stride) {
  const float* s = fetched + k;
  if (bits == 8) {
    for (int i = 0; i < count; ++i, s += samples) out[size_t(i) * size_t(stride)] = toByte(*s);
  } else if (bits == 16) {
    uint16_t* o = reinterpret_cast<uint16_t*>(out);
    for (int i = 0; i < count; ++i, s += samples) o[size_t(i) * size_t(stride)] = toWord(*s);
  } else {
    float* o = reinterpret_cast<float*>(out);
    for (int i = 0; i < count; ++i, s += samples) o[size_t(i) * size_t(stride)] = *s;
  }
}

}  // namespace

ErrorChain LoadTIFHeader(const char* name, IMGINFO* info) {
  InitTIFFHandlers();
  bool refused = false;
  TIFFFileRecord file(OpenTIFFFileRetrying(name, "r", &refused));
  if (!file.file) return refused ? QUtils::makeImageErrorCode(3) : MakeOpenFileError("LoadTIFHeader");
  return guarded([&] {
    Header header;
    readHeader(file.file, header);
    if (info) fillTIFFImageInfo(header, *info);
  });
}

ErrorChain LoadTIFFile(const char* name, ImgBuffer* target, IMGINFO* info) {
  if (!target) return QUtils::makeImageErrorCode(6);
  InitTIFFHandlers();
  bool refused = false;
  LoadNotes notes;
  TIFFFileRecord file(OpenTIFFFileRetrying(name, "r", &refused, &notes.report));
  // A directory libtiff refused: what it reported on it.
  if (!file.file && refused && notes.report.damaged)
    return QUtils::makeImageError("LoadTIFFile", 3, "%s", notes.report.text);
  if (!file.file) return refused ? QUtils::makeImageErrorCode(3) : MakeOpenFileError("LoadTIFFile");
  notes.report.decoding = true;
  notes.report.deferJPEG = true;
  const int code = statusOf([&] { loadImage(file.file, target, info, notes); });
  if (code != 0 && code == notes.textCode) return QUtils::makeImageError("LoadTIFFile", code, "%s", notes.text);
  // A strip or tile that libtiff could not read: its text.
  if (code == 2 && notes.report.damaged) return QUtils::makeImageError("LoadTIFFile", 2, "%s", notes.report.text);
  return loadResult(code, notes.refusal);
}

ErrorChain SaveTIFFile(const char* name, const IMGINFO* info, const uint32_t* pixels) {
  if (!info || !pixels || info->width <= 0 || info->height <= 0) return QUtils::makeImageErrorCode(6);
  InitTIFFHandlers();
  bool refused = false;
  QUtils::FileReplacement saved;
  if (BeginImageSave(saved, name) != 0) return MakeOpenFileError("SaveTIFFile");
  TIFFFileRecord file(OpenTIFFFileRetrying(saved.tempPath(), "w", &refused));
  if (!file.file) return refused ? writeFailure("SaveTIFFile", errno) : MakeOpenFileError("SaveTIFFile");
  ErrorChain result = saveResult("SaveTIFFile", statusOf([&] {
    const uint32_t width = uint32_t(info->width), height = uint32_t(info->height);
    writeTags(file.file, width, height, 8, 4, PLANARCONFIG_CONTIG, SAMPLEFORMAT_UINT, 8);
    Buffer<uint8_t> row = allocateBuffer<uint8_t>(uint64_t(width) * 4);
    for (uint32_t y = 0; y < height; ++y) {
      const uint32_t* p = pixels + uint64_t(y) * width;
      uint8_t* o = row.get();
      for (uint32_t x = 0; x < width; ++x, o += 4) {
        uint32_t v = p[x];
        o[0] = uint8_t(v >> 16);
        o[1] = uint8_t(v >> 8);
        o[2] = uint8_t(v);
        o[3] = uint8_t(v >> 24);
      }
      errno = 0;
      if (TIFFWriteScanline(file.file, row.get(), y, 0) < 0) failWrite();
    }
    finishWriting(file);
  }));
  file.close();
  return QUtils::codec::finishSave("SaveTIFFile", saved, result);
}

ErrorChain SaveTIFFile_pb(const char* name, QUtils::PixelBufferInterface* source, int colourChannel,
                          int alphaChannel, int flags) {
  if (!source) return QUtils::makeImageErrorCode(6);
  InitTIFFHandlers();
  bool refused = false;
  QUtils::FileReplacement saved;
  if (BeginImageSave(saved, name) != 0) return MakeOpenFileError("SaveTIFFile_pb");
  TIFFFileRecord file(OpenTIFFFileRetrying(saved.tempPath(), "w", &refused));
  if (!file.file) return refused ? writeFailure("SaveTIFFile_pb", errno) : MakeOpenFileError("SaveTIFFile_pb");
  bool fetchFailed = false;
  ErrorChain result = saveResult("SaveTIFFile_pb", statusOf([&] {
    const int width = source->getWidth(), height = source->getHeight();
    if (width <= 0 || height <= 0) fail(6);
    // First half: the fetched floats; second half: the output row.
    Buffer<uint8_t> buffer = allocateBuffer<uint8_t>(uint64_t(width) * 32);
    float* fetched = reinterpret_cast<float*>(buffer.get());
    uint8_t* row = buffer.get() + size_t(width) * 16;

    const bool alpha = alphaChannel >= 0;
    const int samples = alpha ? 4 : 3;
    int bits = QUtils::ImageWriterSettings::tiffBitsPerChannel();
    if (bits != 16 && bits != 32) bits = 8;
    const bool interleaved = QUtils::ImageWriterSettings::tiffInterleaved() != 0;
    writeTags(file.file, uint32_t(width), uint32_t(height), bits, samples,
              interleaved ? PLANARCONFIG_CONTIG : PLANARCONFIG_SEPARATE,
              bits == 32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT, 1);

    const int format = alpha ? 303 : 203;
    // 32-bit output reads the plain interface only.
    std::unique_ptr<QUtils::PixelRowReader> reader;
    if (bits != 32) reader = std::make_unique<QUtils::PixelRowReader>(source, colourChannel, alphaChannel, flags);
    for (int y = 0; y < height; ++y) {
      int fetchedRow;
      if (reader) {
        fetchedRow = reader->fetchRow(y, format, fetched, 0) ? 1 : 0;
      } else {
        QUtils::ImageRect rect;
        rect.set(0, y, width, y + 1);
        fetchedRow = source->getChannelPixels(colourChannel, alphaChannel, rect, format, width * 16, fetched, 0, 0,
                                              nullptr);
      }
      if (!fetchedRow) {
        fetchFailed = true;
        fail(7);
      }
      if (interleaved) {
        for (int k = 0; k < samples; ++k) convertSamples(fetched, samples, k, width, bits, row + k * (bits / 8), samples);
        errno = 0;
        if (TIFFWriteScanline(file.file, row, uint32_t(y), 0) < 0) failWrite();
      } else {
        for (int k = 0; k < samples; ++k) {
          convertSamples(fetched, samples, k, width, bits, row, 1);
          errno = 0;
          if (TIFFWriteScanline(file.file, row, uint32_t(y), uint16_t(k)) < 0) failWrite();
        }
      }
    }
    finishWriting(file);
  }));
  if (fetchFailed) result = QUtils::makeImageErrorCode(7);
  file.close();
  return QUtils::codec::finishSave("SaveTIFFile_pb", saved, result);
}
