/*
 * Reads and writes SGI images, which hold a 512-byte header and then one plane per channel with
 * the bottom row first. Both loaders parse and check the header before anything else; the pixel
 * loader then collects one row from every plane, decoding run lengths if needed, and composes
 * 32-bit pixels with alpha in the top byte. The two savers write uncompressed planes through a
 * replacement stream and differ in their source: a packed pixel array, or a pixel buffer fetched
 * row by row. Samples of two bytes are big-endian, and loading keeps their high byte.
 */
#include "qutils/image/sgi.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "codecio.h"
#include "codecsupport.h"
#include "qutils/image/imageopen.h"
#include "qutils/image/pixelrowreader.h"
#include "qutils/image/writersettings.h"
#include "qutils/imagestatus.h"

using namespace QUtils;
using namespace QUtils::codecio;

namespace {

constexpr int kHeaderSize = 512;
constexpr int kMagic = 474;
// Width and height are 16-bit header fields, so this is the largest size a file can state.
constexpr int kMaxSize = 65535;
constexpr int kNameField = 80;

struct SgiHeader {
  int magic, storage, bytesPerSample, dimension, width, height, channels;
  uint32_t minimum, maximum;
  char name[kNameField];
};

// Only copies fields out; checkHeader judges them. On success the stream stands at byte 512, where
// the run-length tables begin, and SgiReader::load reads on from there without seeking.
bool readHeader(FILE *file, SgiHeader &h) {
  unsigned char b[kHeaderSize];
  if (fread(b, 1, kHeaderSize, file) != size_t(kHeaderSize)) return false;
  h.magic = int(getBE16(b));
  h.storage = b[2];
  h.bytesPerSample = b[3];
  h.dimension = int(getBE16(b + 4));
  h.width = int(getBE16(b + 6));
  h.height = int(getBE16(b + 8));
  h.channels = int(getBE16(b + 10));
  h.minimum = getBE32(b + 12);
  h.maximum = getBE32(b + 16);
  memcpy(h.name, b + 24, kNameField);
  return true;
}

// Mirrors the offsets in readHeader, so a change to one needs the same change in the other. Bytes
// that belong to no field stay zero from the memset.
void writeHeaderFields(const SgiHeader &h, unsigned char *b) {
  memset(b, 0, kHeaderSize);
  putBE16(b, unsigned(h.magic));
  b[2] = (unsigned char)h.storage;
  b[3] = (unsigned char)h.bytesPerSample;
  putBE16(b + 4, unsigned(h.dimension));
  putBE16(b + 6, unsigned(h.width));
  putBE16(b + 8, unsigned(h.height));
  putBE16(b + 10, unsigned(h.channels));
  putBE32(b + 12, h.minimum);
  putBE32(b + 16, h.maximum);
  memcpy(b + 24, h.name, kNameField);
}

// Defaults to four channels of one byte; a caller that writes another layout changes the fields
// afterwards. Storage stays 0, which means uncompressed rows.
SgiHeader prepareHeader(int width, int height, const char *name) {
  SgiHeader h{};
  h.magic = kMagic;
  h.bytesPerSample = 1;
  h.dimension = 3;
  h.width = width;
  h.height = height;
  h.channels = 4;
  h.maximum = 255;
  // Copies at most 79 characters, so the last byte of the zeroed field remains a terminator
  // however long the name is.
  strncpy(h.name, name ? name : "", kNameField - 1);
  return h;
}

using codec::Cause;
using codec::fail;

constexpr const char *kShortHeader = "File ends in the SGI header";
constexpr const char *kEndsInData = "File ends in the SGI image data";
constexpr const char *kRunOverflows = "SGI run-length data overflow their row";

// 0 or 3: the header must carry the magic, one or two bytes per sample, a size and channels.
int checkHeader(const SgiHeader &h, Cause &cause) {
  if (h.magic != kMagic) return fail(cause, 3, "Not an SGI file");
  if (h.bytesPerSample != 1 && h.bytesPerSample != 2) return fail(cause, 3, "Invalid SGI bytes per sample");
  // The fields come from unsigned 16-bit values, so zero is the case this catches.
  if (h.width <= 0 || h.height <= 0 || h.channels <= 0) return fail(cause, 3, "Invalid SGI image size");
  return 0;
}

void fillRecord(IMGINFO *info, const SgiHeader &h) {
  if (!info) return;
  info->clear();
  info->width = h.width;
  info->height = h.height;
  // Bits per whole pixel: three channels of two bytes give 48.
  info->bits = h.channels * h.bytesPerSample * 8;
  info->channels = h.channels;
}

// One channel is spread over R, G and B (0x7F gives 0xFF7F7F7F), three are opaque, and the fourth
// is alpha. Any other count gives 0, transparent black.
unsigned composePixel(const std::vector<std::vector<unsigned char>> &rows, int channels, int x) {
  switch (channels) {
    case 1: return 0xFF000000u + rows[0][x] * 0x010101u;
    case 3: return 0xFF000000u | (unsigned(rows[0][x]) << 16) | (unsigned(rows[1][x]) << 8) | rows[2][x];
    case 4:
      return (unsigned(rows[3][x]) << 24) | (unsigned(rows[0][x]) << 16) | (unsigned(rows[1][x]) << 8) |
             rows[2][x];
    default: return 0;
  }
}

// Decodes the image of one open file. It keeps a reference to the header, which must outlive the
// reader, and leaves closing the file to the caller. After a failed load, cause may hold the text
// that goes with the status.
class SgiReader {
public:
  SgiReader(FILE *file, const SgiHeader &h) : file(file), h(h) {}

  int load(ImgBuffer *target, ErrorChain &refusal) {
    // 64-bit arithmetic is needed because 65535 x 65535 is above the range of int.
    int64_t pixels = int64_t(h.width) * h.height;
    if (pixels > codec::kMaxImagePixels) return 4;
    int64_t rowsInFile = int64_t(h.channels) * h.height;
    int64_t left = remainingBytes(file);
    bool runLength = h.storage == 1;
    // A run-length file must at least hold two tables of 4 bytes per row and channel: 3 channels
    // of 100 rows need 2400 bytes. Testing this before allocateTarget rejects a short file without
    // touching the target. A negative left skips the test.
    int64_t needed = runLength ? rowsInFile * 8 : rowsInFile * h.width * h.bytesPerSample;
    if (left >= 0 && needed > left) return fail(cause, 2, "File ends before the SGI image is complete");
    if (!target) return 6;
    if (int s = codec::allocateTarget("LoadSGIFile", target, h.width, h.height, refusal)) return s;
    if (runLength) {
      starts.resize(size_t(rowsInFile));
      std::vector<unsigned char> table(size_t(rowsInFile) * 4);
      if (!table.empty() && fread(table.data(), 1, table.size(), file) != table.size()) return fail(cause, 2, kEndsInData);
      for (size_t i = 0; i < starts.size(); i++) starts[i] = getBE32(table.data() + 4 * i);
      // The second table overwrites the buffer once the starts are taken. Reading it only proves
      // it is there, as decodeRow finds the end of a row from its width or a zero count.
      if (!table.empty() && fread(table.data(), 1, table.size(), file) != table.size()) return fail(cause, 2, kEndsInData);
    } else {
      raw.resize(size_t(h.width) * h.bytesPerSample);
    }
    int kept = h.channels < 4 ? h.channels : 4;
    // Channels past the fourth all land in the extra last row, so their data are still decoded and
    // can still fail the load, but give no pixel values.
    rows.assign(size_t(kept) + 1, std::vector<unsigned char>(size_t(h.width)));
    for (int y = h.height - 1; y >= 0; y--) {
      // In an image of height 3, file row 0 fills y = 2 and file row 2 fills y = 0.
      int fileRow = h.height - 1 - y;
      for (int c = 0; c < h.channels; c++) {
        std::vector<unsigned char> &dest = rows[size_t(c < kept ? c : kept)];
        int status = runLength ? decodeRow(c, fileRow, dest) : readRow(c, fileRow, dest);
        if (status) return status;
      }
      for (int x = 0; x < h.width; x++) target->setPixelRGB(x, y, composePixel(rows, h.channels, x));
    }
    return 0;
  }

private:
  int readRow(int channel, int fileRow, std::vector<unsigned char> &dest) {
    // Planes follow one another, so consecutive reads for one pixel row are a whole plane apart.
    // With height 10 and 100-byte rows, channel 1, file row 2 starts at 512 + 12 x 100 = 1712.
    int64_t offset = kHeaderSize + (int64_t(channel) * h.height + fileRow) * int64_t(raw.size());
    if (fseeko(file, off_t(offset), SEEK_SET) != 0) return fail(cause, 2, kEndsInData);
    if (fread(raw.data(), 1, raw.size(), file) != raw.size()) return fail(cause, 2, kEndsInData);
    // Stepping by the sample size picks the first byte of each sample, the high one when there are
    // two.
    for (int x = 0; x < h.width; x++) dest[size_t(x)] = raw[size_t(x) * h.bytesPerSample];
    return 0;
  }

  // One value of bytesPerSample bytes, big-endian; -1 at the end of the file.
  long readUnit() {
    long v = 0;
    for (int i = 0; i < h.bytesPerSample; i++) {
      int c = getc_unlocked(file);
      if (c == EOF) return -1;
      v = (v << 8) | c;
    }
    return v;
  }

  // The low 7 bits of a unit are a count. With 0x80 set that many literal values follow, otherwise
  // one value is repeated: 0x83 takes three values, while 0x03 0x40 stores 0x40 three times. In
  // two-byte files the counts are two bytes wide as well.
  int decodeRow(int channel, int fileRow, std::vector<unsigned char> &dest) {
    // A zero count may end the row early; the pixels after it then read as 0 and not as the
    // previous row's values.
    std::fill(dest.begin(), dest.end(), 0);
    if (fseeko(file, off_t(starts[size_t(channel) * h.height + fileRow]), SEEK_SET) != 0) return fail(cause, 2, kEndsInData);
    int shift = 8 * (h.bytesPerSample - 1);
    int x = 0;
    while (x < h.width) {
      long unit = readUnit();
      if (unit < 0) return fail(cause, 2, kEndsInData);
      int count = int(unit & 0x7F);
      if (!count) break;
      if (unit & 0x80) {
        for (int k = 0; k < count; k++) {
          long s = readUnit();
          if (s < 0) return fail(cause, 2, kEndsInData);
          if (x >= h.width) return fail(cause, 2, kRunOverflows);
          dest[size_t(x++)] = (unsigned char)(s >> shift);
        }
      } else {
        long s = readUnit();
        if (s < 0) return fail(cause, 2, kEndsInData);
        // Clipped before the memset so that it stays inside the row. At x = 8 of width 10 a run of
        // 5 stores 2 values and then fails.
        int fits = count < h.width - x ? count : h.width - x;
        memset(dest.data() + x, int((s >> shift) & 0xFF), size_t(fits));
        x += fits;
        if (fits < count) return fail(cause, 2, kRunOverflows);
      }
    }
    return 0;
  }

public:
  Cause cause = nullptr;  // of a failure

private:
  FILE *file;
  const SgiHeader &h;
  std::vector<uint32_t> starts;
  std::vector<unsigned char> raw;
  std::vector<std::vector<unsigned char>> rows;  // channels 0 to 3, then one scratch row
};

bool sizeWritable(int width, int height) { return width > 0 && height > 0 && width <= kMaxSize && height <= kMaxSize; }

}  // namespace

// The record is filled only when the header passes, so on failure the caller's info keeps its old
// contents.
ErrorChain LoadSGIHeader(const char *fileName, IMGINFO *info) {
  FILE *file = OpenImageFileRetrying(fileName, "rb");
  if (!file) return MakeOpenFileError("LoadSGIHeader");
  SgiHeader h;
  bool ok = readHeader(file, h);
  fclose(file);
  Cause cause = nullptr;
  int status = ok ? checkHeader(h, cause) : fail(cause, 3, kShortHeader);
  if (!status) fillRecord(info, h);
  return codec::loadResult("LoadSGIHeader", status, cause);
}

ErrorChain LoadSGIFile(const char *fileName, ImgBuffer *target, IMGINFO *info) {
  FILE *file = OpenImageFileRetrying(fileName, "rb");
  if (!file) return MakeOpenFileError("LoadSGIFile");
  SgiHeader h;
  Cause cause = nullptr;
  int status = readHeader(file, h) ? checkHeader(h, cause) : fail(cause, 3, kShortHeader);
  ErrorChain refusal;
  if (!status) {
    // Filled before the pixels are read, so info describes the image even if decoding then fails.
    fillRecord(info, h);
    SgiReader reader(file, h);
    status = reader.load(target, refusal);
    cause = reader.cause;
  }
  fclose(file);
  return codec::loadResult("LoadSGIFile", status, cause, refusal);
}

ErrorChain SaveSGIFile(const char *fileName, const IMGINFO *info, const uint32_t *pixels) {
  if (!info || !pixels) return makeImageErrorCode(6);
  int width = info->width, height = info->height;
  if (!sizeWritable(width, height)) return makeImageErrorCode(5);
  // Allocated before the save stream is opened, so running out of memory here leaves the
  // destination alone.
  std::unique_ptr<unsigned char[]> row(new (std::nothrow) unsigned char[size_t(width)]);
  if (!row) return makeImageErrorCode(4);
  FileReplacement saved;
  FILE *file = OpenImageSaveStream(saved, fileName);
  if (!file) return MakeOpenFileError("SaveSGIFile");
  unsigned char header[kHeaderSize];
  writeHeaderFields(prepareHeader(width, height, fileName), header);
  int writeError = 0;
  bool ok = codec::noteWrite(writeAll(file, header, kHeaderSize), writeError);
  // Plane order R, G, B, A taken from the packed pixel: 0x80112233 gives 0x11, 0x22, 0x33 and
  // 0x80.
  static const int shifts[4] = {16, 8, 0, 24};
  for (int c = 0; ok && c < 4; c++) {
    for (int y = height - 1; ok && y >= 0; y--) {
      const unsigned *src = pixels + size_t(y) * size_t(width);
      for (int x = 0; x < width; x++) row[size_t(x)] = (unsigned char)(src[x] >> shifts[c]);
      ok = codec::noteWrite(writeAll(file, row.get(), size_t(width)), writeError);
    }
  }
  return codec::finishSave("SaveSGIFile", saved, ok ? ErrorChain() : codec::writeFailure("SaveSGIFile", writeError));
}

ErrorChain SaveSGIFile_pb(const char *fileName, PixelBufferInterface *source, int colourChannel, int alphaChannel,
                          int flags) {
  if (!source) return makeImageErrorCode(6);
  int width = source->getWidth(), height = source->getHeight();
  if (!sizeWritable(width, height)) return makeImageErrorCode(5);
  FileReplacement saved;
  FILE *file = OpenImageSaveStream(saved, fileName);
  if (!file) return MakeOpenFileError("SaveSGIFile_pb");
  bool wide = ImageWriterSettings::sgiBitsPerChannel() == 16;
  int channels = alphaChannel >= 0 ? 4 : 3, sampleBytes = wide ? 2 : 1;
  SgiHeader h = prepareHeader(width, height, fileName);
  h.channels = channels;
  if (wide) {
    h.bytesPerSample = 2;
    h.maximum = 65535;
  }
  ErrorChain result;
  unsigned char header[kHeaderSize];
  writeHeaderFields(h, header);
  if (!writeAll(file, header, kHeaderSize)) result = codec::writeFailure("SaveSGIFile_pb", codec::lastWriteError());
  int fetchBytes = width * channels * sampleBytes;
  std::unique_ptr<unsigned char[]> fetched(new (std::nothrow) unsigned char[size_t(fetchBytes)]);
  std::unique_ptr<unsigned char[]> out(new (std::nothrow) unsigned char[size_t(width) * sampleBytes]);
  if (!result.isError() && (!fetched || !out)) result = makeImageErrorCode(4);
  int format = wide ? (channels == 4 ? 301 : 201) : (channels == 4 ? 300 : 200);
  // Fetched pixels hold blue first, so the red plane reads sample 2 and the blue plane sample 0.
  static const int sampleIndex[4] = {2, 1, 0, 3};
  PixelRowReader rows(source, colourChannel, alphaChannel, flags);
  // Every plane fetches all rows again, which costs channels x height fetches but needs memory for
  // just one row.
  for (int k = 0; !result.isError() && k < channels; k++) {
    for (int y = height - 1; y >= 0; y--) {
      if (!rows.fetchRow(y, format, fetched.get(), 1)) {
        result = makeImageErrorCode(7);
        break;
      }
      unsigned char *d = out.get();
      if (wide) {
        const unsigned char *s = fetched.get() + 2 * sampleIndex[k];
        for (int x = 0; x < width; x++, s += 2 * channels, d += 2) {
          uint16_t v;
          // The fetched sample is in the machine's byte order; memcpy reads it without an
          // alignment demand and putBE16 turns it big-endian.
          memcpy(&v, s, 2);
          putBE16(d, v);
        }
      } else {
        const unsigned char *s = fetched.get() + sampleIndex[k];
        for (int x = 0; x < width; x++, s += channels) *d++ = *s;
      }
      if (!writeAll(file, out.get(), size_t(width) * sampleBytes)) {
        result = codec::writeFailure("SaveSGIFile_pb", codec::lastWriteError());
        break;
      }
    }
  }
  return codec::finishSave("SaveSGIFile_pb", saved, result);
}
