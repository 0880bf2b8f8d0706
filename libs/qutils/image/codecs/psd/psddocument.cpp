/*
 * Reads a PSD file section by section into a PsdDocument and hands it to the renderer.
 * LoadPSDImage opens the file, loadPsdFromFile gives it to the document, and parsePsd walks
 * header, colour data, resources, layers and merged image in file order, each parser leaving the
 * file at the start of the next section. Layer pixels are not decoded here; only their position,
 * size and compression are noted, whereas the merged image is read at once. The parsers return 0
 * or a status: 2 for short or unreadable data, 4 for invalid values, 5 for unsupported kinds, 6
 * for lack of memory.
 */
#include "image/codecs/psd/psddocument.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "image/codecs/psd/psdcolor.h"
#include "image/codecs/psd/psdrender.h"
#include "image/codecs/psd/psddecode.h"
#include "image/codecs/psd/psdio.h"
#include "qutils/fileops.h"
#include "qutils/image/pixellimit.h"

namespace {

constexpr int64_t kMaxChannelBytes = int64_t(1) << 31;
// 16 + 2 + 8 + 4 + 4 bytes. The channel list is not counted, so this is a lower bound, used to
// reject a layer count that the section cannot hold.
constexpr int kMinLayerRecord = 34;  // rect, channel count, blend signature and key, four bytes, extra length

// Checked big-endian reads over the document's file; positions beyond the file's end fail.
class Reader {
public:
  explicit Reader(FILE *f) : f(f) {
    // The size is measured once and the position restored, so a Reader can be created in the
    // middle of a file. If the end cannot be reached, fileSize stays 0 and seeks to later
    // positions fail.
    long here = ftell(f);
    if (fseek(f, 0, SEEK_END) == 0) fileSize = ftell(f);
    fseek(f, here, SEEK_SET);
  }

  bool bytes(void *p, size_t n) { return n == 0 || fread(p, 1, n, f) == n; }
  bool u8(uint8_t &v) { return bytes(&v, 1); }
  bool u16(uint16_t &v) { return readBigEndian(&v, 2, 1, f) == 1; }
  bool u32(uint32_t &v) { return readBigEndian(&v, 4, 1, f) == 1; }
  bool i16(int16_t &v) { return readBigEndian(&v, 2, 1, f) == 1; }
  bool i32(int32_t &v) { return readBigEndian(&v, 4, 1, f) == 1; }
  int64_t tell() const { return ftell(f); }
  // The end itself is a valid position, since a section may finish there. fseek alone would also
  // accept positions beyond it.
  bool seek(int64_t pos) { return pos >= 0 && pos <= fileSize && fseek(f, long(pos), SEEK_SET) == 0; }
  int64_t size() const { return fileSize; }
  FILE *file() const { return f; }

private:
  FILE *f;
  int64_t fileSize = 0;
};

// Status 4 for a rectangle with a negative side or more than 2^31 bytes of samples.
bool rectIsUsable(const PsdRect &r, int bytesPerSample) {
  if (r.height() < 0 || r.width() < 0) return false;
  // Bounding the sides first keeps the area within 64 bits (at most 2^62). The limit is then
  // divided, not the area multiplied: with two bytes per sample the area may reach 2^30.
  if (r.height() > kMaxChannelBytes || r.width() > kMaxChannelBytes) return false;
  return r.area() <= kMaxChannelBytes / std::max(bytesPerSample, 1);
}

bool headerIsValid(const PsdDocument &d) {
  if (memcmp(d.signature, "8BPS", 4) != 0 || d.version != 1) return false;
  if (d.channels < 1 || d.channels > 56) return false;
  if (d.height < 1 || d.height > 30000 || d.width < 1 || d.width > 30000) return false;
  if (d.depth != 1 && d.depth != 8 && d.depth != 16 && d.depth != 32) return false;
  if (d.colorMode > 9 || d.colorMode == 5 || d.colorMode == 6) return false;
  // One-bit samples are accepted in bitmap mode (0) only.
  if (d.depth == 1 && d.colorMode != 0) return false;
  return true;
}

// Reads the header fields; false on a short read.
bool readHeaderFields(FILE *file, PsdDocument &d) {
  // The fields are set only after the whole header was read, so a short file leaves the document's
  // fields as they were.
  uint8_t h[26];
  if (fread(h, 1, 26, file) != 26) return false;
  auto be16 = [&](int o) { return uint16_t((h[o] << 8) | h[o + 1]); };
  auto be32 = [&](int o) { return (uint32_t(h[o]) << 24) | (uint32_t(h[o + 1]) << 16) | (uint32_t(h[o + 2]) << 8) | h[o + 3]; };
  memcpy(d.signature, h, 4);
  d.version = be16(4);
  memcpy(d.reserved, h + 6, 6);
  d.channels = be16(12);
  d.height = be32(14);
  d.width = be32(18);
  d.depth = be16(22);
  d.colorMode = be16(24);
  return true;
}

// Code points of big-endian UTF-16 units; valid surrogate pairs become one code point.
void unitsToString(const uint8_t *p, uint32_t units, PsdString &out) {
  // `p` must hold two bytes per unit. The result can have fewer entries than units, because a
  // surrogate pair makes one.
  std::vector<uint32_t> codes;
  codes.reserve(units);
  for (uint32_t i = 0; i < units; i++) {
    uint32_t u = uint32_t((p[2 * i] << 8) | p[2 * i + 1]);
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      uint32_t low = uint32_t((p[2 * i + 2] << 8) | p[2 * i + 3]);
      if (low >= 0xDC00 && low < 0xE000) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i passes
        // over the second unit of the pair.
        codes.push_back(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i++;
        continue;
      }
    }
    // A surrogate without its partner is kept as it stands.
    codes.push_back(u);
  }
  uint32_t *dest = out.resize(int(codes.size()));
  if (dest) std::copy(codes.begin(), codes.end(), dest);
}

void parseAlphaNames(PsdDocument &doc, const std::vector<uint8_t> &data) {
  size_t at = 0;
  while (data.size() - at >= 4) {
    uint32_t c = (uint32_t(data[at]) << 24) | (uint32_t(data[at + 1]) << 16) | (uint32_t(data[at + 2]) << 8) | data[at + 3];
    at += 4;
    // The count is compared by division, so a huge value cannot overflow. Names read before a bad
    // count stay.
    if (c > (data.size() - at) / 2) break;
    PsdString name;
    // The count includes a last unit that is left out of the name: a count of 3 gives a name of
    // two units, while the position advances by six bytes.
    unitsToString(data.data() + at, c > 0 ? c - 1 : 0, name);
    doc.alphaNames.push_back(name);
    at += size_t(c) * 2;
  }
}

// Resource 1066: the duotone palette from Lab triples. 0, or 2 for a version other than 1.
int parseDuotoneColors(PsdDocument &doc, const std::vector<uint8_t> &data) {
  // The palette holds 256 reds, then 256 greens, then 256 blues, so colour k is at k, 256 + k and
  // 512 + k. It is zeroed first, and entries the resource does not give stay 0.
  doc.palette.assign(768, 0);
  size_t at = 0;
  auto u16 = [&](uint16_t &v) {
    if (data.size() - at < 2) return false;
    v = uint16_t((data[at] << 8) | data[at + 1]);
    at += 2;
    return true;
  };
  uint16_t version = 0, n = 0, m = 0;
  if (!u16(version) || version != 1) return 2;
  // The n entries of ten bytes before the Lab triples are skipped. When they do not fit, the zero
  // palette stays and no error is reported.
  if (!u16(n) || (data.size() - at) / 10 < n) return 0;
  at += size_t(n) * 10;
  if (!u16(m)) return 0;
  for (uint32_t k = 0; k < m && k < 256 && data.size() - at >= 3; k++, at += 3) {
    float rgb[3];
    // Lightness is scaled from a byte to a percentage in integers, so 255 gives 99; the other two
    // bytes are centred on 128.
    labToSrgb(float((data[at] * 100) >> 8), float(data[at + 1]) - 128.0f, float(data[at + 2]) - 128.0f, rgb);
    for (int c = 0; c < 3; c++) doc.palette[size_t(c) * 256 + k] = uint8_t(int(255.0f * rgb[c]));
  }
  return 0;
}

int parseResources(Reader &in, PsdDocument &doc) {
  uint32_t length;
  if (!in.u32(length)) return 2;
  const int64_t end = in.tell() + length;
  if (end > in.size()) return 2;
  // Stops when no more than four bytes remain, too few for a further block.
  while (in.tell() < end - 4) {
    uint32_t sig;
    uint16_t id;
    uint8_t n;
    if (!in.u32(sig)) return 2;
    if (!isFourCC(sig, "8BIM")) return 2;
    if (!in.u16(id) || !in.u8(n)) return 2;
    // Length byte and name together take an even number of bytes: an empty name has one padding
    // byte, a name of three has none.
    if (!in.seek(in.tell() + n + ((n % 2 == 0) ? 1 : 0))) return 2;
    uint32_t size;
    if (!in.u32(size)) return 2;
    const int64_t dataPos = in.tell();
    // Checked before the buffer is allocated, so its size is bounded by the resource section.
    if (int64_t(size) > end - dataPos) return 4;
    if (id == 1045 || id == 1066) {
      std::vector<uint8_t> data(size);
      if (!in.bytes(data.data(), size)) return 2;
      if (id == 1045) {
        parseAlphaNames(doc, data);
      } else if (int status = parseDuotoneColors(doc, data)) {
        return status;
      }
    }
    // Counted from dataPos, so it does not matter how much of the block was read. Data of odd
    // length has one padding byte.
    if (!in.seek(dataPos + size + (size & 1))) return 2;
  }
  return in.seek(end) ? 0 : 2;
}

// One layer record; the tagged blocks and the mask are read within the record's extra data.
int parseLayerRecord(Reader &in, PsdDocument &doc, PsdLayer &layer, int64_t limit) {
  // Depth 1 would give 0 bytes per sample; at least 1 is used for the size limit.
  const int bps = std::max(doc.depth / 8, 1);
  PsdRect &r = layer.rect;
  if (!in.i32(r.top) || !in.i32(r.left) || !in.i32(r.bottom) || !in.i32(r.right)) return 2;
  if (!rectIsUsable(r, bps)) return 4;
  uint16_t channelCount;
  if (!in.u16(channelCount)) return 2;
  // Each channel entry takes six bytes; the test comes before the list is allocated.
  if (int64_t(channelCount) * 6 > limit - in.tell()) return 4;
  layer.channels.resize(channelCount);
  for (auto &c : layer.channels) {
    uint32_t length;
    if (!in.i16(c.id) || !in.u32(length)) return 2;
    // The length includes the two-byte compression code in front of the data, so a smaller value
    // would make the subtraction wrap.
    if (length < 2) return 4;
    c.size = length - 2;
  }
  uint32_t sig;
  if (!in.u32(sig)) return 2;
  if (!isFourCC(sig, "8BIM")) return 4;
  uint8_t flags, filler;
  if (!in.bytes(layer.blendKey, 4) || !in.u8(layer.opacity) || !in.u8(layer.clipping) || !in.u8(flags) ||
      !in.u8(filler))
    return 2;
  // Bit 1 of the flags hides the layer.
  layer.visible = (flags & 2) == 0;
  uint32_t extra;
  if (!in.u32(extra)) return 2;
  const int64_t D = in.tell(), end = D + extra;
  if (end > limit) return 4;

  // Mask data, blending ranges and the short name; a part that would run past the record's
  // extra data ends the record there.
  auto room = [&](int64_t n) { return end - in.tell() >= n; };
  bool more = room(4);
  uint32_t maskSize = 0;
  if (more && !in.u32(maskSize)) return 2;
  if (more && (maskSize == 20 || maskSize == 36) && room(maskSize)) {
    const int64_t maskEnd = in.tell() + maskSize;
    auto *mask = new PsdMask;
    layer.mask = mask;
    PsdRect &mr = mask->rect;
    if (!in.i32(mr.top) || !in.i32(mr.left) || !in.i32(mr.bottom) || !in.i32(mr.right)) return 2;
    if (!rectIsUsable(mr, bps)) return 4;
    uint8_t mflags;
    if (!in.u8(mask->defaultColor)) return 2;
    // The flags byte is read only after a default colour of 0 or 255. With another value the mask
    // keeps its initial flags, and the seek to maskEnd makes the position right in both cases.
    if (mask->defaultColor == 0 || mask->defaultColor == 255) {
      if (!in.u8(mflags)) return 2;
      mask->disabled = (mflags & 2) != 0;
      mask->invert = (mflags & 4) != 0;
    }
    if (!in.seek(maskEnd)) return 2;
  } else if (more && maskSize != 0) {
    more = room(maskSize) && in.seek(in.tell() + maskSize);
  }
  uint32_t ranges = 0;
  // The order matters: each && step reads or moves only if the step before succeeded, and a
  // failure leaves `more` false, which skips the name and the tagged blocks.
  more = more && room(4) && in.u32(ranges) && room(ranges) && in.seek(in.tell() + ranges);
  uint8_t nameLength = 0;
  if (more && room(1) && in.u8(nameLength)) {
    // The name with its length byte is padded to a multiple of four: a name of 5 skips 5 + 2
    // bytes, 8 with the length byte.
    int64_t skip = nameLength + (4 - (1 + nameLength) % 4) % 4;
    more = room(skip) && in.seek(in.tell() + skip);
  } else {
    more = false;
  }

  // A block header is 12 bytes (signature, key, length), so at least one byte must follow it.
  while (more && end - in.tell() > 12) {
    uint32_t key, length;
    if (!in.u32(sig) || !isFourCC(sig, "8BIM")) break;
    if (!in.u32(key) || !in.u32(length)) return 2;
    const int64_t H = in.tell();
    if (int64_t(length) > end - H) break;
    if (isFourCC(key, "luni") && length >= 4) {
      uint32_t c;
      if (!in.u32(c)) return 2;
      // The count is checked against the block's length before the buffer is made.
      if (c > (length - 4) / 2) return 4;
      std::vector<uint8_t> units(size_t(c) * 2);
      if (!in.bytes(units.data(), units.size())) return 2;
      unitsToString(units.data(), c, layer.name);
    } else if (isFourCC(key, "lyid") && length >= 2) {
      if (!in.u16(layer.layerId)) return 2;
    } else if (isFourCC(key, "iOpa") && length >= 1) {
      uint8_t f;
      if (!in.u8(f)) return 2;
      // This second opacity is multiplied into the one read from the record: 128 on a layer with
      // 200 gives 100.
      layer.opacity = uint8_t(int(f / 255.0f * layer.opacity));
    } else if (isFourCC(key, "lsct") && length >= 4) {
      uint32_t type;
      if (!in.u32(type)) return 2;
      // Types 1 and 2 both mark a group, type 3 the other end of its range; further values leave
      // the layer's section type unchanged.
      if (type == 1 || type == 2) layer.sectionType = 1;
      if (type == 3) layer.sectionType = 2;
      // The 12-byte form carries a blend key of its own, which replaces the one from the record.
      if (length == 12) {
        if (!in.u32(sig)) return 2;
        if (!isFourCC(sig, "8BIM")) return 4;
        if (!in.bytes(layer.blendKey, 4)) return 2;
      }
    }
    // Moves to the block's end by its length, however much of it was used.
    if (!in.seek(H + length)) return 2;
  }
  // The next record starts at the end of the extra data, even when the blocks above were left
  // early.
  return in.seek(end) ? 0 : 2;
}

// Reads the layer records, then the channel headers, which follow in the same layer order after
// the last record. It also serves the Lr16 and Lr32 blocks, whose length field it reads as its
// own.
int parseLayerInfo(Reader &in, PsdDocument &doc, int64_t limit) {
  uint32_t length;
  if (!in.u32(length)) return 2;
  const int64_t Q = in.tell(), end = Q + length;
  // An empty section leaves doc.layers untouched.
  if (length == 0) return 0;
  if (end > limit) return 4;
  int16_t count;
  if (!in.i16(count)) return 2;
  // The number of layers is the absolute value; an int is needed because -32768 has no positive
  // int16_t counterpart.
  const int n = count < 0 ? -int(count) : int(count);
  if (int64_t(n) * kMinLayerRecord > end - in.tell()) return 4;
  // A later block with layers replaces those read before it.
  doc.layers.clear();
  doc.layers.resize(size_t(n));
  // The stored count is capped to its type, so for 32768 layers it says 32767 and
  // doc.layers.size() is the exact number.
  doc.layerCount = int16_t(std::min(n, 32767));
  for (auto &layer : doc.layers)
    if (int status = parseLayerRecord(in, doc, layer, end)) return status;
  for (auto &layer : doc.layers) {
    for (size_t i = 0; i < layer.channels.size(); i++) {
      PsdChannel &c = layer.channels[i];
      // Colour and transparency channels cover the layer's rectangle and the mask channel the
      // mask's. Others get an empty rectangle, so decodeChannel takes no samples for them.
      if (c.id >= -1) {
        c.rect = layer.rect;
      } else if (c.id == -2 && layer.mask) {
        c.rect = layer.mask->rect;
        layer.mask->channel = int(i);
      } else {
        c.rect = PsdRect{};
      }
      if (!in.u16(c.compression)) return 2;
      // Only the place of the data is noted; decodeChannel comes back to it later, which is why
      // the file has to stay open.
      c.filePos = in.tell();
      if (int64_t(c.size) > end - c.filePos) return 4;
      if (!in.seek(c.filePos + c.size)) return 2;
    }
  }
  // The section is padded to a multiple of four: a length of 10 moves on by 12.
  return in.seek(Q + ((int64_t(length) + 3) & ~int64_t(3))) ? 0 : 2;
}

int parseLayerAndMask(Reader &in, PsdDocument &doc) {
  uint32_t length;
  if (!in.u32(length)) return 2;
  const int64_t P = in.tell(), end = P + length;
  if (end > in.size()) return 2;
  if (length == 0) return 0;
  if (int status = parseLayerInfo(in, doc, end)) return status;
  uint32_t globalMask;
  if (end - in.tell() >= 4) {
    if (!in.u32(globalMask)) return 2;
    // A mask length that points past the section is cut at its end.
    if (!in.seek(std::min(end, in.tell() + int64_t(globalMask)))) return 2;
  }
  while (end - in.tell() > 12) {
    uint32_t sig, key, blockLength;
    if (!in.u32(sig) || !isFourCC(sig, "8BIM")) break;
    if (!in.u32(key)) return 2;
    if (isFourCC(key, "Lr16") || isFourCC(key, "Lr32")) {
      // The status is ignored here: if the block fails, what was read stays, and channels not
      // reached keep filePos 0. The loop then goes on from wherever the reading stopped, and the
      // seek to the section's end below sets the position right.
      parseLayerInfo(in, doc, end);
      continue;
    }
    if (!in.u32(blockLength)) return 2;
    int64_t rounded = int64_t(blockLength);
    const bool byFour = isFourCC(key, "LMsk") || isFourCC(key, "Layr") || isFourCC(key, "Mt16") ||
                        isFourCC(key, "Mtrn") || isFourCC(key, "Alph");
    // A block of 5 bytes takes 8 when its key pads to four, otherwise 6.
    rounded = byFour ? (rounded + 3) & ~int64_t(3) : (rounded + 1) & ~int64_t(1);
    if (rounded > end - in.tell()) break;
    if (!in.seek(in.tell() + rounded)) return 2;
  }
  return in.seek(end) ? 0 : 2;
}

int parseMergedImage(Reader &in, PsdDocument &doc) {
  const PsdRect rect{0, 0, int32_t(doc.height), int32_t(doc.width)};
  const bool bitmap = doc.colorMode == 0;
  // Bitmap rows are packed eight pixels to a byte: a width of 10 takes two bytes.
  const uint64_t rowBytes = bitmap ? (uint64_t(doc.width) + 7) / 8 : uint64_t(doc.depth / 8) * doc.width;
  const uint64_t size = rowBytes * doc.height;
  if (size > uint64_t(kMaxChannelBytes)) return 4;
  PsdLayer &merged = doc.merged;
  merged.rect = rect;
  merged.bounds = rect;
  merged.channels.clear();
  merged.channels.resize(doc.channels);
  for (size_t i = 0; i < merged.channels.size(); i++) {
    // Channels from the fourth on share the id -1, so they can be told apart by position only.
    merged.channels[i].id = int16_t(i < 3 ? i : -1);
    merged.channels[i].rect = rect;
  }
  uint16_t compression;
  if (!in.u16(compression)) return 2;
  if (compression == 2 || compression == 3) return 5;
  if (compression > 3) return 4;
  const int64_t left = in.size() - in.tell();
  std::vector<uint16_t> counts;
  if (compression == 0) {
    if (uint64_t(left) < size * doc.channels) return 2;
  } else {
    const uint64_t n = uint64_t(doc.channels) * doc.height;
    if (uint64_t(left) < n * 2) return 2;
    // A PackBits row needs two bytes for every 128 bytes it fills: data too short for all rows
    // would take the channels' memory only to leave them empty.
    const uint64_t leastRowBytes = 2 * ((rowBytes + 127) / 128);
    // For a row of 1000 bytes the minimum is 16. Dividing by the number of rows gives the average
    // at hand, and no multiplication can overflow.
    if (n > 0 && (uint64_t(left) - n * 2) / n < leastRowBytes) return 2;
    counts.resize(size_t(n));
    if (readBigEndian(counts.data(), 2, counts.size(), in.file()) != counts.size()) return 2;
  }
  // The pixel limit is tested before the channel buffers are allocated.
  if (QUtils::checkImagePixels("LoadPSDFile", doc.width, doc.height).isError()) return kPsdOverPixelLimit;
  for (auto &c : merged.channels)
    if (!c.allocate(size)) return 6;
  for (size_t i = 0; i < merged.channels.size(); i++) {
    // The counts for the rows of all channels come first, then the packed rows channel by channel,
    // so channel i uses the counts from i * height on. Samples keep the document's depth here.
    PsdChannel &c = merged.channels[i];
    if (compression == 0) {
      if (!in.bytes(c.data, size)) return 2;
    } else if (decodePsdRleRows(c, in.file(), counts.data() + i * doc.height, doc.height, rowBytes) != 0) {
      // Not returned as an error at this point, so that the rows already decoded can be rendered;
      // loadPsdFromFile reports the cut afterwards.
      doc.mergedCutOff = true;  // the later channels lie beyond the cut as well
      break;
    }
  }
  return 0;
}

}  // namespace

PsdDocument::PsdDocument() {
  merged.opacity = 255;
  // The value parseLayerRecord gives to groups, so the canvas can stand as one.
  canvas.sectionType = 1;
}

PsdDocument::~PsdDocument() {
  // The document owns its file: whoever passes one to loadPsdFromFile must not close it as well.
  if (file) fclose(file);
}

PsdRect PsdDocument::documentRect() const { return {0, 0, int32_t(height), int32_t(width)}; }

float PsdDocument::getCanvasValue(int row, int col, int channel) const {
  if (channel < 0 || channel >= canvas.channelCount()) return 0.0f;
  return canvas.channels[size_t(channel)].sample(row, col) / 255.0f;
}

void PsdDocument::getPixel(int row, int col, float *rgba) const {
  for (int c = 0; c < 4; c++) rgba[c] = getCanvasValue(row, col, c);
}

// Rows are written bottom up: with a height of 3, canvas row 0 lands in buffer row 2. Channels the
// canvas lacks stay 0.
void PsdDocument::toRgbaBuffer(std::vector<uint8_t> &out) const {
  out.assign(size_t(width) * height * 4, 0);
  for (uint32_t r = 0; r < height; r++)
    for (uint32_t c = 0; c < width; c++)
      for (int k = 0; k < 4 && k < canvas.channelCount(); k++)
        out[((size_t(height) - 1 - r) * width + c) * 4 + size_t(k)] = canvas.channels[size_t(k)].sample(r, c);
}

// Reads from the current position and does not go back. Width and height are written even when the
// result is 4, so they are only meaningful with 0.
int readPsdHeader(FILE *file, int *width, int *height) {
  PsdDocument d;
  bool read = readHeaderFields(file, d);
  if (width) *width = int(d.width);
  if (height) *height = int(d.height);
  return read && headerIsValid(d) ? 0 : 4;
}

int parsePsd(PsdDocument &doc, const PsdString &layerSelector) {
  if (!doc.file) return 1;
  if (!readHeaderFields(doc.file, doc) || !headerIsValid(doc)) return 4;
  // With an empty selector or "Composite" only the merged image is needed, and the layer section
  // can be skipped.
  const bool composite = layerSelector.empty() || layerSelector == "Composite";
  if (doc.colorMode == 7) return 5;
  // Mode 8 is accepted only when "Composite" is named outright; an empty selector is not enough.
  if (doc.colorMode == 8 && !(layerSelector == "Composite")) return 5;
  if (doc.depth == 32 && !composite) return 5;
  // Created after the header was read; it keeps the position, so reading goes on with the colour
  // data.
  Reader in(doc.file);
  uint32_t colorLength;
  if (!in.u32(colorLength)) return 2;
  if (doc.colorMode == 2) {
    // In indexed mode the colour data is the palette and must have exactly 3 * 256 bytes. In the
    // other modes it is skipped.
    if (colorLength != 768) return 4;
    doc.palette.resize(768);
    if (!in.bytes(doc.palette.data(), 768)) return 2;
  } else if (!in.seek(in.tell() + colorLength)) {
    return 2;
  }
  if (int status = parseResources(in, doc)) return status;
  if (!composite) {
    if (int status = parseLayerAndMask(in, doc)) return status;
  } else {
    uint32_t length;
    if (!in.u32(length) || !in.seek(in.tell() + length)) return 2;
  }
  return parseMergedImage(in, doc);
}

int loadPsdFromFile(FILE *file, const PsdString &layerSelector, const PsdString &alphaSelector, PsdDocument &doc) {
  if (!file) return 1;
  // Handed over before parsing, so the document's destructor closes the file on the error paths
  // too.
  doc.file = file;
  if (int status = parsePsd(doc, layerSelector)) return status;
  int status = alphaSelector == "QuilonSingleLayer" ? renderPsdSingleLayer(doc, layerSelector)
                                                     : renderPsdSelection(doc, layerSelector, alphaSelector);
  // A cut merged image is reported as 2 only after rendering, so the canvas already holds what
  // could be decoded. A rendering error takes precedence.
  return status == 0 && doc.mergedCutOff ? 2 : status;
}

int LoadPSDImage(const char *fileName, const PsdString &layerSelector, const PsdString &alphaSelector,
                 PsdDocument &doc) {
  FILE *file = fileName ? QUtils::uniFopen(fileName, "rb") : nullptr;
  if (!file) return 1;
  return loadPsdFromFile(file, layerSelector, alphaSelector, doc);
}
