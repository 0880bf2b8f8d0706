/*
 * Builds small TIFF files through libtiff and reads them back, or edits them as plain bytes.
 * writeTiff generates pixels from a sample callback, packs them block by block and lets libtiff or
 * a callback encode them, while writeRawTiff stores ready-made blocks untouched. The byte-level
 * helpers parse the first directory of a classic little-endian file held in memory: firstDirectory
 * yields entries, findEntry picks one, and entryValue and setEntryValue access its values inside
 * the same buffer. They check no bounds, so they need a well-formed file. writeRawTiff uses them,
 * through setTag, to change the compression tag after libtiff has closed the file.
 */
#include "tifftestfiles.h"

#include <tiffio.h>

#include <cstdio>
#include <cstring>

namespace tifftest {

namespace {

// Appends samples: whole bytes as little-endian values, other sizes most significant bit first.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out, int bits) : out_(out), bits_(bits) {}
  // Two 12-bit samples 0xABC and 0xDEF become AB CD EF: the first leaves AB C0 with bit_ at 12,
  // and the second fills the low half of C0 before new bytes are added.
  void put(uint64_t v) {
    if (bits_ % 8 == 0 && bit_ % 8 == 0) {
      for (int i = 0; i < bits_ / 8; ++i) out_.push_back(uint8_t(v >> (8 * i)));
      bit_ += size_t(bits_);
      return;
    }
    for (int i = bits_ - 1; i >= 0; --i, ++bit_) {
      if (bit_ % 8 == 0) out_.push_back(0);
      if ((v >> i) & 1) out_.back() |= uint8_t(0x80 >> (bit_ % 8));
    }
  }
  // The next sample starts on a new byte.
  void endRow() { bit_ = (bit_ + 7) / 8 * 8; }

 private:
  std::vector<uint8_t>& out_;
  int bits_;
  size_t bit_ = 0;
};

// Rows y0 .. y0 + rows - 1, columns x0 .. x0 + columns - 1 of plane k (all samples when
// contiguous); pixels outside the image are zero.
std::vector<uint8_t> packBlock(const TiffSpec& s, int plane, int x0, int y0, int columns, int rows) {
  std::vector<uint8_t> out;
  BitWriter writer(out, s.bits);
  for (int y = y0; y < y0 + rows; ++y) {
    for (int x = x0; x < x0 + columns; ++x) {
      // Tiles are requested at full size and can reach past the right and bottom edges. The sample
      // callback is not called there, so it needs to handle only real coordinates.
      bool inside = x < s.width && y < s.height;
      if (s.separate) {
        writer.put(inside ? s.sample(x, y, plane) : 0);
      } else {
        for (int k = 0; k < s.samples; ++k) writer.put(inside ? s.sample(x, y, k) : 0);
      }
    }
    writer.endRow();
  }
  return out;
}

}  // namespace

// The bit pattern lands in the low 32 bits, which is the part put writes for a 32-bit sample.
uint64_t floatBits(float value) {
  uint32_t b;
  std::memcpy(&b, &value, sizeof b);
  return b;
}

uint64_t doubleBits(double value) {
  uint64_t b;
  std::memcpy(&b, &value, sizeof b);
  return b;
}

bool writeTiff(const std::string& path, const TiffSpec& s) {
  TIFF* tif = TIFFOpen(path.c_str(), s.bigEndian ? "wb" : "wl");
  if (!tif) return false;
  bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(s.width)) &&
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(s.height)) &&
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(s.bits)) &&
            TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, uint16_t(s.format)) &&
            (!s.photometricTag || TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(s.photometric))) &&
            TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(s.compression));
  // Without samplesTag the tag stays out of the file, although packBlock still packs s.samples
  // values per pixel.
  if (s.samplesTag) ok = ok && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(s.samples));
  if (s.samples > 1)
    ok = ok && TIFFSetField(tif, TIFFTAG_PLANARCONFIG, s.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  if (s.orientation) ok = ok && TIFFSetField(tif, TIFFTAG_ORIENTATION, uint16_t(s.orientation));
  if (!s.colormap.empty()) {
    // The map holds three equal runs one after another. libtiff copies 2^bits entries from each
    // pointer, so 8-bit images need 768 values, and BITSPERSAMPLE must already be set.
    size_t n = s.colormap.size() / 3;
    ok = ok && TIFFSetField(tif, TIFFTAG_COLORMAP, s.colormap.data(), s.colormap.data() + n,
                            s.colormap.data() + 2 * n);
  }
  if (!s.extraSamples.empty())
    ok = ok && TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(s.extraSamples.size()), s.extraSamples.data());
  if (!s.description.empty()) ok = ok && TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, s.description.c_str());
  // Runs after the compression is set, because codec-specific tags are known to libtiff only from
  // then on, and before any pixel data is written.
  if (ok && s.tags) s.tags(tif);
  // Contiguous data is one pass holding all samples; separate data repeats the whole block loop
  // for each sample.
  int planes = s.separate ? s.samples : 1;
  if (ok && s.tileWidth > 0) {
    ok = TIFFSetField(tif, TIFFTAG_TILEWIDTH, uint32_t(s.tileWidth)) &&
         TIFFSetField(tif, TIFFTAG_TILELENGTH, uint32_t(s.tileLength));
    for (int k = 0; ok && k < planes; ++k)
      for (int ty = 0; ok && ty < s.height; ty += s.tileLength)
        for (int tx = 0; ok && tx < s.width; tx += s.tileWidth) {
          std::vector<uint8_t> tile = packBlock(s, k, tx, ty, s.tileWidth, s.tileLength);
          ok = TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, uint32_t(tx), uint32_t(ty), 0, uint16_t(k)),
                                    tile.data(), tmsize_t(tile.size())) >= 0;
        }
  } else if (ok) {
    ok = TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(s.rowsPerStrip));
    for (int k = 0; ok && k < planes; ++k)
      for (int y = 0; ok && y < s.height; y += s.rowsPerStrip) {
        // The last strip is cut to the rows that remain: height 10 with 4 rows per strip gives 4,
        // 4 and 2. Unlike tiles, strips are not padded.
        int rows = s.rowsPerStrip < s.height - y ? s.rowsPerStrip : s.height - y;
        std::vector<uint8_t> strip = packBlock(s, k, 0, y, s.width, rows);
        const uint32_t index = TIFFComputeStrip(tif, uint32_t(y), uint16_t(k));
        // A raw strip bypasses libtiff's codec and byte swapping, so encode must return the bytes
        // exactly as they are to be stored. Tiles do not use this callback.
        if (s.encode) {
          std::vector<uint8_t> stored = s.encode(strip, rows);
          ok = TIFFWriteRawStrip(tif, index, stored.data(), tmsize_t(stored.size())) >= 0;
        } else {
          ok = TIFFWriteEncodedStrip(tif, index, strip.data(), tmsize_t(strip.size())) >= 0;
        }
      }
  }
  TIFFClose(tif);
  return ok;
}

bool writeRawTiff(const std::string& path, const RawTiff& spec) {
  TIFF* out = TIFFOpen(path.c_str(), "w");
  if (!out) return false;
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, spec.width);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, spec.height);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, spec.bits);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, spec.samples);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, spec.photometric);
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, spec.planar);
  // With relabel, libtiff writes the file as uncompressed and the wanted value is patched in
  // afterwards, so the codec for that value is never involved.
  bool ok = TIFFSetField(out, TIFFTAG_COMPRESSION, spec.relabel ? COMPRESSION_NONE : spec.compression) == 1;
  // libtiff knows this tag through its JPEG codec, so the compression has to be set first.
  if (!spec.jpegTables.empty())
    TIFFSetField(out, TIFFTAG_JPEGTABLES, uint32_t(spec.jpegTables.size()), spec.jpegTables.data());
  if (!spec.extraSamples.empty())
    TIFFSetField(out, TIFFTAG_EXTRASAMPLES, uint16_t(spec.extraSamples.size()), spec.extraSamples.data());
  if (spec.tile) {
    TIFFSetField(out, TIFFTAG_TILEWIDTH, spec.tile);
    TIFFSetField(out, TIFFTAG_TILELENGTH, spec.tile);
  } else {
    // One strip spans the full height, so block i is the whole image, or plane i when planes are
    // separate.
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, spec.height);
  }
  for (size_t i = 0; ok && i < spec.blocks.size(); ++i) {
    auto* data = const_cast<uint8_t*>(spec.blocks[i].data());
    const tmsize_t n = tmsize_t(spec.blocks[i].size());
    ok = (spec.tile ? TIFFWriteRawTile(out, uint32_t(i), data, n) : TIFFWriteRawStrip(out, uint32_t(i), data, n)) == n;
  }
  if (spec.blocks.empty()) {  // offsets and byte counts of zero
    // With no block written, nothing has set up the strip or tile arrays yet; this call does so,
    // and the directory can then be written with their zero entries.
    TIFFWriteCheck(out, spec.tile != 0, "writeRawTiff");
    TIFFWriteDirectory(out);
  }
  TIFFClose(out);
  if (!ok || !spec.relabel) return ok;
  FILE* file = std::fopen(path.c_str(), "r+b");
  if (!file) return false;
  std::vector<uint8_t> bytes;
  uint8_t chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
  setTag(bytes, TIFFTAG_COMPRESSION, uint32_t(spec.compression));
  // The patch keeps the length, so overwriting from the start is enough. C also requires a
  // reposition between reading and writing on the same stream.
  ok = std::fseek(file, 0, SEEK_SET) == 0 && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose comes first so that the file is closed even after a failed write, and its result counts
  // because buffered bytes may only be written there.
  return std::fclose(file) == 0 && ok;
}

// True means only that the file opened. A tag that is not found leaves its field in t as the
// caller set it.
bool readTags(const std::string& path, TiffTags& t) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return false;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &t.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &t.height);
  TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &t.rowsPerStrip);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &t.bits);
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &t.samples);
  TIFFGetField(tif, TIFFTAG_SAMPLEFORMAT, &t.format);
  TIFFGetField(tif, TIFFTAG_PLANARCONFIG, &t.planar);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &t.photometric);
  TIFFGetField(tif, TIFFTAG_COMPRESSION, &t.compression);
  uint16_t count = 0;
  uint16_t* extra = nullptr;
  // The array belongs to the TIFF handle, so it is copied before TIFFClose.
  if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &extra) && extra) t.extraSamples.assign(extra, extra + count);
  TIFFClose(tif);
  return true;
}

std::vector<uint8_t> readAllStrips(const std::string& path) {
  std::vector<uint8_t> out;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return out;
  std::vector<uint8_t> strip(size_t(TIFFStripSize(tif)));
  for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
    tmsize_t n = TIFFReadEncodedStrip(tif, s, strip.data(), tmsize_t(strip.size()));
    // A strip that fails to decode ends the loop, and the caller gets the strips before it. A file
    // that cannot be opened gives an empty result.
    if (n < 0) break;
    out.insert(out.end(), strip.begin(), strip.begin() + n);
  }
  TIFFClose(tif);
  return out;
}

uint32_t littleEndian32(const std::vector<uint8_t>& b, size_t at) {
  // Each byte is widened before shifting, since a top byte of 0x80 or more would not fit a signed
  // int after << 24.
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

std::vector<DirectoryEntry> firstDirectory(const std::vector<uint8_t>& b) {
  std::vector<DirectoryEntry> entries;
  const size_t ifd = littleEndian32(b, 4);
  const unsigned n = b[ifd] | b[ifd + 1] << 8;
  for (unsigned e = 0; e < n; ++e) {
    // Entries follow the two-byte count and take 12 bytes each: tag, type, count, then a four-byte
    // value field.
    const size_t at = ifd + 2 + 12 * e;
    DirectoryEntry entry;
    entry.tag = uint16_t(b[at] | b[at + 1] << 8);
    entry.type = uint16_t(b[at + 2] | b[at + 3] << 8);
    entry.count = littleEndian32(b, at + 4);
    // Up to four bytes of values sit in the entry itself; otherwise the field holds their file
    // offset. Two SHORTs are inline, three take 6 bytes and are stored elsewhere. The sizes used
    // here suit SHORT and LONG entries.
    const size_t bytes = size_t(entry.count) * (entry.type == TIFF_SHORT ? 2 : 4);
    entry.values = bytes <= 4 ? at + 8 : littleEndian32(b, at + 8);
    entries.push_back(entry);
  }
  return entries;
}

// Returns the first entry matching either tag, with other ignored when zero. The pointer refers
// into entries and is valid only while that vector lives unchanged.
const DirectoryEntry* findEntry(const std::vector<DirectoryEntry>& entries, uint16_t tag, uint16_t other) {
  for (const DirectoryEntry& e : entries)
    if (e.tag == tag || (other && e.tag == other)) return &e;
  return nullptr;
}

uint32_t entryValue(const std::vector<uint8_t>& b, const DirectoryEntry& e, uint32_t i) {
  return e.type == TIFF_SHORT ? uint32_t(b[e.values + 2 * i] | b[e.values + 2 * i + 1] << 8)
                              : littleEndian32(b, e.values + 4 * i);
}

void setEntryValue(std::vector<uint8_t>& b, const DirectoryEntry& e, uint32_t i, uint32_t v) {
  const int bytes = e.type == TIFF_SHORT ? 2 : 4;
  // A SHORT keeps only the low 16 bits, so 0x12345 is stored as 0x2345.
  for (int k = 0; k < bytes; ++k) b[e.values + size_t(bytes) * i + size_t(k)] = uint8_t(v >> (8 * k));
}

void setTag(std::vector<uint8_t>& file, uint16_t tag, uint32_t value) {
  const std::vector<DirectoryEntry> entries = firstDirectory(file);
  // Changes the first value only, and leaves the file as it was when the tag is absent.
  if (const DirectoryEntry* e = findEntry(entries, tag)) setEntryValue(file, *e, 0, value);
}

}  // namespace tifftest
