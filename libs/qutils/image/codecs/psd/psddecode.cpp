/*
 * Turns stored channel bytes into samples and samples into 8-bit RGBA. For a layer,
 * decodeLayerChannels runs decodeChannel, reducePsdChannelDepth and convertLayerToRgba in that
 * order, each relying on the form the step before left. decodeChannel seeks to the channel's data,
 * pushes the decoded bytes through a ClipSink that keeps the clipped part, and puts the file
 * position back. A channel's size counts stored bytes before decoding and sample bytes after it,
 * so checkLayerChannelBytes only makes sense beforehand. The merged image has its own path through
 * decodePsdRleRows, convertMergedToRgb and copyMergedToCanvas.
 */
#include "image/codecs/psd/psddecode.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/codecs/psd/psdcolor.h"
#include "image/codecs/psd/psddocument.h"

namespace {

// Bytes handled per step, both for raw reads and for inflate output, so neither needs a second
// buffer of the channel's full size.
constexpr size_t kChunk = 1 << 16;
// Deflate codes at most 258 bytes in two bits.
constexpr uint64_t kInflateRatio = 1032;

// Reads n big-endian 16-bit values; returns how many were read.
size_t readBigEndianCounts(uint16_t *counts, size_t n, FILE *file) {
  // fread counts whole two-byte items, so a lone byte at the end of the file is not reported as a
  // value.
  std::vector<uint8_t> raw(n * 2);
  size_t got = n ? fread(raw.data(), 2, n, file) : 0;
  for (size_t i = 0; i < got; i++) counts[i] = uint16_t((raw[2 * i] << 8) | raw[2 * i + 1]);
  return got;
}

// Receives a channel's decoded bytes (rows of rowBytes, row-major) and keeps those that fall
// inside the kept rows and byte columns, in a buffer laid out over that part.
class ClipSink {
public:
  // Kept ranges are half-open and relative to the channel's own rectangle, columns in bytes:
  // keeping columns 2 to 5 of 16-bit samples means keepByte0 = 4 and keepByte1 = 10. `out` must
  // hold kept rows times kept bytes.
  ClipSink(uint8_t *out, int64_t rows, uint64_t rowBytes, int64_t keepRow0, int64_t keepRow1, uint64_t keepByte0,
           uint64_t keepByte1)
      : out(out), rows(rows), rowBytes(rowBytes), keepRow0(keepRow0), keepRow1(keepRow1), keepByte0(keepByte0),
        keepByte1(keepByte1) {}

  bool rowKept(int64_t r) const { return r >= keepRow0 && r < keepRow1; }

  // Bytes of row r starting at byte column `at`.
  void put(int64_t r, uint64_t at, const uint8_t *bytes, uint64_t n) {
    if (!rowKept(r)) return;
    // Overlap of the incoming span with the kept columns. With 4..10 kept, a full 20-byte row
    // gives b0 = 4 and b1 = 10, so six bytes are copied from bytes + 4 to the start of the kept
    // row.
    uint64_t b0 = std::max(at, keepByte0), b1 = std::min(at + n, keepByte1);
    if (b0 >= b1) return;
    memcpy(out + uint64_t(r - keepRow0) * (keepByte1 - keepByte0) + (b0 - keepByte0), bytes + (b0 - at), b1 - b0);
  }

  // The next bytes of the row-major stream; with predictDepth 8 or 16 the row-wise prediction
  // is undone first (n must then be a multiple of the sample size).
  void stream(uint8_t *bytes, uint64_t n, int predictDepth) {
    // Bytes after the last row are dropped, and a call may start or end in the middle of a row
    // because row and col persist between calls.
    while (n > 0 && row < rows) {
      uint64_t m = std::min<uint64_t>(n, rowBytes - col);
      if (predictDepth == 8) {
        for (uint64_t i = 0; i < m; i++) {
          // The first sample of a row is stored as it is and the others as differences from their
          // left neighbour, modulo 256. The test uses col + i, not i, because a row may continue
          // from an earlier call.
          if (col + i > 0) bytes[i] = uint8_t(bytes[i] + previous);
          previous = bytes[i];
        }
      } else if (predictDepth == 16) {
        for (uint64_t i = 0; i + 1 < m; i += 2) {
          unsigned v = (unsigned(bytes[i]) << 8) | bytes[i + 1];
          // Carries pass between the two bytes, so the sum is made on the whole sample: 0x00FF
          // followed by a difference of 0x0002 gives 0x0101.
          if (col + i > 0) v = (v + previous) & 0xFFFF;
          previous = v;
          bytes[i] = uint8_t(v >> 8);
          bytes[i + 1] = uint8_t(v);
        }
      }
      // Clipping comes after the prediction is undone, since a kept column depends on the columns
      // to its left even when those are cut away.
      put(row, col, bytes, m);
      col += m;
      bytes += m;
      n -= m;
      if (col == rowBytes) {
        col = 0;
        row++;
      }
    }
  }

private:
  uint8_t *out;
  int64_t rows;
  uint64_t rowBytes;
  int64_t keepRow0, keepRow1;
  uint64_t keepByte0, keepByte1;
  int64_t row = 0;
  uint64_t col = 0;
  // Last restored sample of the current row, carried over from one stream call to the next.
  unsigned previous = 0;
};

// Inflates `in` into the sink, producing at most `total` bytes. Returns 0 when all input was
// consumed and the output is full, 2 when not, 6 on a zlib failure.
int inflateInto(const uint8_t *in, size_t inLength, uint64_t total, ClipSink &sink, int predictDepth) {
  z_stream z;
  // Zeroed allocator fields make zlib use its default allocation functions.
  memset(&z, 0, sizeof z);
  if (inflateInit(&z) != Z_OK) return 6;
  std::vector<uint8_t> chunk(kChunk);
  size_t pending = 0;  // bytes held back in the chunk (incomplete 16-bit sample)
  uint64_t produced = 0;
  z.next_in = const_cast<uint8_t *>(in);
  z.avail_in = uInt(inLength);
  int status = 0;
  const size_t unit = predictDepth == 16 ? 2 : 1;
  while (z.avail_in > 0 && produced < total) {
    // Output is capped at what the channel still lacks. Held-back bytes already count in
    // `produced`, so they only reduce the space in the chunk.
    uint64_t room = std::min<uint64_t>(kChunk - pending, total - produced);
    z.next_out = chunk.data() + pending;
    z.avail_out = uInt(room);
    int ret = inflate(&z, Z_PARTIAL_FLUSH);
    size_t got = size_t(room - z.avail_out);
    produced += got;
    size_t have = pending + got;
    // A chunk can end between the two bytes of a sample. With five bytes at hand and unit 2, four
    // go to the sink and the fifth moves to the front, where the next inflate output is appended
    // to it.
    size_t usable = have - have % unit;
    sink.stream(chunk.data(), usable, predictDepth);
    pending = have - usable;
    if (pending) memmove(chunk.data(), chunk.data() + usable, pending);
    // Tested only after the sink has received this call's output, so the bytes decoded before the
    // failure are kept.
    if (ret == Z_DATA_ERROR || ret == Z_NEED_DICT || ret == Z_MEM_ERROR) {
      status = 6;
      break;
    }
    // Z_STREAM_END leaves here as the regular end. Other codes such as Z_BUF_ERROR do too, and the
    // test after the loop then decides whether the data was complete.
    if (ret != Z_OK) break;
  }
  inflateEnd(&z);
  if (status == 0 && (z.avail_in != 0 || produced != total)) status = 2;
  return status;
}

// FromChannel follows the compression code stored with the channel; the other values override it
// for the stand-alone decoders.
enum class Method { FromChannel, Rle, Zip, ZipPredicted };

// Common body of the channel decoders. On entry the channel describes its stored form (filePos,
// size, full rect); on return it has the kept rect, and its buffer holds samples still at the
// file's depth.
int decodeChannel(PsdChannel &ch, FILE *file, int depth, const PsdRect *clip, Method method) {
  // Taken before freeData and allocate, because the size field describes the sample buffer from
  // then on.
  const uint32_t stored = ch.size;
  const PsdRect rect = ch.rect;
  const PsdRect keep = clip ? rect.intersect(*clip) : rect;
  ch.freeData();
  int compression = ch.compression;
  if (method == Method::Rle) compression = 1;
  if (method == Method::Zip) compression = 2;
  if (method == Method::ZipPredicted) compression = 3;
  const int bps = depth / 8;
  // Depth 1 gives bps 0, so such a channel ends here without data, as do an empty rectangle and an
  // unknown compression code; none of them counts as an error.
  if (rect.empty() || bps == 0 || compression > 3) {
    ch.rect = keep;
    return 0;
  }
  const int64_t rows = rect.height();
  const uint64_t rowBytes = uint64_t(rect.width()) * uint64_t(bps);
  const uint64_t total = uint64_t(rows) * rowBytes;
  if (!ch.allocate(uint64_t(keep.area()) * uint64_t(bps))) {
    ch.rect = keep;
    return 6;
  }
  ch.rect = keep;
  // Turns the kept rectangle into offsets inside the stored one. For 16-bit samples with rect.left
  // = 10 and kept columns 12 to 15, b0 is 4 and b1 is 10.
  const uint64_t b0 = keep.empty() ? 0 : uint64_t(keep.left - rect.left) * uint64_t(bps);
  const uint64_t b1 = keep.empty() ? 0 : uint64_t(keep.right - rect.left) * uint64_t(bps);
  const int64_t r0 = keep.empty() ? 0 : keep.top - int64_t(rect.top);
  const int64_t r1 = keep.empty() ? 0 : keep.bottom - int64_t(rect.top);
  ClipSink sink(ch.data, rows, rowBytes, r0, r1, b0, b1);

  long saved = ftell(file);
  int status = 0;
  if (fseek(file, long(ch.filePos), SEEK_SET) != 0) status = 2;
  if (status == 0 && compression == 0) {
    std::vector<uint8_t> buf(kChunk);
    // Stored bytes beyond what the rectangle needs are not read.
    uint64_t left = std::min<uint64_t>(stored, total);
    while (left > 0) {
      size_t want = size_t(std::min<uint64_t>(left, kChunk));
      size_t got = fread(buf.data(), 1, want, file);
      sink.stream(buf.data(), got, 0);
      left -= got;
      if (got < want) {
        status = 2;
        break;
      }
    }
  } else if (status == 0 && compression == 1) {
    // The row counts must lie in the file as well as in the channel's stored size.
    long here = ftell(file), end = -1;
    if (fseek(file, 0, SEEK_END) == 0) end = ftell(file);
    fseek(file, here, SEEK_SET);
    const uint64_t inFile = end >= here && here >= 0 ? uint64_t(end - here) : 0;
    if (uint64_t(rows) * 2 > stored || (end >= 0 && uint64_t(rows) * 2 > inFile)) {
      status = 2;
    } else {
      std::vector<uint16_t> counts(static_cast<size_t>(rows));
      if (readBigEndianCounts(counts.data(), size_t(rows), file) != size_t(rows)) status = 2;
      // The stored size covers the table of row counts too, so the running total starts with its
      // two bytes per row.
      uint64_t used = uint64_t(rows) * 2;
      std::vector<uint8_t> in, out;
      for (int64_t r = 0; status == 0 && r < rows; r++) {
        uint16_t n = counts[size_t(r)];
        if (used + n > stored) {
          status = 2;
          break;
        }
        used += n;
        in.resize(n);
        if (n && fread(in.data(), 1, n, file) != n) {
          status = 2;
          break;
        }
        // The packed bytes of a row outside the clip still had to be read, to bring the file to
        // the next row; only the unpacking is spared.
        if (!sink.rowKept(r)) continue;
        // n packed bytes cannot unpack to more than n * 128, so a short row does not claim a full
        // row's buffer: with n = 2 and rows of 40000 bytes, cap is 256.
        size_t cap = size_t(std::min<uint64_t>(rowBytes, uint64_t(n) * 128));
        if (out.size() < cap) out.resize(cap);
        size_t len = unpackBitsInto(in.data(), n, out.data(), cap);
        // Stored before the length is judged, so the beginning of a row that ends early is kept.
        sink.put(r, 0, out.data(), len);
        if (len < rowBytes) status = 2;  // the row's data ends early
      }
    }
  } else if (status == 0) {
    std::vector<uint8_t> in;
    uint64_t want = stored;
    long here = ftell(file);
    if (fseek(file, 0, SEEK_END) == 0) {
      long end = ftell(file);
      // Limits the input buffer to what the file still holds, whatever size the channel announces.
      if (end >= here) want = std::min<uint64_t>(want, uint64_t(end - here));
    }
    fseek(file, here, SEEK_SET);
    in.resize(size_t(want));
    size_t got = want ? fread(in.data(), 1, size_t(want), file) : 0;
    int predict = 0;
    // This pass stores the inflated bytes without undoing prediction, and tells whether the stream
    // fills the channel exactly.
    status = inflateInto(in.data(), got, total, sink, predict);
    if (compression == 3 && status == 0) {
      if (depth == 8 || depth == 16) {
        // Prediction is undone in a second inflation of the same input, run only after a complete
        // first one. It needs a new sink, because the first stands past the last row and holds an
        // old `previous`.
        memset(ch.data, 0, ch.size);
        ClipSink again(ch.data, rows, rowBytes, r0, r1, b0, b1);
        status = inflateInto(in.data(), got, total, again, depth);
      } else if (depth != 32) {
        status = 4;
      }
    }
  }
  fseek(file, saved, SEEK_SET);
  return status;
}

}  // namespace

// Each packet starts with a signed byte n: 0 to 127 copies the next n + 1 bytes, -1 to -127
// repeats the next byte 1 - n times, and -128 is skipped. FE 07 01 05 06 therefore gives 07 07 07
// 05 06.
size_t unpackBitsInto(const uint8_t *in, size_t inLength, uint8_t *out, size_t capacity) {
  size_t i = 0, o = 0;
  while (i < inLength) {
    int n = int8_t(in[i++]);
    if (n >= 0) {
      size_t len = std::min<size_t>(size_t(n) + 1, inLength - i);
      // Only the copy is cut at the capacity. The input still advances by the packet's full
      // length, so the next header byte is found in the right place.
      size_t copy = std::min(len, capacity - o);
      memcpy(out + o, in + i, copy);
      o += copy;
      i += len;
    } else if (n != -128) {
      // A repeat header that is the last input byte has no value to repeat and yields nothing.
      if (i >= inLength) break;
      size_t len = std::min<size_t>(size_t(1 - n), capacity - o);
      memset(out + o, in[i++], len);
      o += len;
    }
  }
  return o;
}

// Unpacks into a buffer of the largest possible size, then copies to one of the exact size. The
// caller releases *out with free. Empty input gives a one-byte allocation with length 0, and a
// failed allocation of the result gives null with length 0.
void unpackBits(const uint8_t *in, size_t inLength, uint8_t **out, size_t *outLength) {
  size_t capacity = inLength * 128;
  auto *worst = static_cast<uint8_t *>(malloc(capacity ? capacity : 1));
  size_t n = worst ? unpackBitsInto(in, inLength, worst, capacity) : 0;
  *out = static_cast<uint8_t *>(malloc(n ? n : 1));
  if (*out && n) memcpy(*out, worst, n);
  *outLength = *out ? n : 0;
  free(worst);
}

// Two or more equal bytes become a repeat packet, and the bytes up to the next equal pair become a
// literal packet. 05 05 05 09 is coded as FE 05 00 09. The caller releases *out with free.
void packBits(const uint8_t *in, size_t inLength, uint8_t **out, size_t *outLength) {
  std::vector<uint8_t> enc;
  // Only a first guess; the vector grows when single bytes alternate with pairs, as 01 02 02 takes
  // four bytes (00 01 FF 02).
  enc.reserve(inLength + inLength / 64 + 2);
  size_t i = 0;
  while (i < inLength) {
    size_t run = 1;
    while (i + run < inLength && run < 128 && in[i + run] == in[i]) run++;
    if (run >= 2) {
      // Runs stop at 128, so the header goes down to -127 and the skipped value -128 is never
      // written.
      enc.push_back(uint8_t(int8_t(1 - int(run))));
      enc.push_back(in[i]);
      i += run;
      continue;
    }
    size_t k = i;
    while (k < inLength && k - i < 127) {
      // Ends the literal packet before an equal pair, which the next turn of the outer loop then
      // codes as a run.
      if (k + 1 < inLength && in[k] == in[k + 1]) break;
      k++;
    }
    if (k == i) k = i + 1;
    enc.push_back(uint8_t(k - i - 1));
    enc.insert(enc.end(), in + i, in + k);
    i = k;
  }
  *out = static_cast<uint8_t *>(malloc(enc.empty() ? 1 : enc.size()));
  if (*out && !enc.empty()) memcpy(*out, enc.data(), enc.size());
  *outLength = *out ? enc.size() : 0;
}

// The status is dropped on purpose of the interface: callers that must detect short data use
// checkLayerChannelBytes before this.
void decodePsdChannel(PsdChannel &channel, FILE *file, int depth, const PsdRect *clip) {
  decodeChannel(channel, file, depth, clip, Method::FromChannel);
}

int decodePsdRle(PsdChannel &channel, FILE *file, int depth) {
  return decodeChannel(channel, file, depth, nullptr, Method::Rle);
}

int decodePsdZip(PsdChannel &channel, FILE *file, int depth) {
  return decodeChannel(channel, file, depth, nullptr, Method::Zip);
}

int decodePsdZipPredicted(PsdChannel &channel, FILE *file, int depth) {
  return decodeChannel(channel, file, depth, nullptr, Method::ZipPredicted);
}

// Reads from the current file position and leaves the file after the last row read, so consecutive
// channels can be decoded by consecutive calls, each with its own part of the counts table.
int decodePsdRleRows(PsdChannel &channel, FILE *file, const uint16_t *counts, int64_t rows, size_t rowBytes) {
  std::vector<uint8_t> in;
  for (int64_t r = 0; r < rows; r++) {
    uint16_t n = counts[r];
    in.resize(n);
    size_t got = n ? fread(in.data(), 1, n, file) : 0;
    uint64_t at = uint64_t(r) * rowBytes;
    // A row that would pass the end of the channel's buffer stops the decoding and is not reported
    // as an error.
    if (at + rowBytes > channel.size) return 0;
    // What a cut row holds is kept; decoding stops there.
    if (unpackBitsInto(in.data(), got, channel.data + at, rowBytes) < rowBytes || got < n) return 2;
  }
  return 0;
}

void reducePsdChannelDepth(PsdChannel &ch, int depth) {
  if ((depth != 16 && depth != 32) || !ch.data) return;
  const uint32_t bytes = uint32_t(depth / 8);
  const uint32_t n = ch.size / bytes;
  auto *out = static_cast<uint8_t *>(malloc(n ? n : 1));
  if (!out) {
    // Without the new buffer the samples are given up, so that wide samples are not later read as
    // 8-bit ones.
    ch.freeData();
    return;
  }
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t *p = ch.data + uint64_t(i) * bytes;
    if (depth == 16) {
      // Samples are big-endian, so the first byte is the high one: 0x80FF becomes 0x80.
      out[i] = p[0];
    } else {
      uint32_t bits = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
      float f;
      memcpy(&f, &bits, 4);
      // The fraction is cut off, not rounded: 0.5 gives 127.5 and is stored as 127.
      float v = f * 255.0f;
      // NaN and out-of-range values are replaced before the conversion to int, which is undefined
      // for values an int cannot hold.
      if (std::isnan(v) || v < 0.0f) v = 0.0f;
      if (v > 255.0f) v = 255.0f;
      out[i] = uint8_t(int(v));
    }
  }
  free(ch.data);
  ch.data = out;
  ch.size = n;
}

namespace {

// Only the channels the conversion takes (the first of each id it uses) are decoded.
bool isDecoded(PsdLayer &layer, const PsdChannel &c, int colours) {
  // Comparing addresses rejects a second channel with the same id, so c must be an element of
  // layer.channels and not a copy. With three colours the ids -2 to 2 pass.
  return c.id >= -2 && c.id < colours && layer.findChannel(c.id) == &c;
}

// 0 when the channel's bytes (as stored, as far as the file holds them) can give the samples of
// its rectangle, else 2. A channel whose data was never located (a layer record of a block whose
// reading failed, filePos 0) holds none.
int checkChannelBytes(const PsdChannel &c, FILE *file, int64_t fileSize, int depth) {
  if (c.rect.empty()) return 0;
  // The announced size counts only as far as the file really reaches.
  const uint64_t held =
      c.filePos <= 0 ? 0 : std::min<uint64_t>(c.size, uint64_t(std::max<int64_t>(fileSize - c.filePos, 0)));
  const uint64_t rows = uint64_t(c.rect.height());
  // Rounded up to whole bytes: ten pixels of depth 1 take two.
  const uint64_t rowBytes = (uint64_t(c.rect.width()) * uint64_t(depth) + 7) / 8;
  switch (c.compression) {
    case 0: return held >= rows * rowBytes ? 0 : 2;
    case 1: {
      // Each row's count and, per PackBits packet of at most 128 bytes, two bytes at least.
      const uint64_t leastRow = 2 * ((rowBytes + 127) / 128);
      // A row of 300 bytes needs three packets, so leastRow is 6 and the row takes at least 8
      // bytes with its count. Testing this first bounds the counts table by the data at hand and
      // keeps held - rows * 2 below from wrapping.
      if (held < rows * (2 + leastRow)) return 2;
      long saved = ftell(file);
      std::vector<uint16_t> counts(static_cast<size_t>(rows));
      bool whole = fseek(file, long(c.filePos), SEEK_SET) == 0 &&
                   readBigEndianCounts(counts.data(), counts.size(), file) == counts.size();
      fseek(file, saved, SEEK_SET);
      uint64_t sum = 0;
      for (uint16_t n : counts) {
        if (n < leastRow) return 2;
        sum += n;
      }
      return whole && sum <= held - rows * 2 ? 0 : 2;
    }
    case 2:
    // Prediction does not change the amount of data, so both zip forms share one bound. Ten held
    // bytes allow at most 11 * 1032 = 11352 bytes of samples.
    case 3: return rows * rowBytes <= (held + 1) * kInflateRatio ? 0 : 2;
    // decodeChannel returns 0 for an unknown compression and leaves the channel without data, so
    // it is refused here.
    default: return 2;
  }
}

}  // namespace

int checkLayerChannelBytes(PsdLayer &layer, FILE *file, int64_t fileSize, int depth, int colorMode) {
  const int colours = psdColorChannelsForMode(colorMode);
  // A layer with an empty rectangle may lack colour channels, but its mask channel is still
  // checked below.
  if (!layer.rect.empty())
    for (int id = 0; id < colours; id++)
      if (!layer.findChannel(id)) return 2;
  for (auto &c : layer.channels)
    if (isDecoded(layer, c, colours))
      if (int status = checkChannelBytes(c, file, fileSize, depth)) return status;
  return 0;
}

void decodeLayerChannels(PsdLayer &layer, FILE *file, int depth, int colorMode, const uint8_t *palette,
                         const PsdRect *clip) {
  const int colours = psdColorChannelsForMode(colorMode);
  for (auto &c : layer.channels) {
    if (!isDecoded(layer, c, colours)) continue;
    decodePsdChannel(c, file, depth, clip);
    // The conversion below reads one byte per sample, so the reduction has to come first.
    reducePsdChannelDepth(c, depth);
  }
  convertLayerToRgba(layer, colorMode, palette, clip);
}

// Builds the new channels beside the old ones, because the old samples are read while the new ones
// are written. If a buffer cannot be allocated, the channels are still replaced, but no colours
// are converted.
bool convertLayerToRgba(PsdLayer &layer, int colorMode, const uint8_t *palette, const PsdRect *clip) {
  PsdColorConverter convert = psdConverterForMode(colorMode);
  const PsdRect rect = clip ? layer.rect.intersect(*clip) : layer.rect;
  std::vector<PsdChannel> rgba(4);
  const int16_t ids[4] = {0, 1, 2, -1};
  for (int i = 0; i < 4; i++) {
    rgba[size_t(i)].id = ids[i];
    rgba[size_t(i)].rect = rect;
    rgba[size_t(i)].allocate(uint64_t(rect.area()));
  }
  if (!convert) {
    layer.channels = std::move(rgba);
    layer.removeMask();
    return false;
  }
  const int n = psdColorChannelsForMode(colorMode);
  // These pointers, like `alpha` and `m` below, point into layer.channels and hold only until that
  // list is replaced at the end.
  const PsdChannel *colour[4] = {};
  for (int i = 0; i < n; i++) colour[i] = layer.findChannel(i);
  const PsdChannel *alpha = layer.findChannel(-1);
  bool ok = true;
  for (auto &c : rgba) ok = ok && c.data;
  if (ok) {
    uint8_t samples[4] = {}, rgb[3];
    uint64_t i = 0;
    for (int64_t row = rect.top; row < rect.bottom; row++) {
      for (int64_t col = rect.left; col < rect.right; col++, i++) {
        // Sampling goes by document row and column, not by buffer index. A colour channel that is
        // absent counts as 0.
        for (int k = 0; k < n; k++) samples[k] = colour[k] ? colour[k]->sample(row, col) : 0;
        convert(samples, palette, rgb);
        rgba[0].data[i] = rgb[0];
        rgba[1].data[i] = rgb[1];
        rgba[2].data[i] = rgb[2];
        rgba[3].data[i] = alpha ? alpha->sample(row, col) : 255;
      }
    }
  }
  if (layer.mask) {
    PsdChannel *m = layer.findChannel(-2);
    if (!m) {
      // A mask record without a channel of id -2 has no samples to apply, so the mask is dropped.
      layer.removeMask();
    } else {
      PsdChannel copy;
      copy.id = -2;
      // The mask keeps its own rectangle, which can differ from the layer's.
      copy.rect = m->rect;
      if (m->data && copy.allocate(m->size)) memcpy(copy.data, m->data, m->size);
      rgba.push_back(std::move(copy));
      // The mask follows the four colour and transparency entries, so its position in the new list
      // is 4, wherever it stood before.
      layer.mask->channel = 4;
    }
  }
  layer.channels = std::move(rgba);
  return true;
}

// Takes channels by position, not by id, since several merged channels can share the id -1. It
// reads one byte per sample, so wider samples must have been reduced before.
void convertMergedToRgb(PsdDocument &doc, int alphaIndex) {
  if (doc.colorMode == 0) return;
  PsdColorConverter convert = psdConverterForMode(doc.colorMode);
  PsdLayer &merged = doc.merged;
  const PsdRect rect = merged.rect;
  const uint64_t area = uint64_t(rect.area());
  const int n = psdColorChannelsForMode(doc.colorMode);
  // An alphaIndex outside the channel list gives three channels and no alpha.
  const bool withAlpha = alphaIndex >= 0 && alphaIndex < merged.channelCount();
  std::vector<PsdChannel> out(withAlpha ? 4 : 3);
  for (size_t i = 0; i < out.size(); i++) {
    out[i].id = int16_t(i < 3 ? i : -1);
    out[i].rect = rect;
    out[i].allocate(area);
  }
  auto at = [&](int c, uint64_t i) -> uint8_t {
    if (c >= merged.channelCount()) return 0;
    const PsdChannel &ch = merged.channels[size_t(c)];
    // Samples that a channel does not hold read as 0.
    return ch.data && i < ch.size ? ch.data[i] : 0;
  };
  bool ok = convert != nullptr;
  for (auto &c : out) ok = ok && c.data;
  if (ok) {
    uint8_t samples[4] = {}, rgb[3];
    for (uint64_t i = 0; i < area; i++) {
      for (int k = 0; k < n && k < 4; k++) samples[k] = at(k, i);
      convert(samples, doc.palette.empty() ? nullptr : doc.palette.data(), rgb);
      out[0].data[i] = rgb[0];
      out[1].data[i] = rgb[1];
      out[2].data[i] = rgb[2];
      if (withAlpha) out[3].data[i] = at(alphaIndex, i);
    }
  }
  merged.channels = std::move(out);
}

void copyMergedToCanvas(PsdDocument &doc) {
  const PsdLayer &merged = doc.merged;
  const PsdRect rect = merged.rect;
  // Nothing is drawn unless the canvas has its four channels with buffers; `put` writes to them
  // without a further check.
  if (rect.empty() || doc.canvas.channelCount() < 4) return;
  PsdChannel *canvas = doc.canvas.channels.data();
  for (auto *c = canvas; c < canvas + 4; c++)
    if (!c->data) return;
  const uint64_t width = uint64_t(rect.width());
  auto put = [&](int64_t row, int64_t col, uint8_t r, uint8_t g, uint8_t b) {
    if (!doc.canvas.rect.contains(row, col)) return;
    uint64_t i = uint64_t(doc.canvas.rect.index(row, col));
    canvas[0].data[i] = r;
    canvas[1].data[i] = g;
    canvas[2].data[i] = b;
    canvas[3].data[i] = 255;
  };
  if (doc.colorMode == 0) {
    const PsdChannel *bits = merged.channelCount() > 0 ? &merged.channels[0] : nullptr;
    const uint64_t stride = (width + 7) / 8;
    for (int64_t row = rect.top; row < rect.bottom; row++) {
      for (int64_t col = rect.left; col < rect.right; col++) {
        // Rows are padded to whole bytes, with the leftmost pixel in the highest bit: column 10 is
        // in byte 1 of its row, shifted down by 5.
        uint64_t byte = uint64_t(row - rect.top) * stride + uint64_t(col - rect.left) / 8;
        bool set = bits && bits->data && byte < bits->size &&
                   (bits->data[byte] >> (7 - (uint64_t(col - rect.left) % 8))) & 1;
        // A set bit is black. Pixels beyond the data count as unset and come out white.
        uint8_t v = set ? 0 : 255;
        put(row, col, v, v, v);
      }
    }
    return;
  }
  // The first three channels are taken as red, green and blue, so other colour modes must have
  // gone through convertMergedToRgb.
  auto at = [&](int c, uint64_t i) -> uint8_t {
    if (c >= merged.channelCount()) return 0;
    const PsdChannel &ch = merged.channels[size_t(c)];
    return ch.data && i < ch.size ? ch.data[i] : 0;
  };
  uint64_t i = 0;
  for (int64_t row = rect.top; row < rect.bottom; row++)
    for (int64_t col = rect.left; col < rect.right; col++, i++) put(row, col, at(0, i), at(1, i), at(2, i));
}
