// Exif reading: the TIFF structure walk, the JPEG marker scan and the tag queries.
#include "lensengine/exifreader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "qutils/fileops.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr int kTiffReadSize = 262144;  // nothing past this is seen of a TIFF file
constexpr size_t kScanBlock = 65536;

constexpr int kTagImageWidth = 256;
constexpr int kTagFNumber = 33437;
constexpr int kTagExifIfd = 34665;
constexpr int kTagApertureValue = 37378;
constexpr int kTagFocalLength = 37386;
constexpr int kTagPixelXDimension = 40962;
constexpr int kTagFocalPlaneXResolution = 41486;
constexpr int kTagFocalPlaneResolutionUnit = 41488;
constexpr int kTagFocalLengthIn35mmFilm = 41989;

constexpr int kTypeAscii = 2;
constexpr int kTypeLong = 4;

// Standard sensor widths in millimetres; the first window that holds a computed width wins.
constexpr float kSensorWidths[] = {4.8f, 5.76f, 6.4f, 7.18f, 10.26f, 17.3f, 20.7f,
                                   22.2f, 23.6f, 27.9f, 36.0f, 53.7f, 70.41f};

// Builds an n-byte number, n at most 4, from the file's byte order. The bytes 01 00 give 1
// little-endian and 256 big-endian.
uint32_t readNumber(const uint8_t* p, int n, bool bigEndian) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++) {
    int shift = bigEndian ? 8 * (n - 1 - i) : 8 * i;
    v |= uint32_t(p[i]) << shift;
  }
  return v;
}

// Copies a value of `size` bytes from file order into host order, element by element;
// 8-byte elements turn as two 4-byte halves.
void toHostOrder(uint8_t* dst, const uint8_t* src, int64_t size, int elementSize, bool bigEndian) {
  // A rational is two 32-bit numbers, so turning all 8 bytes at once would swap numerator and
  // denominator. Halving the unit keeps numerator first.
  int unit = elementSize == 8 ? 4 : elementSize;
  if (unit == 1) {
    std::memcpy(dst, src, size_t(size));
    return;
  }
  // The bound drops a trailing partial element, so neither buffer is touched past size.
  for (int64_t i = 0; i + unit <= size; i += unit) {
    uint32_t v = readNumber(src + i, unit, bigEndian);
    if (unit == 2) {
      uint16_t half = uint16_t(v);
      std::memcpy(dst + i, &half, 2);
    } else {
      std::memcpy(dst + i, &v, 4);
    }
  }
}

bool isTiffHead(const uint8_t* b) {
  return (b[0] == 0x49 && b[1] == 0x49 && b[2] == 0x2A && b[3] == 0x00) ||
         (b[0] == 0x4D && b[1] == 0x4D && b[2] == 0x00 && b[3] == 0x2A);
}

// Reads six bytes unconditionally, so callers check the length first.
bool isExifIdentifier(const uint8_t* b) { return std::memcmp(b, "Exif\0\0", 6) == 0; }

// The first 0xFF in b[from, end) that the marker scan has to look at: one followed by anything but
// a stuffed 0x00 within the block, or any 0xFF among the last bytes; end when there is none. The
// 0xFF 0x00 pairs passed over are those the byte-by-byte scan would read and continue after.
#if defined(__x86_64__)
__attribute__((target("avx2"))) size_t vectorCandidateAvx2(const uint8_t* b, size_t i, size_t end) {
  const __m256i ff = _mm256_set1_epi8(char(0xFF));
  const __m256i zero = _mm256_setzero_si256();
  auto candidates = [&](size_t at) __attribute__((target("avx2"))) {
    __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + at));
    __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + at + 1));
    // Marks bytes that are 0xFF and whose successor is not 0x00. The successor comes from a second
    // load one byte further on.
    return _mm256_andnot_si256(_mm256_cmpeq_epi8(next, zero), _mm256_cmpeq_epi8(here, ff));
  };
  // 128 bytes are tested but the shifted load touches one more, hence 129. With fewer left, the
  // 32-byte loop below takes over.
  while (i + 129 <= end) {
    __m256i m = _mm256_or_si256(_mm256_or_si256(candidates(i), candidates(i + 32)),
                                _mm256_or_si256(candidates(i + 64), candidates(i + 96)));
    // The combined mask says that a candidate exists but not where. Leaving i unchanged lets the
    // next loop find the exact byte.
    if (_mm256_movemask_epi8(m) != 0) break;
    i += 128;
  }
  while (i + 33 <= end) {
    unsigned mask = unsigned(_mm256_movemask_epi8(candidates(i)));
    // Bit k of the mask stands for byte i + k, so the lowest set bit is the earliest candidate.
    if (mask != 0) return i + size_t(__builtin_ctz(mask));
    i += 32;
  }
  // Fewer than 33 bytes are left here. The result is where scanning stopped, not necessarily a
  // candidate, and nextMarkerCandidate finishes the tail.
  return i;
}

__attribute__((target("avx512bw"))) size_t vectorCandidateAvx512(const uint8_t* b, size_t i, size_t end) {
  const __m512i ff = _mm512_set1_epi8(char(0xFF));
  const __m512i zero = _mm512_setzero_si512();
  auto candidates = [&](size_t at) __attribute__((target("avx512bw"))) {
    uint64_t marks = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(b + at), ff);
    uint64_t stuffed = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(b + at + 1), zero);
    return marks & ~stuffed;
  };
  // Same scheme as the AVX2 version, with the compares giving 64-bit masks directly. The extra
  // byte in 129 and 65 again covers the load at offset 1.
  while (i + 129 <= end) {
    if ((candidates(i) | candidates(i + 64)) != 0) break;
    i += 128;
  }
  while (i + 65 <= end) {
    uint64_t mask = candidates(i);
    if (mask != 0) return i + size_t(__builtin_ctzll(mask));
    i += 64;
  }
  return i;
}

size_t vectorCandidateSse2(const uint8_t* b, size_t i, size_t end) {
  const __m128i ff = _mm_set1_epi8(char(0xFF));
  const __m128i zero = _mm_setzero_si128();
  auto candidates = [&](size_t at) {
    __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at));
    __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at + 1));
    return _mm_andnot_si128(_mm_cmpeq_epi8(next, zero), _mm_cmpeq_epi8(here, ff));
  };
  while (i + 65 <= end) {
    __m128i m = _mm_or_si128(_mm_or_si128(candidates(i), candidates(i + 16)),
                             _mm_or_si128(candidates(i + 32), candidates(i + 48)));
    if (_mm_movemask_epi8(m) != 0) break;
    i += 64;
  }
  while (i + 17 <= end) {
    int mask = _mm_movemask_epi8(candidates(i));
    if (mask != 0) return i + size_t(__builtin_ctz(unsigned(mask)));
    i += 16;
  }
  return i;
}

// Tested once at start-up. The wider routines are compiled for instruction sets that the processor
// may lack, so they may be called only when these flags are set.
const bool kHaveAvx512 = __builtin_cpu_supports("avx512bw");
const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#endif

size_t nextMarkerCandidate(const uint8_t* b, size_t from, size_t end) {
  size_t i = from;
#if defined(__x86_64__)
  i = kHaveAvx512 ? vectorCandidateAvx512(b, i, end)
      : kHaveAvx2  ? vectorCandidateAvx2(b, i, end)
                   : vectorCandidateSse2(b, i, end);
  // Accepts a position the vector routine stopped at as a real candidate. Otherwise i is the start
  // of the short tail and memchr takes over.
  if (i + 1 < end && b[i] == 0xFF && b[i + 1] != 0x00) return i;
#endif
  // Here a stuffed 0xFF is reported too, and so is one on the block's last byte, whose successor
  // is still in the file. scanJpeg reads the following byte and drops the pair if it is 0x00.
  const void* hit = std::memchr(b + i, 0xFF, end - i);
  return hit ? size_t(static_cast<const uint8_t*>(hit) - b) : end;
}

// A C stream read in large blocks, scanned for markers a vector at a time.
class ByteSource {
public:
  explicit ByteSource(FILE* file) : file_(file), block_(new uint8_t[kScanBlock]) {}

  // The next byte, or -1 at the end of the file.
  int get() {
    if (pos_ == end_ && !refill()) return -1;
    return block_[pos_++];
  }

  // Consumes the bytes up to and including the next 0xFF that may start a marker; false at the end
  // of the file.
  bool skipPastFF() {
    for (;;) {
      if (pos_ == end_ && !refill()) return false;
      size_t hit = nextMarkerCandidate(block_.get(), pos_, end_);
      if (hit < end_) {
        // Steps over the 0xFF itself, so the next get() delivers the marker code even when that
        // byte lies in the next block.
        pos_ = hit + 1;
        return true;
      }
      pos_ = end_;
    }
  }

  // Copies the next n bytes (or skips them when destination is null); false when the file ends first.
  bool read(uint8_t* destination, size_t n) {
    while (n > 0) {
      if (pos_ == end_ && !refill()) return false;
      size_t k = std::min(n, end_ - pos_);
      if (destination) {
        std::memcpy(destination, block_.get() + pos_, k);
        destination += k;
      }
      pos_ += k;
      n -= k;
    }
    return true;
  }

private:
  // Overwrites the whole block, so it may run only once every buffered byte is consumed. A read
  // error looks the same as the end of the file.
  bool refill() {
    pos_ = 0;
    end_ = std::fread(block_.get(), 1, kScanBlock, file_);
    return end_ > 0;
  }

  // Borrowed: the caller opens and closes it. Its file position runs ahead of pos_ by whatever is
  // still buffered.
  FILE* file_;
  std::unique_ptr<uint8_t[]> block_;
  size_t pos_ = 0, end_ = 0;
};

}  // namespace

// What one read may still take, and whether this TIFF structure's Exif pointer was followed.
struct ExifReader::Walk {
  int tagsLeft = kMaxTags;
  int64_t bytesLeft = kMaxOwnedBytes;
  // Once set, later Exif segments of the same read are ignored, because parseTiffHeader returns
  // before walking them.
  bool full = false;
  bool exifFollowed = false;
};

ExifReader::ExifReader() : tags(100) {}

ExifReader::~ExifReader() = default;

bool ExifReader::readFile(const char* fileName) {
  if (!fileName) return false;
  FILE* file = QUtils::uniFopen(fileName, "rb");
  if (!file) return false;
  // The old tags go only after the open succeeds, so a missing file leaves the previous result in
  // place. The other entry points do not clear and add to what is there.
  tags.freeMem();
  bool result = readStream(file);
  std::fclose(file);
  return result;
}

bool ExifReader::readStream(FILE* file) {
  if (!file) return false;
  uint8_t head[4];
  if (std::fread(head, 1, 4, file) != 4) return false;
  // Four bytes were used to tell TIFF from JPEG, and both parsers need to see them again.
  std::rewind(file);
  Walk walk;
  if (isTiffHead(head)) {
    std::vector<uint8_t> buffer(kTiffReadSize);
    size_t n = std::fread(buffer.data(), 1, buffer.size(), file);
    // For a TIFF file the signature alone decides success. A damaged or empty directory still
    // returns true, with few or no tags.
    parseTiffHeader(buffer.data(), int64_t(n), walk);
    return true;
  }
  return scanJpeg(file, walk);
}

// Walks the markers until end-of-image, which is the one way to return true. Tags gathered before
// a false return stay in the table.
bool ExifReader::scanJpeg(FILE* file, Walk& walk) {
  ByteSource source(file);
  bool seenStart = false;
  std::vector<uint8_t> payload;
  for (;;) {
    if (!source.skipPastFF()) return false;
    int marker = source.get();
    while (marker == 0xFF) marker = source.get();
    if (marker < 0) return false;
    // Stuffed zeros, 0x01 and the restart markers 0xD0 to 0xD7 have no length field. Reading one
    // would swallow image data and lose the marker sequence.
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD8) {
      seenStart = true;
      continue;
    }
    if (marker == 0xD9) return true;
    // Until a start-of-image has been seen, a marker is not trusted to carry a length, so the scan
    // merely moves to the next 0xFF.
    if (!seenStart) continue;
    int hi = source.get();
    int lo = hi < 0 ? -1 : source.get();
    if (lo < 0) return false;
    // The stored length counts its own two bytes: 00 10 means 14 bytes of payload. Values 0 and 1
    // are impossible and end the scan.
    int length = hi * 256 + lo - 2;
    if (length < 0) return false;
    if (marker == 0xE1) {
      payload.resize(size_t(length) + 1);
      if (!source.read(payload.data(), size_t(length))) return false;
      // 14 is the 6-byte identifier plus the 8-byte TIFF header. Offsets inside the structure
      // count from the byte after the identifier, so the pointer moves along with the length.
      if (length >= 14 && isExifIdentifier(payload.data())) parseTiffHeader(payload.data() + 6, length - 6, walk);
    } else if (!source.read(nullptr, size_t(length))) {
      return false;
    }
  }
}

void ExifReader::parseExifSegment(const uint8_t* bytes, int length) {
  if (!bytes || length < 14 || !isExifIdentifier(bytes)) return;
  // A fresh Walk gives each call its own tag and byte limits, while the tags are appended to the
  // existing table.
  Walk walk;
  parseTiffHeader(bytes + 6, length - 6, walk);
}

void ExifReader::parseTiffData(const uint8_t* bytes, int length) {
  if (!bytes || length <= 0) return;
  Walk walk;
  parseTiffHeader(bytes, length, walk);
}

void ExifReader::parseTiffHeader(const uint8_t* bytes, int64_t length, Walk& walk) {
  bigEndian = false;
  if (length < 2) return;
  if (bytes[0] == 'I' && bytes[1] == 'I')
    bigEndian = false;
  else if (bytes[0] == 'M' && bytes[1] == 'M')
    bigEndian = true;
  else
    return;
  if (length < 8 || readNumber(bytes + 2, 2, bigEndian) != 42) return;
  int64_t first = readNumber(bytes + 4, 4, bigEndian);
  // Offset 0 means there is no directory. The upper bound is also what makes the first visited[]
  // access in walkChain valid.
  if (first == 0 || first >= length || walk.full) return;
  // Each TIFF structure may follow one Exif pointer of its own, while the limits in walk carry on
  // across the segments of a file.
  walk.exifFollowed = false;
  walkChain(bytes, length, first, true, walk);
}

// Walks the IFD chain from pos; false when the read's limits are reached.
bool ExifReader::walkChain(const uint8_t* bytes, int64_t length, int64_t pos, bool follow, Walk& walk) {
  // One flag per byte offset stops a chain that links back to an earlier directory, which would
  // otherwise loop until the limits ran out.
  std::vector<uint8_t> visited(size_t(length), 0);
  while (pos > 0 && !visited[size_t(pos)]) {
    visited[size_t(pos)] = 1;
    if (pos + 2 > length) break;
    int64_t entries = readNumber(bytes + pos, 2, bigEndian);
    // The count, all 12-byte entries and the 4-byte link must fit. Two entries at offset 8 need 8
    // + 2 + 24 + 4 = 38 bytes; with less, none of them is read.
    if (pos + 2 + 12 * entries + 4 > length) break;
    // Room for the whole IFD at once, so that large directories do not grow the table step by step.
    int have = tags.count;
    tags.reserve(have + int(std::min<int64_t>(entries, walk.tagsLeft)), false);
    tags.setCount(have);
    for (int64_t i = 0; i < entries; i++) {
      const uint8_t* e = bytes + pos + 2 + 12 * i;
      uint32_t tagNumber = readNumber(e, 2, bigEndian);
      uint32_t type = readNumber(e + 2, 2, bigEndian);
      uint32_t count = readNumber(e + 4, 4, bigEndian);
      uint32_t field = readNumber(e + 8, 4, bigEndian);
      // An element takes at least one byte, so such a count cannot be real. Returning true drops
      // this chain but lets the outer one go on. It also keeps the later cast to int32_t in range.
      if (count > uint64_t(length)) return true;
      if (tagNumber == kTagExifIfd) {
        // The nested walk runs with follow off, so recursion stops at one level. The pointer entry
        // itself is never stored as a tag.
        if (follow && type == kTypeLong && count == 1 && !walk.exifFollowed && field > 0 &&
            int64_t(field) <= length - 2) {
          walk.exifFollowed = true;
          if (!walkChain(bytes, length, field, false, walk)) return false;
        }
        continue;
      }
      int elementSize = ExifTag::elementSize(type);
      int64_t size = int64_t(elementSize) * count;
      // An offset past the data is taken as a corrupt directory and ends this chain.
      if (size > 4 && field > length) return true;
      if (walk.tagsLeft == 0) {
        walk.full = true;
        return false;
      }
      tags.setCount(tags.count + 1);
      ExifTag& tag = tags[tags.count - 1];
      // Resets the slot before filling it, so no buffer or value carries over from an earlier use.
      tag = ExifTag();
      tag.tag = tagNumber;
      tag.type = type;
      tag.count = int32_t(count);
      if (size > 4) {
        // When the range does not fit, the tag stays in the table without data. storedSize then
        // gives 0 and its value reads as zeros.
        if (field > 0 && field + size <= length) {
          int64_t need = size + (type == kTypeAscii ? 1 : 0);
          if (need > walk.bytesLeft) {
            // Takes the half-filled tag back out, so the table does not end with an entry whose
            // value was dropped for lack of room.
            tags.setCount(tags.count - 1);
            walk.full = true;
            return false;
          }
          walk.bytesLeft -= need;
          // allocate sizes the buffer from type and count, so both must be set by now. It zeroes
          // the buffer, which leaves the extra ASCII byte as terminator.
          toHostOrder(tag.allocate(), bytes + field, size, elementSize, bigEndian);
        }
      } else {
        // Converts from the raw bytes and not from field, since short values sit at the front of
        // the four bytes. A big-endian SHORT 1 is 00 01 00 00, which field holds as 65536.
        toHostOrder(tag.value.bytes, e + 8, size, elementSize, bigEndian);
      }
      walk.tagsLeft--;
    }
    // Read as signed, so a link of 2^31 or more turns negative and ends the chain. A link of 0
    // ends it through the loop condition.
    int64_t next = int32_t(readNumber(bytes + pos + 2 + 12 * entries, 4, bigEndian));
    if (next < 0 || next >= length) break;
    pos = next;
  }
  return true;
}

// The first match in table order wins when a number occurs twice. The result points into tags and
// must not outlive a change to the table.
const ExifTag* ExifReader::find(int tag) const {
  for (int i = 0; i < tags.count; i++)
    if (tags[i].tag == uint32_t(tag)) return &tags[i];
  return nullptr;
}

bool ExifReader::getTagValue(int tag, void* destination, int length) const {
  // The destination is cleared even when the tag is absent. A null destination turns the call into
  // a test for presence.
  if (destination && length > 0) std::memset(destination, 0, size_t(length));
  const ExifTag* found = find(tag);
  if (!found) return false;
  if (destination) found->copyValue(destination, length);
  return true;
}

const char* ExifReader::getStringTag(int tag) const {
  // Unlike find, this passes over tags of the right number but another type and goes on to a later
  // ASCII one.
  for (int i = 0; i < tags.count; i++)
    if (tags[i].tag == uint32_t(tag) && tags[i].type == kTypeAscii) return reinterpret_cast<const char*>(tags[i].data());
  return nullptr;
}

bool ExifReader::getTagText(int index, int& tag, QUtils::CharString& text) const {
  if (index < 0 || index >= tags.count) return false;
  tag = int(tags[index].tag);
  text = tags[index].toText();
  return true;
}

namespace {

// A zero denominator gives 0, not an infinity or NaN, and getFocalLength relies on that to reject
// a bad resolution.
float quotient(int32_t num, int32_t den) { return den == 0 ? 0.0f : float(num) / float(den); }

float rationalValue(const ExifTag& tag) {
  int32_t parts[2];
  tag.copyValue(parts, sizeof parts);
  return quotient(parts[0], parts[1]);
}

// copyValue zeroes what the tag does not fill, so a width stored as a 2-byte SHORT keeps its value
// on a little-endian host.
int32_t int32Value(const ExifTag& tag) {
  int32_t v;
  tag.copyValue(&v, sizeof v);
  return v;
}

int16_t int16Value(const ExifTag& tag) {
  int16_t v;
  tag.copyValue(&v, sizeof v);
  return v;
}

}  // namespace

bool ExifReader::getFNumber(float& fNumber) const {
  const ExifTag* tag = find(kTagFNumber);
  if (!tag) tag = find(kTagApertureValue);
  if (!tag) return false;
  fNumber = rationalValue(*tag);
  return true;
}

// The result is a bit set: 1 for focalLength, 2 for focal35mm, 4 for focalEquivalent. An output
// whose bit is missing is left untouched, so callers must test the bits first.
int ExifReader::getFocalLength(float& focalLength, float& focal35mm, float& focalEquivalent) const {
  int flags = 0;
  if (const ExifTag* tag = find(kTagFocalLengthIn35mmFilm)) {
    focal35mm = float(int16Value(*tag));
    flags |= 2;
  }
  const ExifTag* focal = find(kTagFocalLength);
  if (!focal) return flags;
  focalLength = rationalValue(*focal);
  flags |= 1;

  int32_t width = 0;
  if (const ExifTag* tag = find(kTagPixelXDimension)) width = int32Value(*tag);
  if (width <= 0) {
    const ExifTag* tag = find(kTagImageWidth);
    width = tag ? int32Value(*tag) : 0;
  }
  if (width <= 0) return flags;

  const ExifTag* resolutionTag = find(kTagFocalPlaneXResolution);
  if (!resolutionTag) return flags;
  float resolution = rationalValue(*resolutionTag);
  // Also catches a zero denominator, which rationalValue turns into 0, and so protects the
  // division below.
  if (resolution < 1) return flags;

  const ExifTag* unitTag = find(kTagFocalPlaneResolutionUnit);
  if (!unitTag) return flags;
  int unit = int16Value(*unitTag);
  if (unit != 2 && unit != 3) return flags;  // no length to scale by; keep what was found
  // Unit 2 is inches and 3 is centimetres. A width of 5600 at 4064 per inch is 1600 per
  // centimetre, so 5600 * 10 / 1600 = 35 mm, which the loop below rounds to 36.
  float perCentimetre = unit == 2 ? 2.54f : 1.0f;
  float sensorWidth = float(width) * (10.0f / (resolution / perCentimetre));
  for (float standard : kSensorWidths) {
    // The windows are 5 percent either way and some overlap, so table order matters: 23.0 fits
    // both 22.2 and 23.6 and becomes 22.2. A width in no window is used as computed.
    if (0.95f * standard < sensorWidth && 1.05f * standard > sensorWidth) {
      sensorWidth = standard;
      break;
    }
  }
  // Scales to a 36 mm wide frame: 50 mm on a 22.2 mm sensor gives about 81 mm.
  focalEquivalent = focalLength * 36.0f / sensorWidth;
  return flags | 4;
}
