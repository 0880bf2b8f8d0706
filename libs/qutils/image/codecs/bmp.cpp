/*
 * Decodes BMP files into 32-bit pixels, with red, green and blue below the top byte, and writes
 * 24-bit ones. A load parses the headers into BmpHeaders, checks them, reads the colour table,
 * seeks to the pixel data and hands each decoded row to a callback. These steps share one stream
 * position, so their order matters. They return 0 or a failure code, some with a cause text, and
 * the public functions close the file before turning that into an ErrorChain. The savers write
 * headers and rows through a FileReplacement, which finishSave commits or discards.
 */
#include "qutils/image/bmp.h"

#include <cstring>
#include <memory>
#include <new>

#include "codecio.h"
#include "codecsupport.h"
#include "qutils/image/imageopen.h"
#include "qutils/image/pixelrowreader.h"
#include "qutils/imagestatus.h"

using namespace QUtils;
using namespace QUtils::codecio;

namespace {

constexpr int kFileHeaderSize = 14;
constexpr int kInfoHeaderSize = 40;
constexpr int kTableEntries = 256;
constexpr unsigned kOpaqueBlack = 0xFF000000u;

struct BmpHeaders {
  uint32_t dataOffset;
  uint32_t headerSize;
  int64_t width;
  int64_t height;  // negative: top row first
  int planes;
  int bits;
  uint32_t compression;
  uint32_t coloursUsed;

  // A height of -2147483648 can be negated only because the field has 64 bits; checkHeaderSize
  // then refuses the result as above INT32_MAX.
  int64_t rows() const { return height < 0 ? -height : height; }
  // Rows are padded to whole 32-bit units: 5 pixels of 24 bits give (120 + 31) / 32 * 4 = 16
  // bytes, 15 of them used.
  int64_t rowLength() const { return (int64_t(bits) * width + 31) / 32 * 4; }
};

using codec::Cause;
using codec::fail;

// 0, 2 for a short read or 3 for another type.
int readHeaders(FILE *file, BmpHeaders &h, Cause &cause) {
  unsigned char f[kFileHeaderSize], b[kInfoHeaderSize];
  if (fread(f, 1, kFileHeaderSize, file) != size_t(kFileHeaderSize)) return fail(cause, 2, "File ends in the BMP header");
  // The letters 'B' (0x42) and 'M' (0x4D) read as a little-endian number. Testing them before the
  // second read gives a short file of another type code 3 instead of 2.
  if (getLE16(f) != 0x4D42) return fail(cause, 3, "Not a BMP file");
  if (fread(b, 1, kInfoHeaderSize, file) != size_t(kInfoHeaderSize)) return fail(cause, 2, "File ends in the BMP header");
  h.dataOffset = getLE32(f + 10);
  h.headerSize = getLE32(b);
  // The cast to int32_t restores the sign before widening: a stored height of 0xFFFFFFFF becomes
  // -1, one row with the top row first.
  h.width = int32_t(getLE32(b + 4));
  h.height = int32_t(getLE32(b + 8));
  h.planes = int(getLE16(b + 12));
  h.bits = int(getLE16(b + 14));
  h.compression = getLE32(b + 16);
  h.coloursUsed = getLE32(b + 32);
  return 0;
}

bool bitsReadable(int bits) { return bits == 1 || bits == 4 || bits == 8 || bits == 24 || bits == 32; }

// 0, or 3 for a size that is not positive or does not fit the record.
int checkHeaderSize(const BmpHeaders &h, Cause &cause) {
  return h.width <= 0 || h.height == 0 || h.rows() > INT32_MAX ? fail(cause, 3, "Invalid BMP image size") : 0;
}

// The code 5 of a layout the readers do not take.
int unsupported(const BmpHeaders &h, Cause &cause) {
  return fail(cause, 5, h.compression != 0 ? "Compressed BMP files are not supported"
                                           : "BMP files of this bit depth are not supported");
}

// checkHeaderSize, then 4 for more pixels than a loader takes.
int checkSize(const BmpHeaders &h, Cause &cause) {
  if (int s = checkHeaderSize(h, cause)) return s;
  // Code 4 goes out without a cause, so loadResult falls back to the pixel limit's refusal or the
  // code's own text.
  return h.width * h.rows() > codec::kMaxImagePixels ? 4 : 0;
}

// The colour table of an image of at most 8 bits: at most 256 entries read, the rest opaque
// black. `reservedAlpha` takes the alpha from the entry's fourth byte minus one.
int readTable(FILE *file, const BmpHeaders &h, unsigned *table, int &count, bool reservedAlpha, Cause &cause) {
  // Pixel data may index past the entries the file supplies, so the whole table gets a defined
  // colour first.
  for (int i = 0; i < kTableEntries; i++) table[i] = kOpaqueBlack;
  count = 0;
  if (h.bits > 8) return 0;
  // A count of zero stands for the full table of the bit depth, such as 1 << 4 = 16 entries. The
  // cap below keeps a larger count inside the array. With a 40-byte information header no seek is
  // needed, as readHeaders has left the stream at the table.
  int64_t n = h.coloursUsed ? int64_t(h.coloursUsed) : int64_t(1) << h.bits;
  if (n > kTableEntries) n = kTableEntries;
  // Larger information headers (version 4 and 5) put the table after themselves.
  if (h.headerSize > uint32_t(kInfoHeaderSize) &&
      fseeko(file, off_t(int64_t(kFileHeaderSize) + h.headerSize), SEEK_SET) != 0)
    return fail(cause, 2, "File ends before the BMP colour table");
  unsigned char e[4];
  for (int i = 0; i < n; i++) {
    if (fread(e, 1, 4, file) != 4) return fail(cause, 2, "File ends in the BMP colour table");
    // The subtraction wraps within a byte: a fourth byte of 0 gives alpha 255, 1 gives 0 and 255
    // gives 254.
    unsigned alpha = reservedAlpha ? ((e[3] - 1u) & 0xFF) << 24 : kOpaqueBlack;
    table[i] = alpha | (unsigned(e[2]) << 16) | (unsigned(e[1]) << 8) | e[0];
  }
  count = int(n);
  return 0;
}

// Converts one file row; 32-bit pixels keep their fourth byte as alpha when `alpha32` is set.
void decodeRow(const unsigned char *row, const BmpHeaders &h, const unsigned *table, bool alpha32, unsigned *out) {
  int width = int(h.width);
  switch (h.bits) {
    case 1:
      // The leftmost pixel is the highest bit: x = 10 takes bit 5 of byte 1.
      for (int x = 0; x < width; x++) out[x] = table[(row[x >> 3] >> (7 - (x & 7))) & 1];
      break;
    case 4:
      // Even columns use the high half of the byte and odd ones the low half, so x = 3 takes the
      // low half of byte 1.
      for (int x = 0; x < width; x++) out[x] = table[(x & 1) ? row[x >> 1] & 0x0F : row[x >> 1] >> 4];
      break;
    case 8:
      for (int x = 0; x < width; x++) out[x] = table[row[x]];
      break;
    case 24:
      for (int x = 0; x < width; x++, row += 3)
        out[x] = kOpaqueBlack | (unsigned(row[2]) << 16) | (unsigned(row[1]) << 8) | row[0];
      break;
    default:
      for (int x = 0; x < width; x++, row += 4)
        out[x] = (alpha32 ? unsigned(row[3]) << 24 : kOpaqueBlack) | (unsigned(row[2]) << 16) |
                 (unsigned(row[1]) << 8) | row[0];
      break;
  }
}

// The height is stored without its sign, so row order is not visible to the caller. Channels come
// from an integer division: 8 bits give 1, while 1 and 4 bits give 0.
void fillRecord(IMGINFO *info, const BmpHeaders &h) {
  if (!info) return;
  info->clear();
  info->width = int(h.width);
  info->height = int(h.rows());
  info->bits = h.bits;
  info->channels = h.bits / 8;
}

// Moves to the pixel data and checks that every row is there; 0 or 2.
int seekToPixels(FILE *file, const BmpHeaders &h, Cause &cause) {
  if (fseeko(file, off_t(h.dataOffset), SEEK_SET) != 0) return fail(cause, 2, "File ends before the BMP pixel data");
  int64_t left = remainingBytes(file);
  // A negative result means the stream cannot seek, so the test is skipped and readRows reports a
  // short read itself. The padding of the last row counts as required data.
  if (left >= 0 && h.rowLength() * h.rows() > left) return fail(cause, 2, "File ends in the BMP pixel data");
  return 0;
}

// Calls `deliver(y, pixels)` for every image row, in file order.
template <class Deliver>
int readRows(FILE *file, const BmpHeaders &h, const unsigned *table, bool alpha32, Deliver deliver, Cause &cause) {
  size_t rowLength = size_t(h.rowLength());
  std::unique_ptr<unsigned char[]> row(new (std::nothrow) unsigned char[rowLength]);
  std::unique_ptr<unsigned[]> pixels(new (std::nothrow) unsigned[size_t(h.width)]);
  // No cause is set, so the caller reports code 4 with its own text.
  if (!row || !pixels) return 4;
  int rows = int(h.rows());
  for (int i = 0; i < rows; i++) {
    if (fread(row.get(), 1, rowLength, file) != rowLength) return fail(cause, 2, "File ends in the BMP pixel data");
    decodeRow(row.get(), h, table, alpha32, pixels.get());
    // With a positive height the file starts at the bottom: of 3 rows, the first one read is
    // delivered as y = 2. The pixel array is reused for the next row, so the callback has to copy
    // what it needs.
    deliver(h.height < 0 ? i : rows - 1 - i, pixels.get());
  }
  return 0;
}

int loadBmp(FILE *file, ImgBuffer *target, IMGINFO *info, ErrorChain &refusal, Cause &cause) {
  BmpHeaders h;
  if (int s = readHeaders(file, h, cause)) return s;
  if (h.compression != 0 || !bitsReadable(h.bits)) return unsupported(h, cause);
  if (int s = checkSize(h, cause)) return s;
  unsigned table[kTableEntries];
  int count;
  if (int s = readTable(file, h, table, count, false, cause)) return s;
  // The record is filled before the target is tested, so a call with a null target still gets the
  // size along with code 6. A later failure leaves the record filled too.
  fillRecord(info, h);
  if (!target) return 6;
  if (int s = seekToPixels(file, h, cause)) return s;
  // The target is resized only after seekToPixels, so a file found too short leaves it as it was.
  if (int s = codec::allocateTarget("LoadBMPFile", target, int(h.width), int(h.rows()), refusal)) return s;
  int width = int(h.width);
  return readRows(
      file, h, table, true,
      [&](int y, const uint32_t *pixels) {
        for (int x = 0; x < width; x++) target->setPixelRGB(x, y, pixels[x]);
      },
      cause);
}

// Unlike loadBmp, it takes palette alpha from the table's fourth byte and makes 32-bit pixels
// opaque. Rows are packed without a gap, so out must have room for width times rows values. The
// headers go back through h for the caller's record.
int loadBmpEx(FILE *file, uint32_t *out, BmpHeaders &h, Cause &cause) {
  if (int s = readHeaders(file, h, cause)) return s;
  if (h.planes != 1) return fail(cause, 5, "BMP files of more than one plane are not supported");
  if (!bitsReadable(h.bits)) return unsupported(h, cause);
  if (int s = checkSize(h, cause)) return s;
  if (!out) return 6;
  unsigned table[kTableEntries];
  int count;
  if (int s = readTable(file, h, table, count, true, cause)) return s;
  if (int s = seekToPixels(file, h, cause)) return s;
  size_t width = size_t(h.width);
  return readRows(
      file, h, table, false,
      [&](int y, const uint32_t *pixels) { memcpy(out + size_t(y) * width, pixels, width * 4); }, cause);
}

// Fields left at zero include the compression and the colour count. The positive height declares
// bottom-up rows, which is why both savers loop from height - 1 down to 0. For 5 x 2 pixels the
// file size is 16 * 2 + 54 = 86.
void makeHeaders(unsigned char *b, int width, int height, uint32_t rowLength) {
  memset(b, 0, kFileHeaderSize + kInfoHeaderSize);
  b[0] = 'B';
  b[1] = 'M';
  putLE32(b + 2, rowLength * uint32_t(height) + 54);
  putLE32(b + 10, 54);
  unsigned char *i = b + kFileHeaderSize;
  putLE32(i, kInfoHeaderSize);
  putLE32(i + 4, uint32_t(width));
  putLE32(i + 8, uint32_t(height));
  putLE16(i + 12, 1);
  putLE16(i + 14, 24);
}

// Row length of a written file, or 0 when the size cannot be written.
uint32_t writableRowLength(int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  // Rounds up to a multiple of four: 5 pixels take 15 bytes, and (15 + 3) & ~3 is 16.
  int64_t row = (int64_t(width) * 3 + 3) & ~int64_t(3);
  if (row * height + 54 > int64_t(UINT32_MAX)) return 0;
  return uint32_t(row);
}

}  // namespace

// Accepts only 24 and 32 bits, fewer depths than the loaders. The checks use just the parsed
// headers, so the file is closed first, and info is written only on success.
ErrorChain LoadBMPHeader(const char *fileName, IMGINFO *info) {
  FILE *file = OpenImageFileRetrying(fileName, "rb");
  if (!file) return MakeOpenFileError("LoadBMPHeader");
  BmpHeaders h;
  Cause cause = nullptr;
  int status = readHeaders(file, h, cause);
  fclose(file);
  if (!status && (h.compression != 0 || (h.bits != 24 && h.bits != 32))) status = unsupported(h, cause);
  if (!status) status = checkHeaderSize(h, cause);
  if (!status) fillRecord(info, h);
  return codec::loadResult("LoadBMPHeader", status, cause);
}

ErrorChain LoadBMPFile(const char *fileName, ImgBuffer *target, IMGINFO *info) {
  FILE *file = OpenImageFileRetrying(fileName, "rb");
  if (!file) return MakeOpenFileError("LoadBMPFile");
  ErrorChain refusal;
  Cause cause = nullptr;
  int status = loadBmp(file, target, info, refusal, cause);
  fclose(file);
  return codec::loadResult("LoadBMPFile", status, cause, refusal);
}

// The record is filled only after a complete load, whereas LoadBMPFile may fill it before failing.
ErrorChain LoadBMPFileEx(const char *fileName, uint32_t *pixels, IMGINFO *info) {
  FILE *file = OpenImageFileRetrying(fileName, "rb");
  if (!file) return MakeOpenFileError("LoadBMPFile");
  BmpHeaders h;
  Cause cause = nullptr;
  int status = loadBmpEx(file, pixels, h, cause);
  fclose(file);
  if (!status) fillRecord(info, h);
  return codec::loadResult("LoadBMPFile", status, cause);
}

// Succeeds for no input: null or empty data give code 4, anything else code 2, and the record is
// left alone.
ErrorChain LoadBMPArrayHeader(const void *data, size_t size, IMGINFO *) {
  if (!data || !size) return makeImageError("LoadBMPArrayHeader", 4, "Can't read NULL BMP data");
  return makeImageError("LoadBMPArrayHeader", 2, "BMP data are not read from memory");
}

ErrorChain LoadBMPArray(const void *data, size_t size, ImgBuffer *, IMGINFO *) {
  if (!data || !size) return makeImageError("LoadBMPArray", 4, "Can't read NULL BMP data");
  return makeImageError("LoadBMPArray", 2, "BMP data are not read from memory");
}

ErrorChain SaveBMPFile(const char *fileName, const IMGINFO *info, const uint32_t *pixels) {
  if (!info || !pixels) return makeImageErrorCode(6);
  int width = info->width, height = info->height;
  uint32_t rowLength = writableRowLength(width, height);
  if (!rowLength) return makeImageErrorCode(5);
  // The trailing parentheses zero the row. The pixel loop never touches the padding bytes, so they
  // are written as zero.
  std::unique_ptr<unsigned char[]> row(new (std::nothrow) unsigned char[rowLength]());
  if (!row) return makeImageErrorCode(4);
  FileReplacement saved;
  FILE *file = OpenImageSaveStream(saved, fileName);
  if (!file) return MakeOpenFileError("SaveBMPFile");
  unsigned char headers[kFileHeaderSize + kInfoHeaderSize];
  makeHeaders(headers, width, height, rowLength);
  int writeError = 0;
  // The errno value is kept at the moment of failure, since later calls could change it before the
  // message is made.
  bool ok = codec::noteWrite(writeAll(file, headers, sizeof headers), writeError);
  for (int y = height - 1; ok && y >= 0; y--) {
    const unsigned *src = pixels + size_t(y) * size_t(width);
    unsigned char *d = row.get();
    for (int x = 0; x < width; x++, d += 3) {
      d[0] = (unsigned char)src[x];
      d[1] = (unsigned char)(src[x] >> 8);
      d[2] = (unsigned char)(src[x] >> 16);
    }
    ok = codec::noteWrite(writeAll(file, row.get(), rowLength), writeError);
  }
  return codec::finishSave("SaveBMPFile", saved, ok ? ErrorChain() : codec::writeFailure("SaveBMPFile", writeError));
}

// Once the stream is open, failures are gathered in result instead of returned, so that every
// later path reaches finishSave and a failed save is discarded.
ErrorChain SaveBMPFile_pb(const char *fileName, PixelBufferInterface *source, int colourChannel, int, int flags) {
  if (!source) return makeImageErrorCode(6);
  int width = source->getWidth(), height = source->getHeight();
  uint32_t rowLength = writableRowLength(width, height);
  if (!rowLength) return makeImageErrorCode(5);
  FileReplacement saved;
  FILE *file = OpenImageSaveStream(saved, fileName);
  if (!file) return MakeOpenFileError("SaveBMPFile_pb");
  ErrorChain result;
  std::unique_ptr<unsigned char[]> row(new (std::nothrow) unsigned char[rowLength]());
  if (!row) result = makeImageErrorCode(4);
  unsigned char headers[kFileHeaderSize + kInfoHeaderSize];
  makeHeaders(headers, width, height, rowLength);
  if (!result.isError() && !writeAll(file, headers, sizeof headers))
    result = codec::writeFailure("SaveBMPFile_pb", codec::lastWriteError());
  PixelRowReader rows(source, colourChannel, -1, flags);
  for (int y = height - 1; !result.isError() && y >= 0; y--) {
    if (!rows.fetchRow(y, 200, row.get(), 1)) {
      result = makeImageErrorCode(7);
      break;
    }
    if (!writeAll(file, row.get(), rowLength)) result = codec::writeFailure("SaveBMPFile_pb", codec::lastWriteError());
  }
  return codec::finishSave("SaveBMPFile_pb", saved, result);
}
