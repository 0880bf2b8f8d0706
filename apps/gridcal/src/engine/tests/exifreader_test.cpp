// ctest-labels: lensengine
// Exif reading: the focal-length and f-number queries on camera-like files made by ImageMagick and
// exiftool, the JPEG and TIFF containers, the IFD walk on built byte structures (loops, bounds,
// limits), the text forms of values and the rational arithmetic.
#include "lensengine/exifreader.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <regex>
#include <sstream>

#include "tiffbytes.h"

using namespace exiftest;

namespace {

// Decimal tag numbers, used both to build the test structures and to query the reader.
constexpr uint16_t kFocalLength = 37386, kFocal35 = 41989, kPixelX = 40962, kImageWidth = 256;
constexpr uint16_t kPlaneXRes = 41486, kPlaneUnit = 41488, kFNumber = 33437, kAperture = 37378;

// Camera-like fixtures: a small ImageMagick JPEG (or TIFF) tagged by exiftool.
class ExifFiles : public ::testing::Test {
protected:
  // A skip in SetUp also skips the test body, so machines without the tools report these tests as
  // skipped, not failed. The plain TEST cases below build their own bytes and run anyway.
  void SetUp() override {
    if (imageMagick().empty() || exiftool().empty()) GTEST_SKIP() << "ImageMagick or exiftool missing";
  }

  // The tool's output is collected in out and shown when the command fails. EXPECT is used because
  // ASSERT needs a function that returns void.
  std::string image(const std::string& name, const std::string& size = "64x48") {
    std::string path = dir.file(name);
    std::string out;
    EXPECT_TRUE(run(imageMagick() + " -size " + size + " xc:gray " + path, &out)) << out;
    return path;
  }

  // Writes the tags with exiftool into a copy of one small JPEG; `order` "II" or "MM" when exiftool
  // creates the Exif block.
  std::string tagged(const std::string& name, const std::string& order, const std::string& args) {
    // The untagged JPEG is made on first use and shared within one test, since each test gets a
    // new fixture object. The copy below throws if its target exists, so a name may be used once
    // per test.
    if (base.empty()) base = image("base.jpg");
    std::string path = dir.file(name);
    std::filesystem::copy_file(base, path);
    std::string out;
    EXPECT_TRUE(run(exiftool() + " -q -overwrite_original -ExifByteOrder=" + order + " " + args + " " + path, &out))
        << out;
    return path;
  }

  // exiftool's numeric values of the tags, in their order; NaN for a tag the file lacks.
  std::vector<double> exiftoolValues(const std::string& path, const std::vector<std::string>& names) {
    // With -n values are numeric, with -s3 they are printed bare, one to a line, and with -f a
    // missing tag prints a dash. Lines can therefore be matched to names by position.
    std::string command = exiftool() + " -n -s3 -f";
    for (const std::string& name : names) command += " -" + name;
    std::string out;
    EXPECT_TRUE(run(command + " " + path, &out)) << out;
    std::vector<double> values;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) values.push_back(line == "-" ? NAN : std::stod(line));
    // If the tool printed too few lines, the rest become NaN, so callers can index by name
    // position without running past the end.
    values.resize(names.size(), NAN);
    return values;
  }

  // Tag numbers of the Exif APP1 segment (or the whole TIFF) in exiftool's verbose order, without
  // the Exif IFD pointer.
  std::vector<int> exiftoolTagOrder(const std::string& path) {
    // The verbose dump is read line by line. In a JPEG a segment heading switches collecting on
    // for APP1 and off for the others; a TIFF has no such headings, so collecting starts switched
    // on.
    std::string out;
    EXPECT_TRUE(run(exiftool() + " -v2 " + path, &out));
    std::vector<int> order;
    std::istringstream lines(out);
    std::string line;
    bool inExif = path.size() > 4 && path.substr(path.size() - 4) == ".tif";
    std::regex tagLine(R"(- Tag 0x([0-9a-f]{4}) )");
    while (std::getline(lines, line)) {
      // rfind with position 0 tests only the start of the line, so this is a prefix check.
      if (line.rfind("JPEG ", 0) == 0) inExif = line.rfind("JPEG APP1", 0) == 0;
      std::smatch m;
      if (inExif && std::regex_search(line, m, tagLine)) {
        int tag = std::stoi(m[1].str(), nullptr, 16);
        // The pointer to the Exif IFD is left out because the reader follows it without storing
        // it, and the two lists are compared element by element.
        if (tag != 34665) order.push_back(tag);
      }
    }
    return order;
  }

  // Holds the files of one test; base below stays empty until tagged() first needs the shared
  // JPEG.
  ScratchDir dir;
  std::string base;
};

// getTagText returns false for an index past the last tag, which ends the loop. The numbers come
// out in table order, so comparing two results also compares the order.
std::vector<int> tagNumbers(const ExifReader& reader) {
  std::vector<int> numbers;
  int tag;
  QUtils::CharString text;
  for (int i = 0; reader.getTagText(i, tag, text); i++) numbers.push_back(tag);
  return numbers;
}

// The returned flags add up: 1 for a focal length, 2 for a stored 35 mm value, 4 for an equivalent
// computed from the sensor width. A result of 5 is therefore a focal length with a computed
// equivalent.
TEST_F(ExifFiles, FocalLengthQueryInBothByteOrders) {
  // The sensor width is pixels divided by resolution, here per centimetre: 6000 / 2500 = 2.4 cm,
  // or 24 mm, which snaps to 23.6. The equivalent is then 18 * 36 / 23.6, about 27.46. In the inch
  // case 6000 / 6350 * 25.4 gives the same 24 mm. A hash after a tag name makes exiftool take the
  // raw number.
  const std::string sensor = " -FocalLength=18 -ExifImageWidth=6000 -FocalPlaneResolutionUnit#=3";
  struct Case {
    const char* name;
    std::string args;
    int flags;
    float focal, focal35, equivalent;
  } cases[] = {
      {"focal only", "-FocalLength=50", 1, 50, 0, 0},
      {"stored 35 mm", "-FocalLength=50 -FocalLengthIn35mmFormat=75", 3, 50, 75, 0},
      {"APS-C 23.6 mm", sensor + " -FocalPlaneXResolution=2542.37288135593", 5, 18, 0, 18 * 36 / 23.6f},
      {"24 mm snaps to 23.6", sensor + " -FocalPlaneXResolution=2500", 5, 18, 0, 18 * 36 / 23.6f},
      {"30 mm matches no width", sensor + " -FocalPlaneXResolution=2000", 5, 18, 0, 18 * 36 / 30.0f},
      {"inch unit",
       "-FocalLength=18 -ExifImageWidth=6000 -FocalPlaneResolutionUnit#=2 -FocalPlaneXResolution=6350", 5, 18, 0,
       18 * 36 / 23.6f},
      {"no pixel width: ImageWidth",
       "-FocalLength=18 -ExifImageWidth=0 -IFD0:ImageWidth=6000 -FocalPlaneResolutionUnit#=3 "
       "-FocalPlaneXResolution=2542.37288135593",
       5, 18, 0, 18 * 36 / 23.6f},
      // A unit that is no length keeps what was found instead of reporting nothing.
      {"unit 4", sensor + " -FocalPlaneXResolution=2500 -FocalPlaneResolutionUnit#=4", 1, 18, 0, 0},
  };
  for (const char* order : {"II", "MM"}) {
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + order);
      // The running number and the byte order keep the names distinct, as tagged() needs a name
      // that is not yet in use.
      std::string path = tagged("f" + std::to_string(n++) + order + ".jpg", order, c.args);
      ExifReader reader;
      ASSERT_TRUE(reader.readFile(path.c_str()));
      // Reset for each file, because a value that is not found is left as it was and the table
      // expects 0 for it.
      float focal = 0, focal35 = 0, equivalent = 0;
      EXPECT_EQ(reader.getFocalLength(focal, focal35, equivalent), c.flags);
      EXPECT_FLOAT_EQ(focal, c.focal);
      EXPECT_FLOAT_EQ(focal35, c.focal35);
      EXPECT_NEAR(equivalent, c.equivalent, 1e-4);
      std::vector<double> theirs = exiftoolValues(path, {"FocalLength", "FocalLengthIn35mmFormat"});
      EXPECT_FLOAT_EQ(focal, float(theirs[0]));
      // Compared only when the flag is set; without the tag exiftool's value is NaN, which equals
      // nothing.
      if (c.flags & 2) EXPECT_FLOAT_EQ(focal35, float(theirs[1]));
    }
  }
  // Pins the formula used in the table to a plain number, so that a slip in the shared expression
  // cannot go unnoticed.
  EXPECT_NEAR(18 * 36 / 23.6f, 27.458f, 1e-3);
}

TEST_F(ExifFiles, TableHoldsIfd0ThenExifThenThumbnailDirectory) {
  // An embedded thumbnail makes exiftool write a second directory, IFD1, whose tags must follow
  // those of IFD0 and the Exif IFD.
  std::string thumb = image("thumb.jpg", "16x12");
  for (const char* order : {"II", "MM"}) {
    SCOPED_TRACE(order);
    std::string path = tagged(std::string("t") + order + ".jpg", order,
                              "-FocalLength=35 -Make=Maker -FNumber=2.8 '-ThumbnailImage<=" + thumb + "'");
    ExifReader reader;
    ASSERT_TRUE(reader.readFile(path.c_str()));
    std::vector<int> expected = exiftoolTagOrder(path);
    // Guards the comparison below: if the verbose output could not be parsed, two nearly empty
    // lists might match and prove nothing.
    ASSERT_GT(expected.size(), 10u);
    EXPECT_EQ(tagNumbers(reader), expected);
    EXPECT_STREQ(reader.getStringTag(271), "Maker");
    float f = 0;
    ASSERT_TRUE(reader.getFNumber(f));
    EXPECT_FLOAT_EQ(f, 2.8f);
  }
}

TEST_F(ExifFiles, JpegSegments) {
  std::string path = tagged("cam.jpg", "II", "-FocalLength=50");
  Bytes file = readBytes(path);
  ExifReader plain;
  ASSERT_TRUE(plain.readFile(path.c_str()));
  ASSERT_GT(plain.getNumTags(), 0);

  // An XMP packet in an APP1 before the Exif one adds nothing.
  std::string xmpHead = "http://ns.adobe.com/xap/1.0/";
  // The packet starts with the XMP namespace and a zero byte and holds the word Exif further in. A
  // reader that searched for the word instead of checking the start of the payload would be
  // misled.
  Bytes xmp(xmpHead.begin(), xmpHead.end());
  xmp.push_back(0);
  std::string packet = "<x:xmpmeta xmlns:x='adobe:ns:meta/'>Exif</x:xmpmeta>";
  xmp.insert(xmp.end(), packet.begin(), packet.end());
  // The first two bytes are the SOI marker, which has to stay in front; the new segment goes
  // directly behind it.
  Bytes withXmp(file.begin(), file.begin() + 2);
  Bytes segment = app1(xmp);
  withXmp.insert(withXmp.end(), segment.begin(), segment.end());
  withXmp.insert(withXmp.end(), file.begin() + 2, file.end());
  writeBytes(dir.file("xmp.jpg"), withXmp);
  ExifReader reader;
  ASSERT_TRUE(reader.readFile(dir.file("xmp.jpg").c_str()));
  EXPECT_EQ(tagNumbers(reader), tagNumbers(plain));

  // Cut before EOI: false, although the tags were read.
  Bytes cut(file.begin(), file.end() - 2);
  writeBytes(dir.file("cut.jpg"), cut);
  EXPECT_FALSE(reader.readFile(dir.file("cut.jpg").c_str()));
  // The return value and the table are separate results: a failed read still leaves the tags found
  // before the cut.
  EXPECT_EQ(reader.getNumTags(), plain.getNumTags());

  // readStream appends; readFile starts afresh.
  FILE* stream = std::fopen(path.c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(reader.readStream(stream));
  std::fclose(stream);
  // The reader still holds the tags from the cut file, so appending the same set doubles the
  // count.
  EXPECT_EQ(reader.getNumTags(), 2 * plain.getNumTags());
  EXPECT_TRUE(reader.readFile(path.c_str()));
  EXPECT_EQ(reader.getNumTags(), plain.getNumTags());
}

TEST_F(ExifFiles, TiffTaggedByExiftool) {
  std::string path = dir.file("photo.tif");
  std::string out;
  // This fixture is tagged in place instead of through tagged(), which starts from a JPEG.
  ASSERT_TRUE(run(imageMagick() + " -size 64x48 xc:gray -compress none " + path, &out)) << out;
  ASSERT_TRUE(run(exiftool() + " -q -overwrite_original -FocalLength=24 -FocalLengthIn35mmFormat=36 " + path, &out))
      << out;
  ExifReader reader;
  ASSERT_TRUE(reader.readFile(path.c_str()));
  EXPECT_EQ(tagNumbers(reader), exiftoolTagOrder(path));
  float focal = 0, focal35 = 0, equivalent = 0;
  EXPECT_EQ(reader.getFocalLength(focal, focal35, equivalent), 3);
  EXPECT_FLOAT_EQ(focal, 24);
  EXPECT_FLOAT_EQ(focal35, 36);
  int width = 0;
  // The destination may be wider than the stored value, since getTagValue zeroes the bytes past
  // it. A 16-bit width therefore reads correctly into this int on a little-endian host.
  ASSERT_TRUE(reader.getTagValue(kImageWidth, &width, sizeof width));
  EXPECT_EQ(width, 64);
}

// The return value tells whether the container was read to its end, not whether it had tags. A
// bare end marker gives true with 0 tags, while a segment with an impossible length gives false.
TEST(ExifContainers, FileResults) {
  ScratchDir dir;
  Bytes exif = TiffBuilder(false).rational(kFocalLength, 50, 1).build();
  // The first IFD is placed at 300000, beyond 256 KiB = 262144 bytes. The file still counts as
  // read, but its tag is not found.
  Bytes farTiff = TiffBuilder(false).rational(kFocalLength, 50, 1).build(300000);
  Bytes unknownOrder = exif;
  // Overwrites the two byte-order letters, leaving the rest of the structure intact.
  unknownOrder[0] = unknownOrder[1] = 'X';
  struct Case {
    const char* name;
    Bytes bytes;
    bool result;
    int tags;
  } cases[] = {
      {"empty", {}, false, 0},
      {"three bytes", {0xFF, 0xD8, 0xFF}, false, 0},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w'}, false, 0},
      {"JPEG with Exif", jpegWith({app1(exifPayload(exif))}), true, 1},
      {"EOI without SOI", {0x00, 0x00, 0xFF, 0xD9}, true, 0},
      {"fill bytes before markers", {0xFF, 0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xD9}, true, 0},
      {"stuffed and restart markers", {0xFF, 0xD8, 0x12, 0xFF, 0x00, 0xFF, 0xD3, 0xFF, 0x01, 0xFF, 0xD9}, true, 0},
      {"segment length below 2", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0xFF, 0xD9}, false, 0},
      {"cut inside a segment", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x00}, false, 0},
      {"cut inside the length", {0xFF, 0xD8, 0xFF, 0xE0, 0x00}, false, 0},
      {"cut inside an APP1", {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x40, 'E', 'x'}, false, 0},
      {"TIFF", exif, true, 1},
      {"TIFF whose first IFD lies past 256 KiB", farTiff, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(dir.file("in"), c.bytes);
    ExifReader reader;
    EXPECT_EQ(reader.readFile(dir.file("in").c_str()), c.result);
    EXPECT_EQ(reader.getNumTags(), c.tags);
  }
  ExifReader reader;
  // This name was not written in the loop, so the open fails; a null path has to give false as
  // well.
  EXPECT_FALSE(reader.readFile(dir.file("missing").c_str()));
  EXPECT_FALSE(reader.readFile(nullptr));
  // A TIFF head on a structure of another byte order: read, nothing parsed.
  reader.parseTiffData(unknownOrder.data(), int(unknownOrder.size()));
  EXPECT_EQ(reader.getNumTags(), 0);
}

TEST(ExifContainers, ScanDataAcrossReadBlocks) {
  // Entropy-coded data with stuffed bytes, restart markers, fill bytes and a stuffed byte before
  // what looks like an APP1 marker, then the Exif segment, at every offset around a 64 KiB block end.
  const Bytes pattern = {0x12, 0xFF, 0x00, 0xFF, 0xD3, 0xFF, 0xFF, 0x00, 0x34, 0xFF, 0x00, 0xE1, 0x00, 0x10, 0xFF, 0x01};
  Bytes segment = app1(exifPayload(TiffBuilder(true).rational(kFocalLength, 50, 1).build()));
  ScratchDir dir;
  // The starts run from 40 bytes before the block end to 7 bytes after it, 48 in all. The boundary
  // thus falls in turn inside the segment, exactly in front of it and in the filler before it.
  for (size_t start = 65536 - 40; start < 65536 + 8; start++) {
    // A start marker, then a start-of-scan header whose length of 2 covers just the length field,
    // so what follows is scan data.
    Bytes file = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02};
    while (file.size() < start) file.push_back(pattern[file.size() % pattern.size()]);
    // At some starts the filler ends in a single 0xFF. The 0xFF that opens the segment then
    // follows it, and the first one has to be taken as a fill byte.
    file.insert(file.end(), segment.begin(), segment.end());
    file.push_back(0xFF);
    file.push_back(0xD9);
    writeBytes(dir.file("scan.jpg"), file);
    ExifReader reader;
    EXPECT_TRUE(reader.readFile(dir.file("scan.jpg").c_str())) << start;
    EXPECT_EQ(reader.getNumTags(), 1) << start;
  }
}

// Swapping goes by element size: shorts in pairs of bytes, longs and both halves of a rational in
// fours, text and SSHORT not at all. The values have distinct bytes so that a wrong swap shows.
TEST(ExifWalk, BigEndianValuesKeepFileOrder) {
  Bytes tiff = TiffBuilder(true)
                   .shorts(258, {8, 16})
                   .ascii(305, "ABCD")
                   .ascii(306, "2026:12:15 10:00:00")  // no terminator in the file
                   .longs(273, {0x01020304, 0x05060708})
                   .rational(kFocalLength, 0x0A0B0C0D, 3)
                   .bytes(0x9999, {1, 2}, 8)  // SSHORT: single bytes, not swapped
                   .build();
  ExifReader reader;
  reader.parseTiffData(tiff.data(), int(tiff.size()));
  ASSERT_EQ(reader.getNumTags(), 6);
  // Starts as ones, so the zero expected in the third element must have been written by the call.
  uint16_t shorts[3] = {1, 1, 1};
  ASSERT_TRUE(reader.getTagValue(258, shorts, sizeof shorts));
  EXPECT_EQ(shorts[0], 8);
  EXPECT_EQ(shorts[1], 16);
  EXPECT_EQ(shorts[2], 0);  // zero past the value
  EXPECT_STREQ(reader.getStringTag(305), "ABCD");
  // The date has no terminator in the file, so the reader has to supply one for this to be a valid
  // C string.
  EXPECT_STREQ(reader.getStringTag(306), "2026:12:15 10:00:00");
  uint32_t longs[2];
  ASSERT_TRUE(reader.getTagValue(273, longs, sizeof longs));
  EXPECT_EQ(longs[0], 0x01020304u);
  EXPECT_EQ(longs[1], 0x05060708u);
  uint32_t parts[2];
  ASSERT_TRUE(reader.getTagValue(kFocalLength, parts, sizeof parts));
  EXPECT_EQ(parts[0], 0x0A0B0C0Du);
  EXPECT_EQ(parts[1], 3u);
  uint8_t sshort[2];
  ASSERT_TRUE(reader.getTagValue(0x9999, sshort, 2));
  EXPECT_EQ(sshort[0], 1);
  EXPECT_EQ(sshort[1], 2);
  EXPECT_EQ(reader.getStringTag(258), nullptr);  // not ASCII
  // An absent tag returns false and also clears the destination: parts[0] held 0x0A0B0C0D from the
  // query above.
  EXPECT_FALSE(reader.getTagValue(999, parts, sizeof parts));
  EXPECT_EQ(parts[0], 0u);
}

TEST(ExifWalk, ExifIfdEntriesStandWhereThePointerStood) {
  TiffBuilder b(false);
  // The pointer names IFD number 2 before it exists: IFD0 is 0, the next ifd() call makes 1, and
  // ifd(true) makes 2.
  b.shorts(274, {1}).pointer(2).shorts(296, {2});
  b.ifd();  // IFD1
  b.shorts(259, {6});
  int exif = b.ifd(true);
  b.into(exif).rational(kFocalLength, 85, 1).shorts(kFocal35, {85});
  b.into(0).pointer(exif);  // a second pointer in the same structure is not followed again
  Bytes tiff = b.build();
  ExifReader reader;
  reader.parseTiffData(tiff.data(), int(tiff.size()));
  // Tags 274 and 296 come from IFD0 with the Exif entries between them, in place of the pointer.
  // IFD1's 259 comes last, and the second pointer leaves no trace.
  EXPECT_EQ(tagNumbers(reader), (std::vector<int>{274, kFocalLength, kFocal35, 296, 259}));

  // A pointer of another type or count, or pointing outside, is neither followed nor stored.
  TiffBuilder odd(false);
  // The arguments are tag, type, count and value. The three pointers are wrong in type, in count
  // and in offset. Offset 8 is where IFD0 itself starts, so following either of the first two
  // would show up as repeated tags.
  odd.raw(34665, 3, 1, 8).raw(34665, 4, 2, 8).raw(34665, 4, 1, 0xFFFF).shorts(274, {1});
  tiff = odd.build();
  ExifReader oddReader;
  oddReader.parseTiffData(tiff.data(), int(tiff.size()));
  EXPECT_EQ(tagNumbers(oddReader), (std::vector<int>{274}));
}

TEST(ExifWalk, BadStructuresTerminate) {
  // Each block below hands a damaged structure to a new reader and compares the tags that survive,
  // so a walk that fails to end shows up as a hanging test.
  auto walk = [](const Bytes& tiff) {
    ExifReader reader;
    reader.parseTiffData(tiff.data(), int(tiff.size()));
    return tagNumbers(reader);
  };
  {
    TiffBuilder b(false);
    b.shorts(274, {1});
    b.ifd();
    b.shorts(259, {6});
    b.next(1, 0);  // IFD1 leads back to IFD0
    // Each directory appears once: the link back to IFD0 ends the walk instead of starting it
    // again.
    EXPECT_EQ(walk(b.build()), (std::vector<int>{274, 259}));
  }
  {
    TiffBuilder b(true);
    b.shorts(274, {1}).raw(300, 1, 1u << 20, 0).shorts(296, {2});  // count past the buffer ends the chain
    b.ifd();
    b.shorts(259, {6});
    // Neither the later entry 296 nor IFD1's 259 is reached, so a bad count ends the directory and
    // also the chain behind it.
    EXPECT_EQ(walk(b.build()), (std::vector<int>{274}));
  }
  {
    TiffBuilder b(false);
    b.shorts(274, {1}).raw(300, 2, 20, 0xFFFFFF).shorts(296, {2});  // value offset past the buffer
    // A value offset outside the buffer ends the walk just as a bad count does; the entry itself
    // is not stored.
    EXPECT_EQ(walk(b.build()), (std::vector<int>{274}));
  }
  {
    // A bad count inside the Exif IFD ends only its walk; the parent goes on.
    TiffBuilder b(false);
    int exif = b.ifd(true);
    b.into(exif).shorts(kFocal35, {50}).raw(300, 1, 1u << 20, 0).shorts(kPixelX, {9});
    b.into(0).pointer(exif).shorts(296, {2});
    // The Exif IFD stops at its bad entry, losing kPixelX, but 296 in IFD0 is still read.
    EXPECT_EQ(walk(b.build()), (std::vector<int>{kFocal35, 296}));
  }
  {
    // An IFD that does not lie whole in the buffer, and a next offset past it.
    TiffBuilder b(false);
    b.shorts(274, {1});
    // The offset is 16 below 2^31, so adding a directory size to it in signed 32-bit arithmetic
    // would overflow instead of comparing as too large.
    b.next(0, -1, 0x7FFFFFF0);
    Bytes tiff = b.build();
    EXPECT_EQ(walk(tiff), (std::vector<int>{274}));
    // The first IFD starts at offset 8 with its entry count, low byte first here. 200 entries
    // would need 2400 bytes, far more than the buffer has.
    tiff[8] = 200;  // entry count far beyond the bytes
    EXPECT_TRUE(walk(tiff).empty());
  }
  {
    // Values partly outside the buffer are kept without bytes: zeros, and an empty text.
    TiffBuilder b(false);
    b.raw(306, 2, 20, 0).raw(kFocalLength, 5, 1, 0);
    Bytes tiff = b.build();
    ExifReader reader;
    reader.parseTiffData(tiff.data(), int(tiff.size()));
    ASSERT_EQ(reader.getNumTags(), 2);
    // The pointer must be non-null although the text is empty: the tag exists, and null is the
    // answer for a tag that is not ASCII.
    ASSERT_NE(reader.getStringTag(306), nullptr);
    EXPECT_STREQ(reader.getStringTag(306), "");
    uint32_t parts[2] = {7, 7};
    EXPECT_TRUE(reader.getTagValue(kFocalLength, parts, sizeof parts));
    EXPECT_EQ(parts[0], 0u);
    // Started at 1 so that the zero is seen to be written. An entry without usable bytes still
    // counts as a found focal length, with the value 0.
    float f = 1, f35 = 1, eq = 1;
    EXPECT_EQ(reader.getFocalLength(f, f35, eq), 1);
    EXPECT_EQ(f, 0.0f);
  }
  // The headers hold a wrong magic number in each byte order and an unknown order mark. They
  // contain zero bytes, so they are copied by length; the failure message prints one only up to
  // its first zero.
  for (const char* header : {"II\x2B\x00", "MM\x00\x2B", "XX\x2A\x00"}) {
    Bytes tiff = TiffBuilder(false).shorts(274, {1}).build();
    std::memcpy(tiff.data(), header, 4);
    EXPECT_TRUE(walk(tiff).empty()) << header;
  }
}

TEST(ExifWalk, OneReadIsBounded) {
  // 460 entries that each claim the same 60,000 bytes would own 27 MB.
  TiffBuilder b(false);
  // The data follows the 8-byte header, the 2-byte entry count, 460 entries of 12 bytes and the
  // 4-byte next offset: 8 + 2 + 5520 + 4 = 5534.
  const uint32_t dataAt = 8 + 2 + 12 * 460 + 4;
  for (int i = 0; i < 460; i++) b.raw(uint16_t(1000 + i), 1, 60000, dataAt);
  Bytes tiff = b.build();
  // Appends the shared block, so each claimed range really lies in the buffer and only the limit
  // on owned bytes can stop the entries.
  tiff.resize(dataAt + 60000, 0x5A);
  ExifReader reader;
  reader.parseTiffData(tiff.data(), int(tiff.size()));
  int64_t owned = 0;
  for (int i = 0; i < reader.getNumTags(); i++) {
    uint8_t probe[1];
    // Tag i has number 1000 + i because entries are stored in file order and the limit cuts off
    // the tail. The probed byte shows that a stored entry has its data.
    reader.getTagValue(1000 + i, probe, 1);
    EXPECT_EQ(probe[0], 0x5A);
    owned += 60000;
  }
  EXPECT_LE(owned, ExifReader::kMaxOwnedBytes);
  // Together with the check above, this puts the total less than one value below the limit:
  // entries are taken until the next whole value would not fit.
  EXPECT_GT(owned, ExifReader::kMaxOwnedBytes - 60000);

  // Tags: fourteen APP1 segments of 5,000 entries each.
  TiffBuilder many(false);
  // 5000 entries take 60000 bytes, which still fits the 16-bit length of one APP1 segment. Passing
  // the tag limit therefore takes several segments.
  for (int i = 0; i < 5000; i++) many.shorts(uint16_t(i), {1});
  Bytes segment = app1(exifPayload(many.build()));
  std::vector<Bytes> segments(14, segment);
  ScratchDir dir;
  writeBytes(dir.file("many.jpg"), jpegWith(segments));
  ExifReader big;
  // Reaching the tag limit is not a read error; the surplus entries are dropped and the file is
  // still read to its end.
  EXPECT_TRUE(big.readFile(dir.file("many.jpg").c_str()));
  EXPECT_EQ(big.getNumTags(), ExifReader::kMaxTags);
}

// FNumber wins when both tags are present. ApertureValue is returned as stored, 497 / 100 = 4.97,
// without conversion from APEX. A zero denominator counts as found with the value 0, and when
// neither tag exists the output keeps its -1.
TEST(ExifQueries, FNumberAndSegments) {
  struct Case {
    const char* name;
    Bytes tiff;
    bool found;
    float value;
  } cases[] = {
      {"FNumber", TiffBuilder(false).rational(kFNumber, 56, 10).rational(kAperture, 497, 100).build(), true, 5.6f},
      {"ApertureValue stays APEX", TiffBuilder(true).rational(kAperture, 497, 100).build(), true, 4.97f},
      {"zero denominator", TiffBuilder(false).rational(kFNumber, 56, 0).build(), true, 0},
      {"neither", TiffBuilder(false).rational(kFocalLength, 50, 1).build(), false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes payload = exifPayload(c.tiff);
    ExifReader reader;
    reader.parseExifSegment(payload.data(), int(payload.size()));
    float f = -1;
    EXPECT_EQ(reader.getFNumber(f), c.found);
    EXPECT_FLOAT_EQ(f, c.value);
  }
  // Segments that do not qualify add nothing.
  Bytes payload = exifPayload(TiffBuilder(false).rational(kFNumber, 56, 10).build());
  ExifReader reader;
  // 13 bytes are one short of the 6-byte Exif identifier plus the 8-byte TIFF header.
  reader.parseExifSegment(payload.data(), 13);
  // Changes the case of the identifier's first letter; the match is exact, so the segment is
  // ignored.
  payload[0] = 'e';
  reader.parseExifSegment(payload.data(), int(payload.size()));
  EXPECT_EQ(reader.getNumTags(), 0);
}

TEST(ExifQueries, FocalLengthEdges) {
  auto query = [](const Bytes& tiff, float& focal, float& focal35, float& eq) {
    ExifReader reader;
    reader.parseTiffData(tiff.data(), int(tiff.size()));
    return reader.getFocalLength(focal, focal35, eq);
  };
  // The -1 values reveal whether a query wrote to its outputs; one that finds nothing has to leave
  // them alone.
  float focal = -1, focal35 = -1, eq = -1;
  EXPECT_EQ(query(TiffBuilder(false).build(), focal, focal35, eq), 0);
  EXPECT_EQ(focal, -1);
  EXPECT_EQ(focal35, -1);
  // The 35 mm value is a signed 16-bit number; found without a focal length it is reported alone.
  EXPECT_EQ(query(TiffBuilder(false).shorts(kFocal35, {0xFFFF}).build(), focal, focal35, eq), 2);
  EXPECT_EQ(focal35, -1.0f);
  // The first of two widths wins; a resolution below 1 computes nothing.
  Bytes tiff = TiffBuilder(false)
                   .rational(kFocalLength, 18, 1)
                   .longs(kPixelX, {6000})
                   .rational(kPlaneXRes, 1, 2)
                   .shorts(kPlaneUnit, {3})
                   .build();
  eq = -1;
  // The resolution is 1/2, below the limit, so only the flag for the focal length is set and eq
  // keeps its -1.
  EXPECT_EQ(query(tiff, focal, focal35, eq), 1);
  EXPECT_EQ(eq, -1);
  // Without a pixel width from the Exif IFD the image width is used: 3000 / (600000 / 236) = 1.18
  // cm, or 11.8 mm.
  tiff = TiffBuilder(false)
             .rational(kFocalLength, 18, 1)
             .longs(kImageWidth, {3000})
             .rational(kPlaneXRes, 600000, 236)
             .shorts(kPlaneUnit, {3})
             .build();
  EXPECT_EQ(query(tiff, focal, focal35, eq), 5);
  EXPECT_FLOAT_EQ(eq, 18 * 36 / 11.8f);  // 11.8 mm is no standard width
}

// Builds a tag as the walk would leave it, with its bytes already in host order. Up to 4 bytes are
// kept inside the tag and longer values go to allocated storage. Type and count are set first
// because allocate() takes no arguments and can only size the storage from the tag.
ExifTag makeTag(uint32_t type, int32_t count, const Bytes& hostBytes) {
  ExifTag tag;
  tag.type = type;
  tag.count = count;
  if (hostBytes.empty()) return tag;  // a value whose bytes were never read
  uint8_t* target = hostBytes.size() > 4 ? tag.allocate() : tag.value.bytes;
  std::memcpy(target, hostBytes.data(), hostBytes.size());
  return tag;
}

// Lays the values out in the byte order of the machine running the test, which is the form
// toText() expects, so the expectations hold on either kind of host.
template <class T>
Bytes hostBytes(std::initializer_list<T> values) {
  Bytes b;
  for (T v : values) {
    uint8_t raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof(T));
    b.insert(b.end(), raw, raw + sizeof(T));
  }
  return b;
}

TEST(ExifText, ValueForms) {
  // Forty elements are more than a list prints: the expected text shows 0 to 30, which is 31
  // elements, and then an ellipsis.
  Bytes forty;
  for (int i = 0; i < 40; i++) forty.push_back(uint8_t(i));
  std::string firstThirtyOne = "{ 0";
  for (int i = 1; i < 31; i++) firstThirtyOne += ", " + std::to_string(i);
  struct Case {
    const char* name;
    ExifTag tag;
    const char* text;
  } cases[] = {
      {"BYTE list", makeTag(1, 3, {1, 2, 255}), "{ 1, 2, 255 }"},
      {"SHORT", makeTag(3, 1, hostBytes<uint16_t>({65535})), "65535"},
      {"LONG pair", makeTag(4, 2, hostBytes<uint32_t>({4000000000u, 7})), "{ 4000000000, 7 }"},
      {"RATIONAL", makeTag(5, 1, hostBytes<uint32_t>({50, 1})), "50/1 (50.00000)"},
      {"RATIONAL over zero", makeTag(5, 1, hostBytes<uint32_t>({5, 0})), "5/0"},
      {"SRATIONAL", makeTag(10, 1, hostBytes<int32_t>({-3, 2})), "-3/2 (-1.50000)"},
      {"SLONG", makeTag(9, 1, hostBytes<int32_t>({-7})), "-7"},
      {"ASCII", makeTag(2, 3, {'A', 'B', 0}), "\"AB\", 0x00"},
      {"ASCII runs", makeTag(2, 4, {'A', '\n', 'B', 0x80}), "\"A\", 0x0a, \"B\", 0x80"},
      {"UNDEFINED", makeTag(7, 4, {'0', '2', '3', '2'}), "4 bytes: { 0x30, 0x32, 0x33, 0x32 }"},
      {"UNDEFINED single", makeTag(7, 1, {7}), "0x07"},
      {"SSHORT elements are bytes", makeTag(8, 2, {1, 2}), "{ ?, ? }"},
      {"FLOAT", makeTag(11, 1, {0}), "?"},
      {"no value", makeTag(3, 0, {}), "<cannot get value, count = 0>"},
      {"value never read", makeTag(4, 3, {}), "{ 0, 0, 0 }"},
      {"long list", makeTag(1, 40, forty), nullptr},
  };
  std::string longList = firstThirtyOne + ", ... }";
  // Row 15 is the long list, the last one, whose text is built at run time. The index must follow
  // if rows are added before it, and longList has to outlive the loop because the table only
  // borrows its characters.
  cases[15].text = longList.c_str();
  for (Case& c : cases) EXPECT_STREQ(c.tag.toText().ptr(), c.text) << c.name;

  // Rationals print with a decimal point whatever the process locale.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8")) {
    EXPECT_STREQ(cases[3].tag.toText().ptr(), "50/1 (50.00000)");
    std::setlocale(LC_ALL, "C");
  }
}

TEST(ExifText, TagTextByIndex) {
  Bytes tiff = TiffBuilder(false).rational(kFocalLength, 50, 1).shorts(kFocal35, {75}).build();
  ExifReader reader;
  reader.parseTiffData(tiff.data(), int(tiff.size()));
  // Marker values that the two out-of-range calls must leave in place; with two tags the valid
  // indexes are 0 and 1.
  int tag = -5;
  QUtils::CharString text("unchanged");
  EXPECT_FALSE(reader.getTagText(-1, tag, text));
  EXPECT_FALSE(reader.getTagText(2, tag, text));
  EXPECT_EQ(tag, -5);
  ASSERT_TRUE(reader.getTagText(1, tag, text));
  EXPECT_EQ(tag, kFocal35);
  EXPECT_STREQ(text.ptr(), "75");
  // Copies of tables deep-copy owned values.
  ExifTag copy = makeTag(2, 6, {'C', 'a', 'n', 'o', 'n', 0});
  ExifTag other;
  other = copy;
  EXPECT_NE(other.data(), copy.data());
  EXPECT_STREQ(reinterpret_cast<const char*>(other.data()), "Canon");
}

TEST(ExifRationals, Operations) {
  using R = ExifRational;
  // Compares the two parts literally, since operator== treats 2/4 and 1/2 as equal and would hide
  // a result that was not reduced.
  auto same = [](R a, int num, int den) { return a.num == num && a.den == den; };
  R r{6, 4};
  reduce(r);
  EXPECT_TRUE(same(r, 3, 2));
  // Zero is reduced to 0/1 whatever its denominator, and a zero denominator to 1/0, so each of
  // these cases has a single form.
  R zero{0, 5};
  reduce(zero);
  EXPECT_TRUE(same(zero, 0, 1));
  R lonely{7, 0};
  reduce(lonely);
  EXPECT_TRUE(same(lonely, 1, 0));
  EXPECT_TRUE(same(R{3, 4} * 2, 3, 2));
  EXPECT_TRUE(same(R{3, 4} / 3, 1, 4));
  EXPECT_TRUE(same(R{1, 2} + R{1, 3}, 5, 6));
  EXPECT_TRUE(same(R{1, 2} + R{-1, 2}, 0, 1));
  // The negative denominator takes part in the sum, yet the zero result still comes out as 0/1
  // with a positive denominator.
  EXPECT_TRUE(same(R{1, -2} + R{1, 2}, 0, 1));
  // Wide intermediates: the reduced result is exact.
  EXPECT_TRUE(same(R{2000000000, 3} * 3, 2000000000, 1));
  // Over the common denominator this is 4000000000 / (4 * 10^18), beyond 32 bits in both parts
  // until it is reduced.
  EXPECT_TRUE(same(R{1, 2000000000} + R{1, 2000000000}, 1, 1000000000));

  // The extra parentheses are needed because the macro would otherwise split its argument at the
  // commas inside the braces.
  EXPECT_TRUE((R{2, 4} == R{1, 2}));
  EXPECT_TRUE((R{1, 3} != R{1, 2}));
  EXPECT_TRUE((R{1, 3} < R{1, 2}));
  EXPECT_TRUE((R{1, 2} <= R{2, 4}));
  EXPECT_TRUE((R{2000000000, 1} > R{1999999999, 1}));
  // The two values differ by about one part in 2 * 10^9, finer than a float resolves, so comparing
  // them as floats would call them equal.
  EXPECT_TRUE((R{1, 1999999999} > R{1, 2000000000}));
  EXPECT_TRUE((R{1, 2000000000} >= R{1, 2000000000}));
  EXPECT_FALSE((R{1, 2000000000} >= R{1, 1999999999}));

  // Rounds to the nearest integer with halves going up: 7/2 gives 4, 5/3 gives 2 and 4/3 gives 1.
  EXPECT_EQ(toInt(R{7, 2}), 4);
  EXPECT_EQ(toInt(R{5, 3}), 2);
  EXPECT_EQ(toInt(R{4, 3}), 1);
  // Rounding by adding half the denominator would reach about 3 * 10^9, more than a signed 32-bit
  // integer holds.
  EXPECT_EQ(toInt(R{2000000000, 2000000001}), 1);
  // A zero denominator converts to 0 here and in toFloat, instead of dividing.
  EXPECT_EQ(toInt(R{9, 0}), 0);
  EXPECT_FLOAT_EQ(toFloat(R{1, 4}), 0.25f);
  EXPECT_EQ(toFloat(R{9, 0}), 0.0f);
}

}  // namespace
