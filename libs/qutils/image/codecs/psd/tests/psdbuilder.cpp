/*
 * Serialises an in-memory description of a layered image into the bytes of a PSD file. build()
 * writes the sections in file order, and each length-prefixed section is first collected in a
 * Writer of its own, because its size must be known before its bytes. Layer records and channel
 * data come from the same pass over the layers and are joined afterwards. The free helpers turn
 * sample values into stored bytes, compress them and pick temporary paths.
 */
#include "psdbuilder.h"

#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <unistd.h>

#include "image/codecs/psd/psddecode.h"
#include "image/codecs/psd/psdio.h"

namespace {

// Big-endian writer into memory through the reader's own writing primitives.
class Writer {
public:
  Writer() : f(open_memstream(&buffer, &length)) {}
  // The stream is closed before the buffer is freed, since closing flushes and may still move the
  // buffer. open_memstream allocates with malloc, hence free().
  ~Writer() {
    if (f) fclose(f);
    free(buffer);
  }
  void u8(uint8_t v) { writeU8(f, v); }
  void u16(uint16_t v) { writeU16BE(f, v); }
  void u32(uint32_t v) { writeU32BE(f, v); }
  void i16(int16_t v) { writeU16BE(f, uint16_t(v)); }
  void i32(int32_t v) { writeU32BE(f, uint32_t(v)); }
  // Writes exactly four bytes without a terminator, so the string must hold at least four.
  void tag(const char *four) { fwrite(four, 1, 4, f); }
  void bytes(const Bytes &b) {
    if (!b.empty()) fwrite(b.data(), 1, b.size(), f);
  }
  void rect(const PsdRect &r) {
    i32(r.top);
    i32(r.left);
    i32(r.bottom);
    i32(r.right);
  }
  // Length-prefixed block.
  void block(const Bytes &b) {
    u32(uint32_t(b.size()));
    bytes(b);
  }
  // The flush brings buffer and length up to date; before it they may lag behind the writes. The
  // result is a copy, and the writer can go on afterwards.
  Bytes take() {
    fflush(f);
    return Bytes(buffer, buffer + length);
  }

private:
  char *buffer = nullptr;
  size_t length = 0;
  // Declared last because members are initialised in order: open_memstream gets the addresses of
  // buffer and length, and their initialisers must not run after it.
  FILE *f;
};

// Packs each row on its own, so no packet spans two rows. Packed sizes are appended to counts, not
// reset, which lets build() gather one table over several planes.
Bytes rleRows(const Bytes &data, size_t rowBytes, size_t rows, std::vector<uint16_t> &counts) {
  Bytes out;
  for (size_t r = 0; r < rows; r++) {
    uint8_t *enc = nullptr;
    size_t n = 0;
    packBits(data.data() + r * rowBytes, rowBytes, &enc, &n);
    counts.push_back(uint16_t(n));
    out.insert(out.end(), enc, enc + n);
    free(enc);
  }
  return out;
}

Bytes encodeChannel(Bytes samples, uint16_t compression, size_t rowBytes, size_t rows, int depth) {
  // Short input is padded with zeros and long input cut, so the row loops below stay inside the
  // data.
  samples.resize(rowBytes * rows, 0);
  Writer w;
  w.u16(compression);
  if (compression == 1) {
    std::vector<uint16_t> counts;
    Bytes body = rleRows(samples, rowBytes, rows, counts);
    // The sizes of all rows come before the first packed row.
    for (auto c : counts) w.u16(c);
    w.bytes(body);
  } else if (compression == 2) {
    w.bytes(zipBytes(samples));
  } else if (compression == 3) {
    w.bytes(zipBytes(samples, rowBytes, depth));
  } else {
    // Any other compression number is still written in the field above, followed by the plain
    // samples.
    w.bytes(samples);
  }
  return w.take();
}

void writeUnicode(Writer &w, const std::string &text) {
  w.u32(uint32_t(text.size()));
  // One 16-bit unit per byte of text, with no UTF-8 decoding. The unsigned type keeps a byte such
  // as 0xE9 at 0x00E9 instead of sign-extending it to 0xFFE9.
  for (unsigned char c : text) w.u16(c);
}

// Returns the layer count and the records, and collects the encoded channels in channelData. A
// record holds the encoded length of its channels while their bytes follow after all records, so
// encoding has to happen here and the order of channelData must match the records.
Bytes layerRecords(const PsdBuilder &b, std::vector<Bytes> &channelData) {
  Writer w;
  int16_t count = int16_t(b.layers.size());
  w.i16(b.negativeLayerCount ? int16_t(-count) : count);
  const size_t bps = b.depth / 8;
  for (const auto &layer : b.layers) {
    w.rect(layer.rect);
    w.u16(uint16_t(layer.channels.size()));
    for (const auto &c : layer.channels) {
      // Channel id -2 holds the mask, which has its own rectangle and so its own row size and row
      // count.
      const PsdRect &r = c.id == -2 ? layer.maskRect : layer.rect;
      Bytes enc = c.verbatim ? Bytes{uint8_t(layer.compression >> 8), uint8_t(layer.compression)}
                             : encodeChannel(c.samples, layer.compression, size_t(r.width()) * bps,
                                             size_t(r.height()), b.depth);
      if (c.verbatim) enc.insert(enc.end(), c.samples.begin(), c.samples.end());
      w.i16(c.id);
      // The length includes the two compression bytes: a raw 2 x 2 channel of 8 bits gives 2 + 4 =
      // 6.
      w.u32(uint32_t(enc.size()));
      channelData.push_back(enc);
    }
    w.tag("8BIM");
    w.tag(layer.blendKey.c_str());
    w.u8(layer.opacity);
    w.u8(layer.clipping);
    // Bit value 2 marks a hidden layer, so a visible one has it clear.
    w.u8(layer.visible ? 0 : 2);
    w.u8(0);
    Writer extra;
    if (layer.hasMask) {
      extra.u32(layer.maskBlockSize);
      if (layer.maskBlockSize == 20 || layer.maskBlockSize == 36) {
        extra.rect(layer.maskRect);
        extra.u8(layer.maskDefault);
        extra.u8(layer.maskFlags);
        // The rectangle takes 16 bytes, default colour and flags one each, 18 together; a block of
        // 20 gets 2 filler bytes and one of 36 gets 18.
        extra.bytes(filled(layer.maskBlockSize - 18, 0));
      } else {
        extra.bytes(filled(layer.maskBlockSize, 0));
      }
    } else {
      extra.u32(0);
    }
    extra.u32(0);  // blending ranges
    extra.u8(0);   // short name: empty, padded to four bytes
    extra.bytes(filled(3, 0));
    if (!layer.name.empty()) {
      Writer t;
      writeUnicode(t, layer.name);
      Bytes tb = t.take();
      if (tb.size() % 2) tb.push_back(0);
      extra.tag("8BIM");
      extra.tag("luni");
      extra.block(tb);
    }
    if (layer.fillOpacity >= 0) {
      extra.tag("8BIM");
      extra.tag("iOpa");
      extra.block(Bytes{uint8_t(layer.fillOpacity), 0, 0, 0});
    }
    if (layer.sectionType >= 0) {
      Writer t;
      t.u32(uint32_t(layer.sectionType));
      // The block is 4 bytes with the type alone and 12 with the signature and key.
      if (!layer.sectionBlendKey.empty()) {
        t.tag("8BIM");
        t.tag(layer.sectionBlendKey.c_str());
      }
      extra.tag("8BIM");
      extra.tag("lsct");
      extra.block(t.take());
    }
    w.block(extra.take());
  }
  return w.take();
}

Bytes layerInfo(const PsdBuilder &b) {
  std::vector<Bytes> channelData;
  Writer w;
  w.bytes(layerRecords(b, channelData));
  for (const auto &c : channelData) w.bytes(c);
  // The padding goes in before the caller's block() measures the data, so it counts in the length:
  // 61 bytes become 64.
  Bytes info = w.take();
  while (info.size() % 4) info.push_back(0);
  return info;
}

}  // namespace

Bytes PsdBuilder::build() const {
  Writer w;
  w.tag("8BPS");
  w.u16(version);
  w.bytes(filled(6, 0));
  w.u16(channels);
  w.u32(height);
  w.u32(width);
  w.u16(depth);
  w.u16(colorMode);
  w.block(colorData);

  Writer res;
  for (const auto &r : resources) {
    res.tag("8BIM");
    res.u16(r.id);
    res.u8(uint8_t(r.name.size()));
    res.bytes(Bytes(r.name.begin(), r.name.end()));
    // Length byte plus name must come to an even size: an empty name takes 2 bytes, "ab" takes 1 +
    // 2 + 1 = 4.
    if (r.name.size() % 2 == 0) res.u8(0);
    res.block(r.data);
    // This pad byte follows the block and is not part of its stored length.
    if (r.data.size() % 2) res.u8(0);
  }
  w.block(res.take());

  Writer lm;
  // Without layers the section is just a zero length.
  if (!layers.empty()) {
    if (layersInLr16) {
      lm.u32(0);  // empty layer info
      lm.u32(0);  // global layer mask
      lm.tag("8BIM");
      lm.tag("Lr16");
      lm.block(layerInfo(*this));
    } else {
      lm.block(layerInfo(*this));
      lm.u32(0);
    }
  }
  w.block(lm.take());

  w.u16(mergedCompression);
  // Colour mode 0 packs eight pixels to a byte and rounds up, so a width of 10 takes 2 bytes; in
  // other modes 10 pixels of 16 bits take 20.
  const size_t rowBytes = colorMode == 0 ? (width + 7) / 8 : size_t(width) * (depth / 8);
  std::vector<Bytes> planes;
  for (size_t c = 0; c < channels; c++) {
    planes.push_back(c < merged.size() ? merged[c] : Bytes());
    planes.back().resize(rowBytes * height, 0);
  }
  if (mergedCompression == 1) {
    std::vector<uint16_t> counts;
    Bytes body;
    for (const auto &p : planes) {
      Bytes enc = rleRows(p, rowBytes, height, counts);
      body.insert(body.end(), enc.begin(), enc.end());
    }
    // One table for the whole image, channels * height entries in plane order, precedes all packed
    // rows.
    for (auto c : counts) w.u16(c);
    w.bytes(body);
  } else if (mergedCompression == 2 || mergedCompression == 3) {
    for (const auto &p : planes) w.bytes(zipBytes(p));
  } else {
    for (const auto &p : planes) w.bytes(p);
  }
  return w.take();
}

bool PsdBuilder::write(const std::string &path) const {
  Bytes b = build();
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
  // fclose comes first in the condition so that the file is closed even after a short write; its
  // result also catches errors that show up only on flushing.
  return fclose(f) == 0 && ok;
}

Bytes filled(size_t n, uint8_t value) { return Bytes(n, value); }

Bytes samples16(const std::vector<uint16_t> &values) {
  Bytes out;
  for (auto v : values) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  }
  return out;
}

Bytes samplesFloat(const std::vector<float> &values) {
  Bytes out;
  for (float v : values) {
    uint32_t bits;
    memcpy(&bits, &v, 4);
    // Takes the bytes from the top down, whatever the host's byte order: 1.0f becomes 3F 80 00 00.
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(bits >> s));
  }
  return out;
}

Bytes alphaNamesResource(const std::vector<std::string> &names) {
  Writer w;
  for (const auto &n : names) {
    // The count includes the terminating zero unit, unlike in writeUnicode: "A" is stored as
    // 00000002 0041 0000.
    w.u32(uint32_t(n.size() + 1));
    for (unsigned char c : n) w.u16(c);
    w.u16(0);
  }
  return w.take();
}

Bytes zipBytes(const Bytes &data, size_t rowBytes, int predictDepth) {
  Bytes in = data;
  // Each byte but the first of a row becomes its difference from the left neighbour, modulo 256:
  // 10 12 15 turns into 10 2 3. Differences are taken from data, which stays unchanged.
  if (predictDepth == 8 && rowBytes) {
    for (size_t r = 0; r < in.size() / rowBytes; r++)
      for (size_t i = rowBytes - 1; i > 0; i--) in[r * rowBytes + i] = uint8_t(data[r * rowBytes + i] - data[r * rowBytes + i - 1]);
  } else if (predictDepth == 16 && rowBytes) {
    for (size_t r = 0; r < in.size() / rowBytes; r++) {
      // i is the end offset of a sample and stops at 4, so the row's first sample keeps its value.
      // 0x0100 after 0x00FF is stored as 0x0001.
      for (size_t i = rowBytes; i >= 4; i -= 2) {
        size_t a = r * rowBytes + i - 2;
        unsigned cur = (data[a] << 8) | data[a + 1], prev = (data[a - 2] << 8) | data[a - 1];
        unsigned d = (cur - prev) & 0xFFFF;
        in[a] = uint8_t(d >> 8);
        in[a + 1] = uint8_t(d);
      }
    }
  }
  // n starts as the worst-case size and compress() replaces it with the real one, to which the
  // buffer is then cut.
  uLongf n = compressBound(uLong(in.size()));
  Bytes out(n);
  compress(out.data(), &n, in.data(), uLong(in.size()));
  out.resize(n);
  return out;
}

std::string tempPsdPath(const std::string &stem) {
  // The process id separates test processes running side by side, the atomic counter calls within
  // one process.
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path() / "qutils_psd_tests";
  std::filesystem::create_directories(dir);
  return (dir / (stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".psd")).string();
}
