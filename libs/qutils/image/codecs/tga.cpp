/*
 * Loads and saves Targa images. Loading checks the header and the file's length before the target
 * is allocated, reads the colour map if there is one, and then passes pixel values, plain or from
 * run-length packets, to a sink that decodes them and places them by stream position. The helpers
 * hand back a status number and a cause text, which the public loader turns into an error chain
 * once the file is closed. Both savers write a header for top-first rows and then one row at a
 * time, and stop at the first failure, which the shared finishing step receives.
 */
#include "qutils/image/tga.h"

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

constexpr int kHeaderSize = 18;
// Width and height have 16 bits each in the header; a larger value would lose its upper bits
// there.
constexpr int kMaxSize = 65535;

struct TgaHeader {
  int idLength, mapType, imageType, firstEntry, mapLength, entryBits, width, height, depth, descriptor;
};

bool readHeader(FILE *file, TgaHeader &h) {
  unsigned char b[kHeaderSize];
  // A short read fails as a whole. On success the stream stands at the image id, where loadTga
  // continues.
  if (fread(b, 1, kHeaderSize, file) != size_t(kHeaderSize)) return false;
  h.idLength = b[0];
  h.mapType = b[1];
  h.imageType = b[2];
  h.firstEntry = getLE16(b + 3);
  h.mapLength = getLE16(b + 5);
  h.entryBits = b[7];
  h.width = getLE16(b + 12);
  h.height = getLE16(b + 14);
  h.depth = b[16];
  h.descriptor = b[17];
  return true;
}

// A pixel value of 0 to 4 bytes (B, G, R, A order) as a packed pixel, without colour map.
unsigned decodeDirect(const unsigned char *b, int bytes) {
  switch (bytes) {
    // The multiplication copies the grey value into all three colours: 0x7F * 0x010101 is
    // 0x7F7F7F.
    case 1: return 0xFF000000u + b[0] * 0x010101u;
    case 3: return 0xFF000000u | (unsigned(b[2]) << 16) | (unsigned(b[1]) << 8) | b[0];
    case 4: return (unsigned(b[3]) << 24) | (unsigned(b[2]) << 16) | (unsigned(b[1]) << 8) | b[0];
    default: return 0;  // 16-bit colour is not decoded
  }
}

// Indices are stored low byte first, so the bytes 0, 1 mean 256. At most four bytes fit the
// result, which the depth limit of 32 in loadTga ensures.
uint32_t decodeIndex(const unsigned char *b, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; i++) v |= uint32_t(b[i]) << (8 * i);
  return v;
}

// Turns file pixel values into packed pixels and places them in file order.
class PixelSink {
public:
  // Keeps plain pointers to the target and the map and owns neither, so both must outlive the
  // sink.
  PixelSink(ImgBuffer *target, const TgaHeader &h, const std::vector<unsigned> *map)
      : target(target), width(h.width), height(h.height), bytes(h.depth / 8), map(map),
        mirrored(h.descriptor & 0x10), topFirst(h.descriptor & 0x20) {}

  unsigned decode(const unsigned char *b) const {
    // The presence of a map, not the image type, decides whether a value is a colour or an index.
    // An index with no entry gives 0 instead of failing the load.
    if (!map) return decodeDirect(b, bytes);
    uint32_t index = decodeIndex(b, bytes);
    return index < map->size() ? (*map)[index] : 0;
  }
  // Sets the pixel at position pos of the file's pixel stream.
  void put(int64_t pos, unsigned pixel) const {
    // In a 3 by 2 image, position 4 is row 1, column 1 of the file. Stored bottom-up, that row
    // becomes y = 0. The width must not be zero, which loadTga checks first.
    int row = int(pos / width), column = int(pos % width);
    int x = mirrored ? width - 1 - column : column;
    int y = topFirst ? row : height - 1 - row;
    target->setPixelRGB(x, y, pixel);
  }

  ImgBuffer *target;
  int width, height, bytes;
  const std::vector<unsigned> *map;
  bool mirrored, topFirst;
};

using codec::Cause;
using codec::fail;

constexpr const char *kEndsInPixels = "File ends in the Targa pixel data";

int readUncompressed(FILE *file, const PixelSink &sink, Cause &cause) {
  std::vector<unsigned char> row(size_t(sink.width) * sink.bytes + 1);
  size_t rowBytes = size_t(sink.width) * sink.bytes;
  for (int r = 0; r < sink.height; r++) {
    // Rows already placed stay in the target when a later one is cut short; the status is what
    // tells the caller that the image is incomplete.
    if (rowBytes && fread(row.data(), 1, rowBytes, file) != rowBytes) return fail(cause, 2, kEndsInPixels);
    int64_t base = int64_t(r) * sink.width;
    for (int i = 0; i < sink.width; i++) sink.put(base + i, sink.decode(row.data() + size_t(i) * sink.bytes));
  }
  return 0;
}

// On false, b may be partly filled, so callers drop it. The unlocked read skips the per-byte
// stream lock, which requires that no other thread uses this stream.
bool readValue(FILE *file, unsigned char *b, int bytes) {
  for (int i = 0; i < bytes; i++) {
    int c = getc_unlocked(file);
    if (c == EOF) return false;
    b[i] = (unsigned char)c;
  }
  return true;
}

// Run-length packets form one stream over the whole image and may cross row ends.
int readRunLength(FILE *file, const PixelSink &sink, Cause &cause) {
  int64_t total = int64_t(sink.width) * sink.height, pos = 0;
  unsigned char value[4] = {};
  while (pos < total) {
    int c = getc_unlocked(file);
    if (c == EOF) return fail(cause, 2, kEndsInPixels);
    // 128 to 255 announce a run of c - 127 pixels: 0x80 is one, 0xFF is 128. Lower values announce
    // c + 1 separate pixels.
    if (c >= 128) {
      if (!readValue(file, value, sink.bytes)) return fail(cause, 2, kEndsInPixels);
      unsigned pixel = sink.decode(value);
      for (int k = c - 127; k > 0 && pos < total; k--) sink.put(pos++, pixel);
    } else {
      // The position is tested before each read, so surplus raw pixels are neither placed nor
      // required to be in the file.
      for (int k = c + 1; k > 0 && pos < total; k--) {
        if (!readValue(file, value, sink.bytes)) return fail(cause, 2, kEndsInPixels);
        sink.put(pos++, sink.decode(value));
      }
    }
  }
  return 0;
}

// Returns 0 or a status and leaves closing the file to the caller, so it can return from any
// point. The refusal chain is handed to the target allocation, while cause carries the text for
// the other failures.
int loadTga(FILE *file, ImgBuffer *target, IMGINFO *info, ErrorChain &refusal, Cause &cause) {
  TgaHeader h;
  if (!readHeader(file, h)) return fail(cause, 3, "File ends in the Targa header");
  if (h.idLength && fseek(file, h.idLength, SEEK_CUR) != 0) return fail(cause, 2, "File ends in the Targa image id");
  int t = h.imageType;
  // Types 9, 10 and 11 are the run-length forms of 1, 2 and 3, which is why t >= 9 is enough to
  // tell them apart below.
  if (!(t == 1 || t == 2 || t == 3 || t == 9 || t == 10 || t == 11)) return fail(cause, 3, "Unknown Targa image type");
  // A depth below 8 gives pixel values of no bytes: nothing to decode.
  if (h.width <= 0 || h.height <= 0) return fail(cause, 3, "Invalid Targa image size");
  if (h.depth < 8 || h.depth > 32) return fail(cause, 3, "Invalid Targa pixel depth");
  int entryBytes = h.entryBits / 8;
  if (h.mapType && (entryBytes == 0 || h.entryBits > 32)) return fail(cause, 3, "Invalid Targa colour map entry size");
  // Widened before multiplying: 65535 by 65535 does not fit a 32-bit int, and the limit below
  // needs the true count.
  int64_t pixels = int64_t(h.width) * h.height;
  if (pixels > codec::kMaxImagePixels) return 4;
  int bytes = h.depth / 8;
  int64_t left = remainingBytes(file);
  // A negative result skips this check, and a short file is then noticed by the reads themselves.
  if (left >= 0) {
    int64_t mapBytes = h.mapType ? int64_t(h.firstEntry + h.mapLength) * entryBytes : 0;
    bool compressed = t >= 9;
    // Uncompressed data has an exact size. For packets this is a lower bound: one covers at most
    // 128 pixels and takes at least a byte, so 129 pixels need at least 2. Testing it here spares
    // allocating a large image for a file that cannot fill it.
    int64_t needed = compressed ? (pixels + 127) / 128 : pixels * bytes;
    if (mapBytes + needed > left) return fail(cause, 2, "File ends before the Targa image is complete");
  }
  // Tested after the header, so a bad file reports its own code even when there is no target.
  if (!target) return 6;
  if (int s = codec::allocateTarget("LoadTGAFile", target, h.width, h.height, refusal)) return s;

  std::vector<unsigned> map;
  int bits = h.depth;
  if (h.mapType) {
    if (h.firstEntry && fseek(file, long(h.firstEntry) * entryBytes, SEEK_CUR) != 0)
      return fail(cause, 2, "File ends in the Targa colour map");
    map.resize(size_t(h.mapLength));
    unsigned char entry[4];
    for (unsigned &m : map) {
      if (fread(entry, 1, size_t(entryBytes), file) != size_t(entryBytes))
        return fail(cause, 2, "File ends in the Targa colour map");
      // Entries are decoded once here, so each pixel later needs just a lookup. Two-byte entries
      // become 0, as two-byte pixels do.
      m = decodeDirect(entry, entryBytes);
    }
    bits = h.entryBits;
  }
  PixelSink sink(target, h, h.mapType ? &map : nullptr);
  int status = t >= 9 ? readRunLength(file, sink, cause) : readUncompressed(file, sink, cause);
  if (status) return status;
  // Filled in only after all pixels are read, so a failed load leaves the caller's record as it
  // was. With a map, bits is the entry size: 8-bit indices into 24-bit entries report 24 bits and
  // 3 channels.
  if (info) {
    info->width = h.width;
    info->height = h.height;
    info->bits = bits;
    info->channels = bits / 8;
    info->bytesPerPixel = bits / 8;
  }
  return 0;
}

void makeHeader(unsigned char *b, int imageType, int width, int height, int depth) {
  // Zeroing covers the id length and the colour map fields, which must be 0 because the savers
  // write neither an id nor a map.
  memset(b, 0, kHeaderSize);
  b[2] = (unsigned char)imageType;
  putLE16(b + 12, unsigned(width));
  putLE16(b + 14, unsigned(height));
  b[16] = (unsigned char)depth;
  // The low bits count the alpha bits, 8 at depth 32. 0x20 declares the top row first, matching
  // savers that start at y = 0.
  b[17] = (unsigned char)((depth == 32 ? 0x08 : 0) | 0x20);
}

bool sizeWritable(int width, int height) { return width > 0 && height > 0 && width <= kMaxSize && height <= kMaxSize; }

// Encodes one row of pixels of `bytes` bytes into packets that stay within the row.
void encodeRunLength(const unsigned char *row, int bytes, int count, std::vector<unsigned char> &out) {
  auto same = [&](int a, int b) { return memcmp(row + size_t(a) * bytes, row + size_t(b) * bytes, size_t(bytes)) == 0; };
  // True where three equal pixels begin, the shortest stretch that is written as a run.
  auto runAt = [&](int f) { return f + 2 < count && same(f, f + 1) && same(f, f + 2); };
  out.clear();
  int b = 0;
  while (b < count) {
    // Counts the equal pixels from b, up to the 128 that a packet's 7-bit count can express.
    // Longer runs continue in the next round of the loop.
    int run = 1;
    while (b + run < count && run < 128 && same(b, b + run)) run++;
    if (run >= 3) {
      out.push_back((unsigned char)(0x80 | (run - 1)));
      out.insert(out.end(), row + size_t(b) * bytes, row + size_t(b + 1) * bytes);
      b += run;
      continue;
    }
    // The pixel at b is known not to start a run of three, so the search begins one further on.
    // This also guarantees that each round moves forward.
    int end = b + 1;
    while (end < count && !runAt(end)) end++;
    while (b < end) {
      // A stretch of 300 pixels becomes packets of 128, 128 and 44.
      int n = end - b < 128 ? end - b : 128;
      out.push_back((unsigned char)(n - 1));
      out.insert(out.end(), row + size_t(b) * bytes, row + size_t(b + n) * bytes);
      b += n;
    }
  }
}

}  // namespace

// Checks less than LoadTGAFile does: the image type, the colour map, the upper depth limit and the
// file's length are not looked at. Success here therefore does not mean that the image will load.
ErrorChain LoadTGAHeader(const char *fileName, IMGINFO *info) {
  FILE *file = OpenImageFileRetrying(fileName, "rb");
  if (!file) return MakeOpenFileError("LoadTGAHeader");
  TgaHeader h;
  bool ok = readHeader(file, h);
  fclose(file);
  if (!ok) return makeImageError("LoadTGAHeader", 3, "File ends in the Targa header");
  if (h.width <= 0 || h.height <= 0) return makeImageError("LoadTGAHeader", 3, "Invalid Targa image size");
  if (h.depth < 8) return makeImageError("LoadTGAHeader", 3, "Invalid Targa pixel depth");
  if (info) {
    info->width = h.width;
    info->height = h.height;
    info->bits = h.depth;
    info->channels = h.depth / 8;
    info->bytesPerPixel = h.depth / 8;
  }
  return ErrorChain();
}

ErrorChain LoadTGAFile(const char *fileName, ImgBuffer *target, IMGINFO *info) {
  FILE *file = OpenImageFileRetrying(fileName, "rb");
  if (!file) return MakeOpenFileError("LoadTGAFile");
  ErrorChain refusal;
  Cause cause = nullptr;
  int status = loadTga(file, target, info, refusal, cause);
  fclose(file);
  return codec::loadResult("LoadTGAFile", status, cause, refusal);
}

ErrorChain SaveTGAFile(const char *fileName, const IMGINFO *info, const uint32_t *pixels) {
  if (!info || !pixels) return makeImageErrorCode(6);
  int width = info->width, height = info->height;
  if (!sizeWritable(width, height)) return makeImageErrorCode(5);
  // Any value of bits other than 32 gives 24-bit output. The input is packed 32-bit pixels either
  // way, and alpha is dropped for 24.
  int depth = info->bits == 32 ? 32 : 24, bytes = depth / 8;
  // Allocated before the output is opened, so running out of memory leaves the destination
  // untouched.
  std::unique_ptr<unsigned char[]> row(new (std::nothrow) unsigned char[size_t(width) * bytes]);
  if (!row) return makeImageErrorCode(4);
  FileReplacement saved;
  FILE *file = OpenImageSaveStream(saved, fileName);
  if (!file) return MakeOpenFileError("SaveTGAFile");
  unsigned char header[kHeaderSize];
  makeHeader(header, 2, width, height, depth);
  int writeError = 0;
  bool ok = codec::noteWrite(writeAll(file, header, kHeaderSize), writeError);
  for (int y = 0; ok && y < height; y++) {
    const unsigned *src = pixels + size_t(y) * width;
    unsigned char *d = row.get();
    for (int x = 0; x < width; x++, d += bytes) {
      unsigned p = src[x];
      // Shifting the bytes out gives blue, green, red order whatever the machine's byte order.
      d[0] = (unsigned char)p;
      d[1] = (unsigned char)(p >> 8);
      d[2] = (unsigned char)(p >> 16);
      if (bytes == 4) d[3] = (unsigned char)(p >> 24);
    }
    ok = codec::noteWrite(writeAll(file, row.get(), size_t(width) * bytes), writeError);
  }
  return codec::finishSave("SaveTGAFile", saved, ok ? ErrorChain() : codec::writeFailure("SaveTGAFile", writeError));
}

ErrorChain SaveTGAFile_pb(const char *fileName, PixelBufferInterface *source, int colourChannel, int alphaChannel,
                          int flags) {
  if (!source) return makeImageErrorCode(6);
  int imageType = ImageWriterSettings::tgaImageType();
  // The type and size are checked before opening, so a refused save creates no file.
  if (imageType != 2 && imageType != 10) return makeImageErrorCode(5);
  int width = source->getWidth(), height = source->getHeight();
  if (!sizeWritable(width, height)) return makeImageErrorCode(5);
  FileReplacement saved;
  FILE *file = OpenImageSaveStream(saved, fileName);
  if (!file) return MakeOpenFileError("SaveTGAFile_pb");
  bool alpha = alphaChannel >= 0;
  int depth = alpha ? 32 : 24, bytes = depth / 8;
  ErrorChain result;
  unsigned char header[kHeaderSize];
  makeHeader(header, imageType, width, height, depth);
  if (!writeAll(file, header, kHeaderSize)) result = codec::writeFailure("SaveTGAFile_pb", codec::lastWriteError());
  int rowBytes = width * bytes;
  std::unique_ptr<unsigned char[]> row(new (std::nothrow) unsigned char[size_t(rowBytes)]);
  // The output is already open here, so the failure is stored rather than returned and still
  // passes through finishSave. The loop below then does not start.
  if (!result.isError() && !row) result = makeImageErrorCode(4);
  std::vector<unsigned char> packets;
  PixelRowReader rows(source, colourChannel, alphaChannel, flags);
  for (int y = 0; !result.isError() && y < height; y++) {
    // The format has to match bytes: 300 fills four bytes per pixel, 200 three. The row arrives in
    // file order and is written without further conversion.
    if (!rows.fetchRow(y, alpha ? 300 : 200, row.get(), 1)) {
      result = makeImageErrorCode(7);
      break;
    }
    bool written;
    if (imageType == 2) {
      written = writeAll(file, row.get(), size_t(rowBytes));
    } else {
      // The encoder clears packets on entry, so one buffer serves every row and keeps its
      // capacity.
      encodeRunLength(row.get(), bytes, width, packets);
      written = writeAll(file, packets.data(), packets.size());
    }
    if (!written) result = codec::writeFailure("SaveTGAFile_pb", codec::lastWriteError());
  }
  return codec::finishSave("SaveTGAFile_pb", saved, result);
}
