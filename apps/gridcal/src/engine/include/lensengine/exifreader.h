// Exif metadata of JPEG and TIFF photos: every IFD entry (with the Exif sub-IFD) as a typed tag in
// one flat table, and the queries the lens tools need, above all the focal length and its 35 mm
// equivalents.
#pragma once

#include <cstdint>
#include <cstdio>

#include "qutils/charstring.h"
#include "qutils/table.h"

// One IFD entry; the value is kept in host byte order, element by element.
struct ExifTag {
  uint32_t tag = 0;
  uint32_t type = 7;
  int32_t count = 0;
  bool owned = false;
  // Values of up to 4 bytes live here (unused bytes zero); larger ones in an owned buffer. A larger
  // value whose bytes did not lie in the file has no buffer and reads as zeros.
  union {
    uint8_t bytes[8];
    uint8_t* buffer;
  } value{};

  ExifTag() = default;
  ExifTag(const ExifTag& other);
  ExifTag(ExifTag&& other) noexcept;
  ExifTag& operator=(const ExifTag& other);
  ExifTag& operator=(ExifTag&& other) noexcept;
  ~ExifTag();

  // Bytes per element of a TIFF field type.
  static int elementSize(uint32_t type);
  // Element size x count.
  int64_t valueSize() const;
  // The value bytes held and how many (0 when none were read).
  const uint8_t* data() const;
  int64_t storedSize() const;
  // Zero-fills `length` bytes and copies up to that many bytes of the value into them.
  void copyValue(void* destination, int64_t length) const;
  // Gives the tag an owned, zeroed buffer of valueSize() bytes (one more for ASCII) and returns it.
  uint8_t* allocate();
  // The tag's value as text, as the Exif dialogs show it.
  QUtils::CharString toText() const;

private:
  void release();
  void copyFrom(const ExifTag& other);
};

class ExifReader {
public:
  ExifReader();
  ~ExifReader();
  ExifReader(const ExifReader&) = delete;
  ExifReader& operator=(const ExifReader&) = delete;

  // Reads the Exif data of the TIFF or JPEG file with this UTF-8 name, replacing the table. True
  // for a TIFF file, or a JPEG file scanned to its end-of-image marker, even without tags.
  bool readFile(const char* fileName);
  // The same on a file the caller opened and keeps; the tags are appended.
  bool readStream(FILE* file);
  // The payload of an APP1 segment ("Exif", two zero bytes, a TIFF structure); appends.
  void parseExifSegment(const uint8_t* bytes, int length);
  // A TIFF structure in memory, header at the first byte; appends.
  void parseTiffData(const uint8_t* bytes, int length);

  int getNumTags() const { return tags.count; }
  // Zero-fills `length` bytes, then copies the first tag of that number into them; false without one.
  bool getTagValue(int tag, void* destination, int length) const;
  // The characters of the first ASCII tag of that number, or null.
  const char* getStringTag(int tag) const;
  // False when index lies outside [0, getNumTags()).
  bool getTagText(int index, int& tag, QUtils::CharString& text) const;
  // FNumber, else the raw ApertureValue (APEX, not converted); false when neither is there.
  bool getFNumber(float& fNumber) const;
  // Flags: 1 focalLength found, 2 focal35mm found, 4 focalEquivalent computed from the focal plane
  // resolution. Out-values whose flag is clear are left alone.
  int getFocalLength(float& focalLength, float& focal35mm, float& focalEquivalent) const;

  // Walk limits of one read; past them the walk stops and keeps what it has.
  static constexpr int kMaxTags = 65536;
  static constexpr int64_t kMaxOwnedBytes = 16 << 20;

private:
  struct Walk;
  void parseTiffHeader(const uint8_t* bytes, int64_t length, Walk& walk);
  bool walkChain(const uint8_t* bytes, int64_t length, int64_t pos, bool follow, Walk& walk);
  bool scanJpeg(FILE* file, Walk& walk);
  const ExifTag* find(int tag) const;

  QUtils::Table<ExifTag> tags;
  bool bigEndian = false;
};

// A pair of signed 32-bit integers with the exact operations the Exif dialogs offer.
struct ExifRational {
  int32_t num = 0;
  int32_t den = 1;
};

// Divides both parts by their greatest common divisor when it is above 1.
void reduce(ExifRational& r);
ExifRational operator*(const ExifRational& r, int k);
ExifRational operator/(const ExifRational& r, int k);
// A zero sum gives 0/1.
ExifRational operator+(const ExifRational& a, const ExifRational& b);
// Compare a.num x b.den with a.den x b.num as 64-bit products.
bool operator==(const ExifRational& a, const ExifRational& b);
bool operator!=(const ExifRational& a, const ExifRational& b);
bool operator<(const ExifRational& a, const ExifRational& b);
bool operator<=(const ExifRational& a, const ExifRational& b);
bool operator>(const ExifRational& a, const ExifRational& b);
bool operator>=(const ExifRational& a, const ExifRational& b);
// Rounded quotient (num + den / 2) / den; 0 for a zero denominator.
int toInt(const ExifRational& r);
// num / den in single precision; 0 for a zero denominator.
float toFloat(const ExifRational& r);
