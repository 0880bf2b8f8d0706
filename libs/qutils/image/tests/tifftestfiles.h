// Writes TIFF fixtures with libtiff from a sample function: strips or tiles, contiguous or
// separate planes, any sample size, either byte order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

typedef struct tiff TIFF;

namespace tifftest {

struct TiffSpec {
  int width = 5, height = 3;
  int bits = 8, samples = 1;
  int format = 1;       // SampleFormat
  int photometric = 1;  // min-is-black
  bool separate = false;
  int tileWidth = 0, tileLength = 0;  // tiled when set (multiples of 16)
  int rowsPerStrip = 2;
  int compression = 1;
  bool bigEndian = false;
  int orientation = 0;                // 0: no tag
  bool samplesTag = true;             // false leaves SamplesPerPixel out
  std::vector<uint16_t> colormap;     // 3 x 2^bits: all reds, then greens, then blues
  std::vector<uint16_t> extraSamples;
  std::string description;            // ImageDescription when not empty
  bool photometricTag = true;         // false leaves Photometric out
  std::function<void(TIFF*)> tags;    // further tags (a codec's settings), set last
  // For compressions libtiff cannot write: the stored bytes of a strip from its packed rows,
  // written as they are.
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>& packed, int rows)> encode;
  // The raw bits of sample k of pixel (x, y): integers, or the bit patterns of half, float and
  // double samples.
  std::function<uint64_t(int x, int y, int k)> sample;
};

// False when libtiff refused something.
bool writeTiff(const std::string& path, const TiffSpec& spec);

// A TIFF whose strips or tiles hold the given raw bytes as they are, whatever they decode to,
// under a header that may claim more than they code.
struct RawTiff {
  uint32_t width = 8000, height = 8000;
  int compression = 1, bits = 8, samples = 1, photometric = 1;
  int planar = 1;
  uint32_t tile = 0;  // square tiles of this side, else strips of the whole height (one a plane)
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<uint8_t> jpegTables;  // JPEGTables when not empty
  std::vector<uint16_t> extraSamples;
  // Written as uncompressed, then relabelled with the compression (libtiff adds tags of its own
  // when it writes some compressions).
  bool relabel = false;
};
// False when libtiff refused the compression or a block.
bool writeRawTiff(const std::string& path, const RawTiff& spec);

uint64_t floatBits(float value);
uint64_t doubleBits(double value);

// Every tag libtiff reads back for the file's first directory.
struct TiffTags {
  uint32_t width = 0, height = 0, rowsPerStrip = 0;
  uint16_t bits = 0, samples = 0, format = 0, planar = 0, photometric = 0, compression = 0;
  std::vector<uint16_t> extraSamples;
};
bool readTags(const std::string& path, TiffTags& tags);

// The decoded bytes of every strip of the file, in strip order.
std::vector<uint8_t> readAllStrips(const std::string& path);

// Entries of the first directory of a classic little-endian file (as libtiff writes them here)
// and where their SHORT or LONG values lie, to patch a written file.
struct DirectoryEntry {
  uint16_t tag = 0, type = 0;
  uint32_t count = 0;
  size_t values = 0;  // offset of the first value
};
uint32_t littleEndian32(const std::vector<uint8_t>& file, size_t at);
std::vector<DirectoryEntry> firstDirectory(const std::vector<uint8_t>& file);
// The entry of tag, else of other (a tile tag for a strip one); null when neither is there.
const DirectoryEntry* findEntry(const std::vector<DirectoryEntry>& entries, uint16_t tag, uint16_t other = 0);
uint32_t entryValue(const std::vector<uint8_t>& file, const DirectoryEntry& entry, uint32_t i);
void setEntryValue(std::vector<uint8_t>& file, const DirectoryEntry& entry, uint32_t i, uint32_t value);
// The first value of the tag's entry.
void setTag(std::vector<uint8_t>& file, uint16_t tag, uint32_t value);

}  // namespace tifftest
