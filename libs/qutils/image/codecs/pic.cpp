/*
 * Loads and saves PIC pictures, whose rows are stored as channel packets, raw or run-length coded.
 * For a load, one PicReader takes the size and packet list from the header and leaves the file at
 * the first row, so the pixels must be read next and from the same reader. Failures inside are
 * thrown as error codes, which the public functions turn into an ErrorChain. Saving writes a fixed
 * header with a colour and an alpha packet, then encodes each row into a reused byte buffer and
 * writes it out.
 */
#include "qutils/image/pic.h"

#include <cstring>
#include <new>
#include <vector>

#include "codecio.h"
#include "codecsupport.h"
#include "qutils/image/imageopen.h"
#include "qutils/image/pixelrowreader.h"
#include "qutils/imagestatus.h"
#include "qutils/table.h"

using namespace QUtils;
using namespace QUtils::codecio;

namespace {

constexpr uint32_t kMagic = 0x5380F634;
constexpr uint32_t kPict = 0x50494354;
constexpr int kIdentifierOffset = 88;
constexpr int kMaxSize = 65535;
constexpr char kComment[] = "File written by rastkit/Quilon 1.5";

struct PicPacket {
  int bits, type, mask;
};

// Sample positions of a packet's channels in red, green, blue, alpha order.
int samplePositions(int mask, int *positions) {
  // The two tables pair up by index: mask 0xE0 gives positions 16, 8, 0 and a count of 3, which is
  // also the packet's sample bytes per pixel.
  static const int bits[4] = {0x80, 0x40, 0x20, 0x10};
  static const int shifts[4] = {16, 8, 0, 24};
  int n = 0;
  for (int i = 0; i < 4; i++)
    if (mask & bits[i]) positions[n++] = shifts[i];
  return n;
}

class PicReader {
public:
  explicit PicReader(FILE *file) : file(file) {}

  mutable codec::Cause cause = nullptr;  // of the failure thrown

  [[noreturn]] void fail(ImgErrorCode code, const char *text) const {
    cause = text;
    throw code;
  }

  // A big-endian value of n bytes; throws a read error at the end of the file.
  uint32_t read(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
      int c = getc_unlocked(file);
      if (c == EOF) fail(ImgReadError, "File ends in the PIC data");
      v = (v << 8) | unsigned(c);
    }
    return v;
  }

  // Fills info only after the last check, so a failure leaves it as it was. Call it once per
  // reader: packets are appended, and a second call would list them twice.
  void readHeader(IMGINFO &info) {
    if (read(4) != kMagic) fail(ImgFormatError, "Not a PIC file");
    if (fseek(file, kIdentifierOffset, SEEK_SET) != 0) fail(ImgReadError, "File ends in the PIC header");
    if (read(4) != kPict) fail(ImgFormatError, "Not a PIC picture");
    width = int(read(2));
    height = int(read(2));
    read(4);
    read(4);
    int summed = 0;
    for (int chained = 1; chained;) {
      chained = int(read(1));
      PicPacket p;
      p.bits = int(read(1));
      p.type = int(read(1));
      p.mask = int(read(1));
      // Types 3 to 15 pass here, so a header load accepts them; readPixels refuses them through
      // leastRowBytes, before allocating.
      if (p.bits != 8 || (p.type & 0xF0)) fail(ImgNotSupported, "PIC channel packet not supported");
      packets.reserve(packets.count + 1, false);
      packets[packets.count - 1] = p;
      // Colour and alpha may come in separate packets: masks 0xE0 and 0x10 add up to 0xF0,
      // reported as 4 channels and 32 bits.
      summed |= p.mask;
    }
    if (summed & ~0xF0) fail(ImgNotSupported, "PIC channel packet not supported");
    if (!summed) fail(ImgFormatError, "No PIC packet carries a channel");
    hasAlpha = summed & 0x10;
    if (width <= 0 || height <= 0) fail(ImgFormatError, "Invalid PIC image size");
    int positions[4], n = samplePositions(summed, positions);
    info.width = width;
    info.height = height;
    info.bits = 8 * n;
    info.channels = n;
    info.bytesPerPixel = n;
  }

  void readPixels(ImgBuffer *target, ErrorChain &refusal) {
    if (int64_t(width) * height > codec::kMaxImagePixels) throw ImgNoMemory;
    if (!target) throw ImgInternalError;
    // Data far too short for the frame end as a read at the end of the file would, before
    // allocating.
    const int64_t left = remainingBytes(file);
    const uint64_t least = uint64_t(height) * uint64_t(leastRowBytes());
    if (left >= 0 && codec::hopelesslyShort(int64_t(width) * height, uint64_t(left), least)) fail(ImgReadError, "PIC data cut short or overflowing their row");
    if (codec::allocateTarget("LoadPICFile", target, width, height, refusal)) throw ImgNoMemory;
    std::vector<uint32_t> row(static_cast<size_t>(width));
    for (int y = 0; y < height; y++) {
      // Packets OR their samples in, so each row must start with clear colour bits. Alpha starts
      // clear when a packet supplies it, otherwise at 0xFF so the pixels come out opaque.
      std::fill(row.begin(), row.end(), hasAlpha ? 0u : 0xFF000000u);
      for (int i = 0; i < packets.count; i++) decodePacket(packets[i], row.data());
      for (int x = 0; x < width; x++) target->setPixelRGB(x, y, row[size_t(x)]);
    }
  }

private:
  // The fewest bytes a row's packets take: every sample (uncompressed), a count and the samples
  // for each run of up to 255 pixels (pure run-length) or 65535 pixels (mixed).
  int64_t leastRowBytes() const {
    int64_t bytes = 0;
    for (int i = 0; i < packets.count; i++) {
      int positions[4];
      const int64_t n = samplePositions(packets[i].mask, positions), w = width;
      switch (packets[i].type) {
        case 0: bytes += n * w; break;
        case 1: bytes += (1 + n) * ((w + 254) / 255); break;
        case 2: bytes += (3 + n) * ((w + 65534) / 65535); break;
        default: fail(ImgNotSupported, "PIC channel packet not supported");  // as the first row's decoding would
      }
    }
    return bytes;
  }

  uint32_t readSamples(const int *positions, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) v |= read(1) << positions[i];
    return v;
  }

  // Advances x, the caller's position in the row. With 7 of 10 pixels done, a count of 5 exceeds
  // the 3 left and fails before anything is written.
  void fill(uint32_t *row, int &x, uint32_t count, uint32_t value) {
    if (count > uint32_t(width - x)) fail(ImgReadError, "PIC data cut short or overflowing their row");
    for (uint32_t k = 0; k < count; k++) row[x++] |= value;
  }

  void decodePacket(const PicPacket &p, uint32_t *row) {
    int positions[4], n = samplePositions(p.mask, positions);
    int x = 0;
    switch (p.type) {
      case 0:
        for (; x < width; x++) row[x] |= readSamples(positions, n);
        break;
      case 1:
        while (x < width) {
          uint32_t count = read(1);
          if (count > uint32_t(width - x)) fail(ImgReadError, "PIC data cut short or overflowing their row");
          fill(row, x, count, readSamples(positions, n));
        }
        break;
      case 2:
        while (x < width) {
          uint32_t count = read(1);
          // Bytes 0 to 127 announce count + 1 separate pixels, so 0 still means one.
          if (count < 128) {
            if (count + 1 > uint32_t(width - x)) fail(ImgReadError, "PIC data cut short or overflowing their row");
            for (uint32_t k = 0; k <= count; k++) row[x++] |= readSamples(positions, n);
          } else {
            // 128 announces a two-byte count; 129 to 255 stand for runs of 2 to 128, so 130 gives
            // 3.
            count = count == 128 ? read(2) : count - 127;
            if (count > uint32_t(width - x)) fail(ImgReadError, "PIC data cut short or overflowing their row");
            fill(row, x, count, readSamples(positions, n));
          }
        }
        break;
      default: fail(ImgNotSupported, "PIC channel packet not supported");
    }
  }

  FILE *file;
  int width = 0, height = 0;
  bool hasAlpha = false;
  Table<PicPacket, 10> packets;
};

// Appends the low n bytes of v, highest first: 300 with n = 2 gives 0x01 0x2C. Higher bits are
// dropped, so the value must fit.
void put(std::vector<unsigned char> &out, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; i--) out.push_back((unsigned char)(v >> (8 * i)));
}

// The errno value of this thread's last failed write, for the saver's message.
thread_local int writeError = 0;

void writeOut(FILE *file, const std::vector<unsigned char> &bytes) {
  if (!writeAll(file, bytes.data(), bytes.size())) {
    writeError = codec::lastWriteError();
    throw ImgWriteError;
  }
}

// A saver's status as its result: a failed write with the system's text.
ErrorChain saveResult(const char *function, int status) {
  return status == 7 ? codec::writeFailure(function, writeError) : makeImageErrorCode(status);
}

// The layout has to agree with readHeader: 4 + 4 + 80 bytes put the identifier at
// kIdentifierOffset, 88, and the packets start at 104.
void writeHeader(FILE *file, int width, int height) {
  std::vector<unsigned char> b;
  put(b, kMagic, 4);
  put(b, 0, 4);
  unsigned char comment[80] = {};
  memcpy(comment, kComment, sizeof kComment - 1);
  b.insert(b.end(), comment, comment + sizeof comment);
  put(b, kPict, 4);
  put(b, uint32_t(width), 2);
  put(b, uint32_t(height), 2);
  put(b, 0x3F800000, 4);
  put(b, 3, 2);
  put(b, 0, 2);
  // Read back as chained 1, 8 bits, type 2, mask 0xE0 (red, green, blue); the next value has
  // chained 0 and mask 0x10 (alpha), which ends the list. writeRow must emit its packets in this
  // order.
  put(b, 0x010802E0, 4);
  put(b, 0x00080210, 4);
  writeOut(file, b);
}

// Mixed run-length packets of one row for the channels at `positions`, appended to `out`.
void encodeRow(const uint32_t *row, int width, const int *positions, int n, std::vector<unsigned char> &out) {
  // Pixels are compared in this packet's channels alone, so constant alpha forms one run even
  // where the colours change.
  uint32_t mask = 0;
  for (int i = 0; i < n; i++) mask |= 0xFFu << positions[i];
  auto key = [&](int i) { return row[i] & mask; };
  auto samples = [&](int i) {
    for (int k = 0; k < n; k++) out.push_back((unsigned char)(row[i] >> positions[k]));
  };
  int b = 0;
  while (b < width) {
    int run = 1;
    while (b + run < width && key(b + run) == key(b)) run++;
    // Two equal pixels do not start a run. Runs of 3 to 128 take one count byte, 130 to 255;
    // longer ones take 128 and two bytes, so 200 becomes 0x80 0x00 0xC8. The savers' width limit
    // of 65535 keeps that count within two bytes.
    if (run >= 3) {
      if (run <= 128) {
        put(out, uint32_t(127 + run), 1);
      } else {
        put(out, 128, 1);
        put(out, uint32_t(run), 2);
      }
      samples(b);
      b += run;
      continue;
    }
    // Extends the raw piece up to the next three equal pixels: A B B B C gives a raw A, a run of 3
    // and a raw C.
    int end = b + 1;
    while (end < width && !(end + 2 < width && key(end) == key(end + 1) && key(end) == key(end + 2))) end++;
    while (b < end) {
      // A raw count byte must stay below 128, so 300 pixels are split into pieces of 128, 128 and
      // 44.
      int piece = end - b < 128 ? end - b : 128;
      put(out, uint32_t(piece - 1), 1);
      for (int k = 0; k < piece; k++) samples(b + k);
      b += piece;
    }
  }
}

void writeRow(FILE *file, const uint32_t *row, int width, const int *colour, std::vector<unsigned char> &out) {
  static const int alpha[1] = {24};
  out.clear();
  encodeRow(row, width, colour, 3, out);
  encodeRow(row, width, alpha, 1, out);
  writeOut(file, out);
}

// Both sizes go into two-byte header fields. The savers ask before opening the output, so a
// refused size leaves the target file alone.
bool sizeWritable(int width, int height) { return width > 0 && height > 0 && width <= kMaxSize && height <= kMaxSize; }

}  // namespace

ErrorChain LoadPICHeader(const char *fileName, IMGINFO *info) {
  FILE *file = OpenImageFileRetrying(fileName, "rb");
  if (!file) return MakeOpenFileError("LoadPICHeader");
  PicReader reader(file);
  int status = codec::statusOf([&] {
    IMGINFO local;
    local.clear();
    reader.readHeader(local);
    if (info) *info = local;
  });
  fclose(file);
  return codec::loadResult("LoadPICHeader", status, reader.cause);
}

ErrorChain LoadPICFile(const char *fileName, ImgBuffer *target, IMGINFO *info) {
  FILE *file = OpenImageFileRetrying(fileName, "rb");
  if (!file) return MakeOpenFileError("LoadPICFile");
  PicReader reader(file);
  IMGINFO local;
  local.clear();
  int status = codec::statusOf([&] { reader.readHeader(local); });
  // Copied even when the header failed, which hands over the cleared record; LoadPICHeader copies
  // on success alone. After a failed pixel read the caller still has the header's values.
  if (info) *info = local;
  ErrorChain refusal;
  if (!status) status = codec::statusOf([&] { reader.readPixels(target, refusal); });
  fclose(file);
  return codec::loadResult("LoadPICFile", status, reader.cause, refusal);
}

ErrorChain SavePICFile(const char *fileName, const IMGINFO *info, const uint32_t *pixels) {
  if (!info || !pixels) return makeImageErrorCode(6);
  int width = info->width, height = info->height;
  if (!sizeWritable(width, height)) return makeImageErrorCode(5);
  FileReplacement saved;
  FILE *file = OpenImageSaveStream(saved, fileName);
  if (!file) return MakeOpenFileError("SavePICFile");
  int status = codec::statusOf([&] {
    static const int colour[3] = {16, 8, 0};
    std::vector<unsigned char> out;
    writeHeader(file, width, height);
    // The offset is computed in size_t because 50000 rows of 50000 pixels exceed a 32-bit int.
    for (int y = 0; y < height; y++) writeRow(file, pixels + size_t(y) * size_t(width), width, colour, out);
  });
  return codec::finishSave("SavePICFile", saved, saveResult("SavePICFile", status));
}

ErrorChain SavePICFile_pb(const char *fileName, PixelBufferInterface *source, int colourChannel, int alphaChannel,
                          int flags) {
  if (!source) return makeImageErrorCode(6);
  int width = source->getWidth(), height = source->getHeight();
  if (!sizeWritable(width, height)) return makeImageErrorCode(5);
  FileReplacement saved;
  FILE *file = OpenImageSaveStream(saved, fileName);
  if (!file) return MakeOpenFileError("SavePICFile_pb");
  ErrorChain result;
  int status = codec::statusOf([&] {
    // Red is taken from the low byte of the fetched rows, the reverse of the packed pixels in
    // SavePICFile.
    static const int colour[3] = {0, 8, 16};
    std::vector<uint32_t> row(static_cast<size_t>(width));
    std::vector<unsigned char> out;
    writeHeader(file, width, height);
    PixelRowReader rows(source, colourChannel, alphaChannel, flags);
    for (int y = 0; y < height; y++) {
      if (!rows.fetchRow(y, 300, row.data(), 0)) {
        // Set without a throw, so status stays 0 and the result is not replaced below by one built
        // from writeError, which belongs to failed writes.
        result = makeImageErrorCode(7);
        break;
      }
      writeRow(file, row.data(), width, colour, out);
    }
  });
  if (status) result = saveResult("SavePICFile_pb", status);
  return codec::finishSave("SavePICFile_pb", saved, result);
}
