/*
 * Checks the JPEG loaders and savers against the cjpeg and djpeg tools and against libjpeg's own
 * reading through strictread. Tests mostly build a small JPEG in a TempDir and alter chosen bytes
 * with the helpers of the anonymous namespaces, which find the marker to change. The result goes
 * to the file and memory loaders, and the error code, text and pixels are compared.
 * RecordingBuffer counts allocations and pixel calls, so a test can tell how far a load got before
 * it stopped. The JPEG quality is a static setting shared by the tests, so the test that changes
 * it resets it.
 */
#include "qutils/image/jpeg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <tuple>

#include <jpeglib.h>

#include "core/tests/support/scratchfolder.h"
#include "imagetestsupport.h"
#include "strictreads.h"
#include "qutils/image/color8bit.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/gray8bit.h"
#include "qutils/image/writersettings.h"

using namespace imagetest;

namespace {

// A JPEG made by cjpeg from the test pattern, with the given options.
std::string cjpegPattern(const TempDir& dir, const std::string& name, int w, int h, const std::string& options) {
  // The source PPM is kept beside the JPEG as name + ".ppm". Calling again with the same name in
  // the same folder overwrites both files, so read the first result before making the next.
  std::string ppm = dir.file(name + ".ppm"), jpg = dir.file(name);
  writePpm(ppm, w, h, testPattern(w, h, 3));
  // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot stand in
  // a function that returns one. A failing cjpeg is recorded here and the path is still returned.
  EXPECT_EQ(run("cjpeg " + options + " -outfile " + jpg + " " + ppm), 0);
  return jpg;
}

// Decodes with djpeg into a PPM or PGM, so the depth is 3 for colour and 1 for grey files. Each
// call overwrites decoded.pnm, but the samples are already in memory when it returns, so two
// results can be held and compared.
Pnm djpeg(const TempDir& dir, const std::string& jpg) {
  Pnm out;
  std::string pnm = dir.file("decoded.pnm");
  EXPECT_EQ(run("djpeg -pnm -outfile " + pnm + " " + jpg), 0);
  EXPECT_TRUE(readPnm(pnm, out));
  return out;
}

// Sample i takes cmyk[i % 4], which gives each pixel the same four values. A flat image has no
// detail for the compression to lose, so a test can predict its decoded values within a small
// tolerance.
std::vector<uint8_t> cmykJpeg(int w, int h, const uint8_t cmyk[4]) {
  std::vector<uint8_t> samples(size_t(w) * size_t(h) * 4);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = cmyk[i % 4];
  return makeJpeg(samples, w, h, 4, 100);
}

// Offset of the height field of the first baseline or progressive frame header.
// Where the frame header's height and width lie (any process: Huffman or arithmetic coding).
size_t sofSizeOffset(const std::vector<uint8_t>& jpeg) {
  // Starts behind the two bytes of the start-of-image marker. From C0 to CF the markers are frame
  // headers except C4, C8 and CC. The size lies five bytes on, after the marker (2), the length
  // (2) and the precision (1): height first, then width, two bytes each.
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    const int m = jpeg[i + 1];
    if (jpeg[i] == 0xFF && m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) return i + 5;
  }
  // Zero can stand for "not found" because the smallest offset the loop returns is 2 + 5 = 7.
  return 0;
}

// Sets the spectral selection and successive approximation of the first scan, which must hold
// one component.
std::vector<uint8_t> withFirstScan(std::vector<uint8_t> jpeg, int ss, int se, int ahal) {
  // A scan header is FF DA, two length bytes, the component count, two bytes per component, then
  // the three fields set here. With one component they lie at +7, +8 and +9; with more they would
  // lie further on, hence the check of the count.
  for (size_t i = 2; i + 10 < jpeg.size(); ++i) {
    if (jpeg[i] != 0xFF || jpeg[i + 1] != 0xDA) continue;
    EXPECT_EQ(jpeg[i + 4], 1) << "components in the first scan";
    jpeg[i + 7] = uint8_t(ss), jpeg[i + 8] = uint8_t(se), jpeg[i + 9] = uint8_t(ahal);
    return jpeg;
  }
  // The failure is recorded without ending the test, and the bytes go back unchanged.
  ADD_FAILURE() << "no scan";
  return jpeg;
}

std::vector<uint8_t> withFrameSize(std::vector<uint8_t> jpeg, int width, int height) {
  // Rewrites the frame header and leaves the scan data alone, so the file claims a size its data
  // were not made for. Both fields are big-endian 16-bit values: 23170 is 0x5A82 and is stored as
  // 5A 82, and 65535 is the largest side that fits.
  size_t at = sofSizeOffset(jpeg);
  EXPECT_NE(at, 0u);
  jpeg[at] = uint8_t(height >> 8), jpeg[at + 1] = uint8_t(height);
  jpeg[at + 2] = uint8_t(width >> 8), jpeg[at + 3] = uint8_t(width);
  return jpeg;
}

}  // namespace

// Compares the loaders with djpeg pixel by pixel and without tolerance, so both sides must decode
// with the same arithmetic. It also fixes what the full load and the header-only load report for
// one file.
TEST(JpegCodec, ColourAndGreySinksMatchTheReferenceDecoder) {
  TempDir dir;
  struct Case {
    const char* options;
    int components;
  };
  const Case cases[] = {{"-quality 90", 3}, {"-quality 75 -progressive", 3}, {"-grayscale", 1}};
  // Neither side is a multiple of 8, so the last blocks of each row and column are partly outside
  // the image and the loader has to crop them.
  const int w = 67, h = 45;
  for (const Case& c : cases) {
    std::string jpg = cjpegPattern(dir, "pattern.jpg", w, h, c.options);
    Pnm reference = djpeg(dir, jpg);
    ASSERT_EQ(reference.depth, c.components) << c.options;

    Color8Bit colour;
    IMGINFO info{};
    ASSERT_EQ(code(LoadJPGFile(jpg.c_str(), &colour, &info)), 0) << c.options;
    Gray8bit grey;
    ASSERT_EQ(code(LoadJPGFile(jpg.c_str(), &grey, nullptr)), 0) << c.options;
    ASSERT_EQ(colour.width, w);
    ASSERT_EQ(colour.height, h);
    for (size_t i = 0; i < size_t(w) * h; ++i) {
      uint32_t r, g, b;
      if (c.components == 3) {
        r = reference.samples[i * 3];
        g = reference.samples[i * 3 + 1];
        b = reference.samples[i * 3 + 2];
      } else {
        r = g = b = reference.samples[i];
      }
      ASSERT_EQ(colour.data[i * 3], r) << c.options << " pixel " << i;
      ASSERT_EQ(colour.data[i * 3 + 1], g) << c.options << " pixel " << i;
      ASSERT_EQ(colour.data[i * 3 + 2], b) << c.options << " pixel " << i;
      // The grey sink holds the integer mean of the three channels: 10, 11 and 13 give 34 / 3 =
      // 11. For a grey file the three are equal and the mean is the sample itself.
      ASSERT_EQ(grey.data[i], (r + g + b) / 3) << c.options << " pixel " << i;
    }
    EXPECT_EQ(info.width, w);
    EXPECT_EQ(info.height, h);
    EXPECT_EQ(info.bits, 8 * c.components);
    EXPECT_EQ(info.channels, c.components);
    // After a full load the expected value is 4 per component, so 12 for colour and 4 for grey,
    // while the bits above count 8 per component.
    EXPECT_EQ(info.bytesPerPixel, 4 * c.components);

    IMGINFO header{};
    ASSERT_EQ(code(LoadJPGHeader(jpg.c_str(), &header)), 0);
    EXPECT_EQ(header.width, w);
    EXPECT_EQ(header.height, h);
    // The header-only load reports 128 bits, 4 channels and 16 bytes for the colour and the grey
    // files alike. Take the width and height from it, but not the channel layout of the file.
    EXPECT_EQ(header.bits, 128);
    EXPECT_EQ(header.channels, 4);
    EXPECT_EQ(header.bytesPerPixel, 16);

    // The same bytes from memory must give the file load's pixels, here packed with alpha 255 on
    // top, then red, green and blue.
    std::vector<uint8_t> bytes = readFile(jpg);
    RecordingBuffer fromMemory;
    ASSERT_EQ(code(LoadJPGArray(bytes.data(), bytes.size(), &fromMemory, nullptr)), 0);
    for (size_t i = 0; i < size_t(w) * h; ++i)
      ASSERT_EQ(fromMemory.packed[i], 0xFF000000u | uint32_t(colour.data[i * 3]) << 16 |
                                          uint32_t(colour.data[i * 3 + 1]) << 8 | colour.data[i * 3 + 2]);
    EXPECT_EQ(code(LoadJPGArrayHeader(bytes.data(), bytes.size(), &header)), 0);
    EXPECT_EQ(header.bits, 128);
  }
}

// Covers a four-component file, where the fourth sample scales the other three and does not end up
// as alpha.
TEST(JpegCodec, CmykIsInvertedIntoOpaqueRgb) {
  const uint8_t cmyk[4] = {200, 100, 50, 128};
  std::vector<uint8_t> bytes = cmykJpeg(16, 16, cmyk);
  RecordingBuffer image;
  IMGINFO info{};
  ASSERT_EQ(code(LoadJPGArray(bytes.data(), bytes.size(), &image, &info)), 0);
  EXPECT_EQ(info.bits, 32);
  EXPECT_EQ(info.channels, 4);
  EXPECT_EQ(info.bytesPerPixel, 16);
  for (uint32_t p : image.packed) {
    EXPECT_EQ(p >> 24, 255u);
    // Each channel is sample * K / 255, so red is 200 * 128 / 255 = 100, green 50 and blue 25. The
    // tolerance of 2 allows for the rounding of lossy coding.
    EXPECT_NEAR(int((p >> 16) & 255), 200 * 128 / 255, 2);
    EXPECT_NEAR(int((p >> 8) & 255), 100 * 128 / 255, 2);
    EXPECT_NEAR(int(p & 255), 50 * 128 / 255, 2);
  }
}

// Goes through input that ends early, has a wrong segment length or is not there at all, and fixes
// the code or text of each refusal.
TEST(JpegCodec, BadInput) {
  TempDir dir;
  std::string jpg = cjpegPattern(dir, "bad.jpg", 32, 32, "-quality 80");
  std::vector<uint8_t> good = readFile(jpg);
  Gray8bit image;
  IMGINFO info{};

  // Two thirds of a sound file. The memory loader reports a block that runs out as an empty input,
  // where a cut file gives a premature end.
  std::vector<uint8_t> cut(good.begin(), good.begin() + long(good.size() * 2 / 3));
  // Each refusal carries libjpeg's own text.
  EXPECT_EQ(text(LoadJPGArray(cut.data(), cut.size(), &image, &info)), "[LoadJPGArray] Empty input file");
  // Twenty bytes are the start-of-image marker and the 18-byte JFIF segment that cjpeg writes
  // after it, so the data end before any frame header.
  std::vector<uint8_t> headOnly(good.begin(), good.begin() + 20);
  EXPECT_EQ(code(LoadJPGArrayHeader(headOnly.data(), headOnly.size(), &info)), 3);

  // A frame header that gives its length as 3, which is too short for the precision, size and
  // component count it must hold.
  std::vector<uint8_t> garbage = {0xFF, 0xD8, 0xFF, 0xC0, 0, 3, 1, 2, 3, 4, 5, 6, 7};
  std::string garbageFile = dir.file("garbage.jpg");
  writeFile(garbageFile, garbage);
  EXPECT_EQ(code(LoadJPGFile(garbageFile.c_str(), &image, &info)), 3);
  EXPECT_EQ(text(LoadJPGHeader(garbageFile.c_str(), &info)), "[LoadJPGHeader] Bogus marker length");

  // A null pointer with a length and a valid pointer with length zero are refused with the same
  // text.
  EXPECT_EQ(text(LoadJPGArray(nullptr, 10, &image, &info)), "[LoadJPGArray] Can't read NULL JPEG data");
  EXPECT_EQ(text(LoadJPGArrayHeader(good.data(), 0, &info)), "[LoadJPGArrayHeader] Can't read NULL JPEG data");
  EXPECT_EQ(code(LoadJPGArrayHeader(good.data(), 0, &info)), 4);
}

// Covers two ways to end without pixels: a frame size refused before the sink is asked for memory,
// and a sink that turns the request down.
TEST(JpegCodec, SizesBeyondAnyBufferAreRefusedBeforeAllocating) {
  TempDir dir;
  std::vector<uint8_t> bytes = readFile(cjpegPattern(dir, "size.jpg", 16, 16, "-quality 80"));
  size_t at = sofSizeOffset(bytes);
  ASSERT_NE(at, 0u);
  std::vector<uint8_t> huge = bytes;
  // 60000 is 0xEA60, so the high bytes of both fields are EA and the low bytes 60. The frame then
  // claims 3.6 billion pixels.
  huge[at] = huge[at + 2] = 0xEA;  // 60000 x 60000
  huge[at + 1] = huge[at + 3] = 0x60;
  RecordingBuffer image;
  EXPECT_EQ(code(LoadJPGArray(huge.data(), huge.size(), &image, nullptr)), 4);
  EXPECT_EQ(image.allocations, 0);

  // Constructed with false, the sink fails its allocation, and the load of an otherwise sound file
  // ends with code 4.
  RecordingBuffer refusing(false);
  IMGINFO info{};
  QUtils::ErrorChain result = LoadJPGArray(bytes.data(), bytes.size(), &refusing, &info);
  EXPECT_EQ(code(result), 4);
  EXPECT_EQ(message(result), "cannot allocate memory");
  EXPECT_EQ(info.channels, 3);  // the record still describes the file
  EXPECT_EQ(info.bits, 24);
}

// The frame header of a big image over the scan data of a 16 x 16 one: the data cannot hold the
// frame (two bits per block and component in a sequential Huffman scan, one in a first DC
// scan), so nothing is allocated. Files end as a cut file does, memory blocks as a block that
// runs out.
TEST(JpegCodec, FrameLargerThanItsScanDataIsRefusedBeforeAllocating) {
  TempDir dir;
  const std::vector<uint8_t> baseline = readFile(cjpegPattern(dir, "b.jpg", 16, 16, "-quality 75 -baseline"));
  const std::vector<uint8_t> progressive = readFile(cjpegPattern(dir, "p.jpg", 16, 16, "-quality 75 -progressive"));
  // Iterating over pointers lets the label below be chosen by comparing addresses, without copying
  // the byte vectors.
  for (const auto* source : {&baseline, &progressive}) {
    // At side 1000 one component has 125 x 125 = 15625 blocks, which at two bits each need over
    // 3900 bytes. 23170 x 23170 is 536848900 pixels, above the 268435456 limit in the next test,
    // yet the premature end is expected, so the check of the data has to answer before the limit.
    for (int side : {23170, 11585, 8000, 1000}) {
      const std::string what = (source == &baseline ? "baseline " : "progressive ") + std::to_string(side);
      std::vector<uint8_t> bytes = withFrameSize(*source, side, side);
      std::string path = dir.file("crafted.jpg");
      writeFile(path, bytes);
      RecordingBuffer image;
      QUtils::ErrorChain result = LoadJPGFile(path.c_str(), &image, nullptr);
      EXPECT_EQ(code(result), 2) << what;
      EXPECT_EQ(message(result), "Premature end of JPEG file") << what;
      EXPECT_EQ(image.allocations, 0) << what;
      RecordingBuffer fromMemory;
      EXPECT_EQ(text(LoadJPGArray(bytes.data(), bytes.size(), &fromMemory, nullptr)), "[LoadJPGArray] Empty input file")
          << what;
      EXPECT_EQ(fromMemory.allocations, 0) << what;
      IMGINFO header{};
      // The header-only load does not weigh the frame against its scan data, so it accepts the
      // claimed size that the full loads refuse.
      EXPECT_EQ(code(LoadJPGHeader(path.c_str(), &header)), 0) << what;  // the header itself is sound
      EXPECT_EQ(header.width, side) << what;
    }
  }
}

// Processes whose scan data bound nothing, and progressions the library would read whole before
// it found them wrong: each a 16 x 16 file under its big frame header, refused before the
// library's coefficient buffers or the image are made.
TEST(JpegCodec, TinyFilesOfEveryProcessAreRefusedBeforeDecoding) {
  TempDir dir;
  const std::string threeScans = dir.file("three.txt");
  // A cjpeg scan script with one component per scan, which splits a colour image into three
  // separate scans instead of one interleaved scan.
  writeFile(threeScans, {'0', ';', '1', ';', '2', ';', '\n'});
  const std::string limitText = "pixels per load (QUTILS_MAX_IMAGE_PIXELS; 0: no limit)";
  // Selects how the first scan header is rewritten before loading. The two changed forms need a
  // file whose first scan holds one component, which is why their cases use -grayscale.
  enum Scan { kAsMade, kAcFirst, kRefinementFirst };
  struct Case {
    const char* what;
    std::string options;
    int side;
    Scan scan;
    const char* limit;  // QUTILS_MAX_IMAGE_PIXELS, null: unset
    int fileCode, arrayCode;
    std::string message;  // of the file load
  };
  const std::string bad = "Progressive JPEG does not start with its DC scan";
  // The sides are chosen around the limit of 268435456 = 16384 x 16384. 16385 x 16385 is 268468225
  // and just exceeds it, while 12000 and 16000 stay below, so those cases are refused for their
  // scans and not for their size. 8000 x 8000 passes the default and fails just because its case
  // sets 1000000.
  const Case cases[] = {
      {"progressive, an AC scan first", "-grayscale -progressive", 12000, kAcFirst, nullptr, 3, 3, bad},
      {"progressive, a DC refinement first", "-grayscale -progressive", 16000, kRefinementFirst, nullptr, 3, 3, bad},
      {"arithmetic sequential", "-arithmetic", 20000, kAsMade, nullptr, 4, 4,
       "Image of 20000 x 20000 pixels is larger than the limit of 268435456 " + limitText},
      {"arithmetic three-scan", "-arithmetic -scans " + threeScans, 23170, kAsMade, nullptr, 4, 4,
       "Image of 23170 x 23170 pixels is larger than the limit of 268435456 " + limitText},
      {"arithmetic progressive", "-arithmetic -progressive", 16385, kAsMade, nullptr, 4, 4,
       "Image of 16385 x 16385 pixels is larger than the limit of 268435456 " + limitText},
      {"arithmetic under a set limit", "-arithmetic", 8000, kAsMade, "1000000", 4, 4,
       "Image of 8000 x 8000 pixels is larger than the limit of 1000000 " + limitText},
      {"Huffman three-scan", "-scans " + threeScans, 12000, kAsMade, nullptr, 2, 3, "Premature end of JPEG file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop so that each case loads under its own limit, or with the variable
    // unset when the pointer is null.
    QUtilsTest::EnvGuard limit("QUTILS_MAX_IMAGE_PIXELS", c.limit);
    std::vector<uint8_t> bytes =
        withFrameSize(readFile(cjpegPattern(dir, "made" + std::to_string(n++) + ".jpg", 16, 16, c.options)), c.side,
                      c.side);
    // Ss = 1 and Se = 5 select AC coefficients, which may not come before the DC scan of a
    // progressive file.
    if (c.scan == kAcFirst) bytes = withFirstScan(bytes, 1, 5, 0x00);
    // Ss = Se = 0 selects the DC coefficient, and 0x10 means a previous bit position of 1 refined
    // to 0, although no earlier scan has sent the DC values.
    if (c.scan == kRefinementFirst) bytes = withFirstScan(bytes, 0, 0, 0x10);
    // Keeps the premise true: the file stays tiny however large a frame it claims.
    EXPECT_LT(bytes.size(), 1024u);
    const std::string path = dir.file("crafted.jpg");
    writeFile(path, bytes);
    RecordingBuffer image;
    QUtils::ErrorChain result = LoadJPGFile(path.c_str(), &image, nullptr);
    EXPECT_EQ(code(result), c.fileCode);
    EXPECT_EQ(message(result), c.message);
    EXPECT_EQ(image.allocations, 0);
    RecordingBuffer fromMemory;
    EXPECT_EQ(code(LoadJPGArray(bytes.data(), bytes.size(), &fromMemory, nullptr)), c.arrayCode);
    EXPECT_EQ(fromMemory.allocations, 0);
  }
}

// Saves with both savers and compares the result with cjpeg at the same quality, after decoding
// both with djpeg.
TEST(JpegCodec, SaversMatchTheReferenceEncoder) {
  TempDir dir;
  const int w = 50, h = 38;
  std::vector<uint8_t> rgb = testPattern(w, h, 11);
  std::vector<uint32_t> packed = packedPattern(w, h, 11, 0x7F);
  writePpm(dir.file("source.ppm"), w, h, rgb);

  // Compares decoded samples rather than file bytes, so differences in headers or coding tables do
  // not matter. It reads source.ppm at the time of the call, so that file must hold the picture
  // just saved.
  auto sameDecode = [&](const std::string& ours, int quality) {
    std::string reference = dir.file("reference.jpg");
    EXPECT_EQ(run("cjpeg -quality " + std::to_string(quality) + " -baseline -outfile " + reference + " " +
                  dir.file("source.ppm")),
              0);
    Pnm a = djpeg(dir, ours), b = djpeg(dir, reference);
    EXPECT_EQ(a.depth, 3);
    EXPECT_EQ(a.samples, b.samples) << "quality " << quality;
  };

  IMGINFO info{};
  info.width = w;
  info.height = h;
  QUtils::ImageWriterSettings::setJpegQuality(40);  // the packed saver ignores the setting
  std::string packedOut = dir.file("packed.jpg");
  ASSERT_EQ(code(SaveJPGFile(packedOut.c_str(), &info, packed.data())), 0);
  // Expects quality 85 although 40 was set above, which shows that this saver does not take its
  // quality from the setting.
  sameDecode(packedOut, 85);

  FPImage image;
  image.setSize(w, h);
  ASSERT_TRUE(image.allocate());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.setPixelRGB(x, y, packed[size_t(y) * w + x]);
  // The rows the saver reads, as the reference encoder's input.
  std::vector<uint8_t> fetched(size_t(w) * h * 3);
  QUtils::ImageRect all;
  all.set(0, 0, w, h);
  ASSERT_EQ(image.getChannelPixels(0, -1, all, 200, w * 3, fetched.data(), 0, 0, nullptr), 1);
  // Replaces the picture sameDecode hands to cjpeg. From here on the reference has to encode the
  // rows fetched from the FPImage and not the first pattern.
  writePpm(dir.file("source.ppm"), w, h, fetched);
  for (int quality : {60, 95}) {
    QUtils::ImageWriterSettings::setJpegQuality(quality);
    std::string out = dir.file("pb.jpg");
    ASSERT_EQ(code(SaveJPGFile_pb(out.c_str(), &image, 0, 1, 0)), 0);
    sameDecode(out, quality);
    IMGINFO loaded{};
    Gray8bit grey;
    ASSERT_EQ(code(LoadJPGFile(out.c_str(), &grey, &loaded)), 0);
    EXPECT_EQ(loaded.channels, 3);  // the alpha channel is not written
  }
  // The quality is static and outlives this test, so it is put back for the tests that run after
  // it.
  QUtils::ImageWriterSettings::reset();
}

// Separates the ways a save can fail: code 7 for a write that fails, a text with the system error
// number for a file that cannot be opened, and code 6 for an image the library refuses.
TEST(JpegCodec, WriteFailuresAreReported) {
  TempDir dir;
  IMGINFO info{};
  info.width = 8;
  info.height = 8;
  std::vector<uint32_t> pixels(64, 0xFF102030u);
  // /dev/full can be opened, but writes to it fail with "no space left", so the failure comes
  // after a successful open.
  EXPECT_EQ(code(SaveJPGFile("/dev/full", &info, pixels.data())), 7);
  FPImage image;
  ASSERT_TRUE(image.resize(300, 300));
  EXPECT_EQ(code(SaveJPGFile_pb("/dev/full", &image, 0, -1, 0)), 7);
  // The folder "none" does not exist inside the temporary one, so the open fails with error 2, no
  // such file or directory.
  EXPECT_EQ(text(SaveJPGFile(dir.file("none/x.jpg").c_str(), &info, pixels.data())),
            "[SaveJPGFile] Failed to open file: 2 (2)");
  EXPECT_EQ(text(SaveJPGFile_pb(dir.file("none/x.jpg").c_str(), &image, 0, -1, 0)),
            "[SaveJPGFile_pb] Failed to open file: 2 (2)");

  // A library refusal other than writing: an empty image.
  IMGINFO empty{};
  EXPECT_EQ(code(SaveJPGFile(dir.file("empty.jpg").c_str(), &empty, pixels.data())), 6);
}

// Cuts one file in several ways and checks that the load is an error while the rows delivered
// before the damage equal those of the intact file.
TEST(JpegCodec, FileCutBeforeItsLastScanLineIsAReadErrorWithTheRowsBeforeKept) {
  TempDir dir;
  const int w = 48, h = 64;
  std::vector<uint32_t> packed = packedPattern(w, h, 5);
  IMGINFO info{};
  info.width = w;
  info.height = h;
  std::string whole = dir.file("whole.jpg");
  ASSERT_EQ(code(SaveJPGFile(whole.c_str(), &info, packed.data())), 0);
  RecordingBuffer full;
  ASSERT_EQ(code(LoadJPGFile(whole.c_str(), &full, nullptr)), 0);

  std::vector<uint8_t> bytes = readFile(whole);
  // The offset of the first scan header. Zero means not found and also keeps the loop running, so
  // the first match is the one kept.
  size_t sos = 0;
  for (size_t i = 2; i + 1 < bytes.size() && !sos; ++i)
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xDA) sos = i;
  ASSERT_NE(sos, 0u);
  // Cut in the middle of the scan data.
  std::string cutName = dir.file("cut.jpg");
  // Keeps the headers and half of what follows the scan marker: with sos at 600 and 2600 bytes in
  // total, the first 1600 are written.
  writeFile(cutName, std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(sos + (bytes.size() - sos) / 2)));
  RecordingBuffer cut;
  QUtils::ErrorChain result = LoadJPGFile(cutName.c_str(), &cut, nullptr);
  EXPECT_EQ(code(result), 2);
  EXPECT_STREQ(functionName(result), "LoadJPGFile");
  EXPECT_EQ(message(result), "Premature end of JPEG file");
  // The sink counts one call per pixel, so a remainder would mean that a row was delivered in
  // part.
  ASSERT_EQ(cut.rgbCalls % w, 0);
  const int rows = cut.rgbCalls / w;
  // More than 8 rows shows that decoding got past the first row of blocks, and fewer than h that
  // the cut really cost some rows.
  EXPECT_GT(rows, 8);
  EXPECT_LT(rows, h);
  // libjpeg fills in missing data and goes on, so this also makes sure that no row made from such
  // filling reaches the sink as a good one.
  for (int i = 0; i < rows * w; ++i) ASSERT_EQ(cut.packed[size_t(i)], full.packed[size_t(i)]) << "pixel " << i;

  // Cut scan data followed by the end-of-image marker: the library meets the marker inside the
  // scan, which is the same cut.
  for (size_t keep : {sos + (bytes.size() - sos) * 9 / 10, sos + (bytes.size() - sos) / 2}) {
    std::vector<uint8_t> ended(bytes.begin(), bytes.begin() + long(keep));
    ended.insert(ended.end(), {0xFF, 0xD9});
    writeFile(cutName, ended);
    RecordingBuffer marked;
    result = LoadJPGFile(cutName.c_str(), &marked, nullptr);
    EXPECT_EQ(code(result), 2) << keep;
    EXPECT_EQ(message(result), "Corrupt JPEG data: premature end of data segment") << keep;
    ASSERT_EQ(marked.rgbCalls % w, 0);
    EXPECT_GT(marked.rgbCalls / w, 8);
    EXPECT_LT(marked.rgbCalls / w, h);
    for (int i = 0; i < marked.rgbCalls; ++i) ASSERT_EQ(marked.packed[size_t(i)], full.packed[size_t(i)]) << i;
    RecordingBuffer fromMemory;
    // With an end marker present the memory block does not run out, so memory and file loads agree
    // on code 2 here.
    EXPECT_EQ(code(LoadJPGArray(ended.data(), ended.size(), &fromMemory, nullptr)), 2) << keep;
  }

  // Bytes before a marker are corrupt data to the library, which only warns: a read error too.
  std::vector<uint8_t> padded(bytes.begin(), bytes.begin() + long(sos));
  padded.insert(padded.end(), {0x12, 0x34});
  padded.insert(padded.end(), bytes.begin() + long(sos), bytes.end());
  std::string paddedName = dir.file("padded.jpg");
  writeFile(paddedName, padded);
  RecordingBuffer loaded;
  result = LoadJPGFile(paddedName.c_str(), &loaded, nullptr);
  EXPECT_EQ(code(result), 2);
  EXPECT_EQ(message(result), "Corrupt JPEG data: 2 extraneous bytes before marker 0xda");
}

namespace {

// Where the entropy-coded data of the first scan start.
size_t firstScanData(const std::vector<uint8_t>& jpeg) {
  // The length field counts its own two bytes but not the marker, hence i + 2 + length. A scan
  // header with three components has length 12, so its data start 14 bytes after the marker.
  for (size_t i = 2; i + 4 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) return i + 2 + (size_t(jpeg[i + 2]) << 8 | jpeg[i + 3]);
  ADD_FAILURE() << "no scan";
  return 0;
}

// The label goes into failure messages, and the test also looks for the label "intact" to pick out
// the undamaged file.
struct Mutation {
  std::string what;
  std::vector<uint8_t> bytes;
};

// A JPEG damaged in its scan data: cut at several points (with and without its end marker), bytes
// flipped, runs of ones that no Huffman code has, markers out of place or wrong, bytes before
// the end marker.
std::vector<Mutation> damagedJpegs(const std::vector<uint8_t>& good) {
  using Bytes = std::vector<uint8_t>;
  // Relies on the file ending with its two-byte end marker, with nothing behind it.
  const size_t start = firstScanData(good), end = good.size() - 2;  // the end-of-image marker
  // Maps a fraction to an offset in the scan data: 0 is their first byte and 1.0 the end marker
  // itself.
  auto at = [&](double f) { return start + size_t(double(end - start) * f); };
  std::vector<Mutation> out;
  // At 1.0 the first form loses just the end marker, and the second, with the marker put back, is
  // the intact file again. Not each mutation is therefore damage, and the caller has to ask
  // libjpeg for the verdict.
  for (double f : {0.1, 0.5, 0.9, 1.0}) {
    Bytes cut(good.begin(), good.begin() + long(at(f)));
    out.push_back({"cut at " + std::to_string(f), cut});
    cut.insert(cut.end(), {0xFF, 0xD9});
    out.push_back({"cut at " + std::to_string(f) + " and ended", cut});
  }
  // 0xFF turns over the whole byte and 0x10 a single bit. The flip may also make or destroy an FF,
  // and with it a marker.
  for (double f : {0.2, 0.5, 0.8})
    for (uint8_t mask : {uint8_t(0xFF), uint8_t(0x10)}) {
      Bytes b = good;
      b[at(f)] ^= mask;
      out.push_back({"byte at " + std::to_string(f) + " ^ " + std::to_string(mask), b});
    }
  for (double f : {0.5, 0.97}) {
    Bytes b = good;
    // FF followed by 00 is how scan data write a plain FF byte, so the decoder reads a run of ones
    // and no marker. The run covers at most 40 bytes and stops before the end marker, which
    // matters at 0.97.
    for (size_t i = at(f); i + 1 < end && i < at(f) + 40; i += 2) b[i] = 0xFF, b[i + 1] = 0x00;
    out.push_back({"ones from " + std::to_string(f), b});
  }
  // A restart marker, a Huffman table marker and an application segment marker, none of which is
  // followed by what it announces.
  for (uint8_t marker : {uint8_t(0xD5), uint8_t(0xC4), uint8_t(0xE1)}) {
    Bytes b = good;
    b.insert(b.begin() + long(at(0.5)), {0xFF, marker});
    out.push_back({"marker " + std::to_string(marker) + " inside the scan", b});
  }
  // Changes the first restart marker found by three steps modulo 8: D0 becomes D3 and D6 becomes
  // D1. A base without restart markers adds no entry here.
  for (size_t i = start; i + 1 < end; ++i) {
    if (good[i] != 0xFF) continue;
    Bytes b = good;
    if (good[i + 1] >= 0xD0 && good[i + 1] <= 0xD7) {
      b[i + 1] = uint8_t(0xD0 + (good[i + 1] - 0xD0 + 3) % 8);
      out.push_back({"a wrong restart marker", b});
      break;
    }
  }
  Bytes extra = good;
  extra.insert(extra.end() - 2, {0x12, 0x34});
  out.push_back({"bytes before the end marker", extra});
  extra = good;
  // The bytes after the inserted end marker are the rest of the scan, so a decoder that stops at
  // the marker has too few data for the image.
  extra.insert(extra.begin() + long(at(0.5)), {0xFF, 0xD9, 0x12, 0x34});
  out.push_back({"an end marker inside the scan", extra});
  return out;
}

// The packed pixel the loader makes of sample set i of libjpeg's decode.
uint32_t packedOf(const strictread::JpegVerdict& v, size_t i) {
  const uint8_t* s = &v.samples[i * size_t(v.components)];
  // Multiplying by 0x010101 copies the grey value into the three channels: 0x80 gives 0x808080.
  if (v.components == 1) return 0xFF000000u + s[0] * 0x010101u;
  if (v.components == 3) return 0xFF000000u | uint32_t(s[0]) << 16 | uint32_t(s[1]) << 8 | s[2];
  // Four components are scaled as in the CMYK test: 200 with k = 128 gives 100. Being unsigned, k
  // also keeps the products and shifts below unsigned.
  const unsigned k = s[3];
  return 0xFF000000u | (s[0] * k / 255) << 16 | (s[1] * k / 255) << 8 | s[2] * k / 255;
}

// A load against libjpeg's own verdict on the same bytes from the same kind of source.
void expectLibjpegsVerdict(const strictread::JpegVerdict& v, const QUtils::ErrorChain& result,
                           const RecordingBuffer& image, const std::string& label) {
  // For damaged data any error code will do and the pixels are not compared. What counts is that
  // the load does not succeed.
  if (v.damaged) {
    EXPECT_NE(code(result), 0) << label << ": libjpeg said " << v.first;
    return;
  }
  // A failed ASSERT leaves this helper and not the test, so the caller goes on with its next file.
  ASSERT_EQ(code(result), 0) << label << ": " << text(result);
  ASSERT_EQ(image.packed.size(), size_t(v.width) * size_t(v.height)) << label;
  for (size_t i = 0; i < image.packed.size(); ++i) ASSERT_EQ(image.packed[i], packedOf(v, i)) << label << " pixel " << i;
}

}  // namespace

// JPEGs of each process and layout, damaged in their scan data: a load succeeds exactly when
// libjpeg, reading the same bytes from the same kind of source, warns of nothing, and then gives
// libjpeg's pixels.
TEST(JpegCodec, DamagedScansAnswerAsLibjpegsOwnWarnings) {
  TempDir dir;
  const uint8_t cmyk[4] = {200, 100, 50, 128};
  const std::pair<std::string, std::vector<uint8_t>> bases[] = {
      {"colour", readFile(cjpegPattern(dir, "colour.jpg", 48, 40, "-quality 90"))},
      {"grey", readFile(cjpegPattern(dir, "grey.jpg", 48, 40, "-grayscale"))},
      {"progressive", readFile(cjpegPattern(dir, "progressive.jpg", 48, 40, "-progressive"))},
      {"restart markers", readFile(cjpegPattern(dir, "restart.jpg", 48, 40, "-restart 1"))},
      {"arithmetic", readFile(cjpegPattern(dir, "arithmetic.jpg", 48, 40, "-arithmetic"))},
      {"CMYK", cmykJpeg(48, 40, cmyk)},
  };
  const std::string path = dir.file("damaged.jpg");
  for (const auto& [name, good] : bases) {
    std::vector<Mutation> files = damagedJpegs(good);
    // The intact file goes first and takes the same path as the others, which shows that a base is
    // sound before its mutations are judged.
    files.insert(files.begin(), {"intact", good});
    int damaged = 0;
    for (const Mutation& m : files) {
      const std::string label = name + ", " + m.what;
      writeFile(path, m.bytes);
      // File and memory get a verdict each, because running out of bytes is handled differently by
      // the two kinds of source.
      const strictread::JpegVerdict fromFile = strictread::readJpegFileStrictly(path);
      const strictread::JpegVerdict fromMemory = strictread::readJpegStrictly(m.bytes.data(), m.bytes.size());
      if (m.what == "intact") EXPECT_FALSE(fromFile.damaged || fromMemory.damaged) << label;
      damaged += fromFile.damaged;
      RecordingBuffer a, b;
      expectLibjpegsVerdict(fromFile, LoadJPGFile(path.c_str(), &a, nullptr), a, label + " (file)");
      expectLibjpegsVerdict(fromMemory, LoadJPGArray(m.bytes.data(), m.bytes.size(), &b, nullptr), b,
                            label + " (memory)");
    }
    // Guards the test itself: if libjpeg accepted most of the mutations, the comparison would say
    // little about damage.
    EXPECT_GT(damaged, int(files.size()) / 2) << name;
  }
}

// The corrupt-data warnings libjpeg gives and goes on after, each a read error with its text;
// the one warning that says nothing about the pixels is let through.
TEST(JpegCodec, CorruptDataWarningsAreReadErrorsWithTheirText) {
  TempDir dir;
  const std::vector<uint8_t> good = readFile(cjpegPattern(dir, "good.jpg", 48, 40, "-quality 90 -restart 1"));
  RecordingBuffer reference;
  ASSERT_EQ(code(LoadJPGArray(good.data(), good.size(), &reference, nullptr)), 0);
  // Four copies of one sound file, each changed in one place, so that each gives a single kind of
  // warning.
  std::vector<uint8_t> huffman = good, restart = good, extra = good, jfif = good;
  // Overwrites the 38 bytes before the end marker with FF 00 pairs. The last i is size - 4, which
  // leaves the marker untouched.
  for (size_t i = good.size() - 40; i + 2 < good.size(); i += 2) huffman[i] = 0xFF, huffman[i + 1] = 0x00;
  // Finds the first RST0 and renumbers it. The file was made with -restart 1, so it has such
  // markers.
  for (size_t i = firstScanData(good); i + 1 < good.size(); ++i)
    if (good[i] == 0xFF && good[i + 1] == 0xD0) {
      restart[i + 1] = 0xD3;
      break;
    }
  // Bytes before a marker of the headers (before the end marker, the entropy decoder takes them
  // for padding).
  extra.insert(extra.begin() + long(firstScanData(good)) - 14, {0x12, 0x34});
  // The JFIF segment follows the start of the image: two bytes of marker and two of length put its
  // name at offset 6, and five bytes of name put the major version at 11.
  ASSERT_EQ(jfif[6], 'J');
  jfif[11] = 2;  // JFIF version 2.01
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {
      {huffman, "Corrupt JPEG data: bad Huffman code"},
      {restart, "Corrupt JPEG data: found marker 0xd3 instead of RST0"},
      {extra, "Corrupt JPEG data: 2 extraneous bytes before marker 0xda"},
      {jfif, ""},
  };
  const std::string path = dir.file("corrupt.jpg");
  for (const auto& [bytes, warning] : cases) {
    SCOPED_TRACE(warning);
    writeFile(path, bytes);
    RecordingBuffer file, memory;
    const QUtils::ErrorChain fromFile = LoadJPGFile(path.c_str(), &file, nullptr);
    const QUtils::ErrorChain fromMemory = LoadJPGArray(bytes.data(), bytes.size(), &memory, nullptr);
    // An empty text marks the case that is let through: libjpeg warns once, and the load still
    // succeeds with the clean file's pixels.
    if (warning.empty()) {
      EXPECT_EQ(strictread::readJpegStrictly(bytes.data(), bytes.size()).warnings, 1);
      EXPECT_EQ(code(fromFile), 0);
      EXPECT_EQ(code(fromMemory), 0);
      EXPECT_EQ(file.packed, reference.packed);
      continue;
    }
    EXPECT_EQ(text(fromFile), "[LoadJPGFile] " + warning);
    EXPECT_EQ(text(fromMemory), "[LoadJPGArray] " + warning);
  }
}

namespace {

// Offsets of the markers from the one after the start of the image to the first scan's header.
std::vector<size_t> headerMarkers(const std::vector<uint8_t>& jpeg) {
  std::vector<size_t> at;
  // Steps from segment to segment by their lengths, so bytes inside a payload are not taken for
  // markers. A JFIF segment at 2 with length 16 leads to 20. For a sound file the last entry is
  // the scan header, and benignChanges relies on that.
  for (size_t i = 2; i + 4 <= jpeg.size() && jpeg[i] == 0xFF;) {
    at.push_back(i);
    if (jpeg[i + 1] == 0xDA) break;
    i += 2 + (size_t(jpeg[i + 2]) << 8 | jpeg[i + 3]);
  }
  return at;
}

// The length field counts itself as well as the payload: 12 bytes of payload are written as 00 0E.
// The payload can be at most 65533 bytes.
std::vector<uint8_t> segment(uint8_t marker, const std::string& payload) {
  std::vector<uint8_t> s = {0xFF, marker, uint8_t((payload.size() + 2) >> 8), uint8_t(payload.size() + 2)};
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

// Unlike a Mutation, each entry is expected to load. The flag records whether libjpeg warns, and
// the test checks it against libjpeg.
struct BenignChange {
  std::string what;
  std::vector<uint8_t> bytes;
  bool warns;  // libjpeg warns of it
};

// Changes that leave the pixels as they are: padding before the end marker and between
// segments, Se = 0 in sequential scans, JFIF revisions, Exif, MPF and ICC segments, an Adobe
// segment with a colour transform libjpeg does not know, bytes after the end marker.
std::vector<BenignChange> benignChanges(const std::vector<uint8_t>& good, int components) {
  using Bytes = std::vector<uint8_t>;
  std::vector<BenignChange> out;
  const std::vector<size_t> markers = headerMarkers(good);
  const size_t end = good.size() - 2;
  // Works on a fresh copy, so the changes do not add up and the offsets taken from the intact file
  // stay valid.
  auto inserted = [&](size_t at, const Bytes& extra) {
    Bytes b = good;
    b.insert(b.begin() + long(at), extra.begin(), extra.end());
    return b;
  };
  out.push_back({"32 zero bytes before the end marker", inserted(end, Bytes(32, 0x00)), true});
  // Extra FF bytes before a marker are allowed by the JPEG format, so libjpeg skips them without
  // the warning that zero bytes give.
  out.push_back({"16 fill bytes before the end marker", inserted(end, Bytes(16, 0xFF)), false});
  for (size_t k = 0; k < markers.size(); ++k)
    out.push_back({"4 zero bytes before segment " + std::to_string(k), inserted(markers[k], Bytes(4, 0x00)), true});
  bool sequential = false;
  // C0 and C1 are the sequential Huffman processes. In a progressive file Se selects coefficients,
  // and changing it would change the pixels.
  for (size_t at : markers) sequential |= good[at + 1] == 0xC0 || good[at + 1] == 0xC1;
  if (sequential) {
    Bytes b = good;
    const size_t sos = markers.back(), ns = b[sos + 4];
    // Behind the component count come two bytes per component, then Ss, then Se. With three
    // components Se is at sos + 12.
    b[sos + 5 + 2 * ns + 1] = 0;  // Se
    out.push_back({"Se = 0", b, true});
  }
  for (size_t at : markers) {
    if (good[at + 1] != 0xE0 || std::memcmp(&good[at + 4], "JFIF", 5) != 0) continue;
    // Major versions 2 and 0 make libjpeg warn, while a different minor version under major 1 does
    // not.
    for (auto [major, minor, warns] : {std::tuple{2, 1, true}, std::tuple{1, 0, false}, std::tuple{1, 2, false},
                                       std::tuple{0, 99, true}}) {
      Bytes b = good;
      // Marker, length and the five bytes of the name take nine bytes, so the version is at +9 and
      // +10.
      b[at + 9] = uint8_t(major), b[at + 10] = uint8_t(minor);
      out.push_back({"JFIF " + std::to_string(major) + "." + std::to_string(minor), b, warns});
    }
    if (components == 3) {
      // In place of the JFIF segment (which fixes YCbCr): transform 9 is taken for YCbCr.
      Bytes b = good;
      b.erase(b.begin() + long(at), b.begin() + long(at + 2 + (size_t(good[at + 2]) << 8 | good[at + 3])));
      // The payload contains zero bytes, so its length of 12 is given; built from the bare
      // literal, the string would end at the first zero. The same holds for the Exif, MPF and ICC
      // payloads below.
      const Bytes adobe = segment(0xEE, std::string("Adobe\x00\x64\0\0\0\0\x09", 12));
      b.insert(b.begin() + long(at), adobe.begin(), adobe.end());
      out.push_back({"unknown Adobe transform", b, true});
    }
  }
  // New segments go behind the first one, so that a JFIF segment stays directly after the start of
  // the image.
  const size_t afterFirst = markers.size() > 1 ? markers[1] : markers[0];
  const std::string exif("Exif\0\0MM\0\x2a\0\0\0\x08\0\0\0\0\0\0", 20);
  const std::string mpf("MPF\0MM\0\x2a\0\0\0\x08\0\0\0\0\0\0", 18);
  std::string icc("ICC_PROFILE\0\x01\x01", 14);
  icc += std::string(128, '\x11');
  out.push_back({"Exif segment", inserted(afterFirst, segment(0xE1, exif)), false});
  out.push_back({"MPF segment", inserted(afterFirst, segment(0xE2, mpf)), false});
  out.push_back({"ICC segment", inserted(afterFirst, segment(0xE2, icc)), false});
  Bytes trailing = good;
  for (int i = 0; i < 100; ++i) trailing.push_back(uint8_t(i * 37 + 11));
  out.push_back({"bytes after the end marker", trailing, false});
  Bytes twice = good;
  // The loader has to stop at the first end marker and return a single image, not treat the second
  // one as damage.
  twice.insert(twice.end(), good.begin(), good.end());
  out.push_back({"a second image after the end marker", twice, false});
  return out;
}

}  // namespace

// Valid files written by cjpeg and by the project's writer, changed in ways that leave their pixels
// alone: each loads from file and memory with the clean file's pixels, also where libjpeg warns.
TEST(JpegCodec, BenignChangesLoadWithTheCleanPixels) {
  TempDir dir;
  const int w = 48, h = 40;
  IMGINFO written{};
  written.width = w;
  written.height = h;
  const std::string own = dir.file("own.jpg");
  ASSERT_EQ(code(SaveJPGFile(own.c_str(), &written, packedPattern(w, h, 7).data())), 0);
  struct Base {
    const char* name;
    std::vector<uint8_t> bytes;
    int components;
  };
  const Base bases[] = {
      {"colour", readFile(cjpegPattern(dir, "colour.jpg", w, h, "-quality 90")), 3},
      {"grey", readFile(cjpegPattern(dir, "grey.jpg", w, h, "-grayscale")), 1},
      {"progressive", readFile(cjpegPattern(dir, "progressive.jpg", w, h, "-progressive")), 3},
      {"restart markers", readFile(cjpegPattern(dir, "restart.jpg", w, h, "-restart 1")), 3},
      {"the project's writer", readFile(own), 3},
  };
  const std::string path = dir.file("changed.jpg");
  for (const Base& base : bases) {
    // Two references are taken from the clean file: libjpeg's samples and the loader's own pixels.
    // The loop below ties them together, so a changed file can be compared with either.
    const strictread::JpegVerdict clean = strictread::readJpegStrictly(base.bytes.data(), base.bytes.size());
    ASSERT_FALSE(clean.damaged) << base.name << ": " << clean.first;
    RecordingBuffer reference;
    ASSERT_EQ(code(LoadJPGArray(base.bytes.data(), base.bytes.size(), &reference, nullptr)), 0) << base.name;
    for (size_t i = 0; i < reference.packed.size(); ++i)
      ASSERT_EQ(reference.packed[i], packedOf(clean, i)) << base.name << " pixel " << i;
    for (const BenignChange& c : benignChanges(base.bytes, base.components)) {
      const std::string label = std::string(base.name) + ", " + c.what;
      writeFile(path, c.bytes);
      const strictread::JpegVerdict fromFile = strictread::readJpegFileStrictly(path);
      // Checks the flag in the table against libjpeg, so that an entry cannot claim a warning that
      // is not given, or hide one.
      EXPECT_EQ(fromFile.warnings > 0, c.warns) << label;
      EXPECT_FALSE(fromFile.damaged) << label << ": " << fromFile.first;
      EXPECT_EQ(fromFile.samples, clean.samples) << label;
      RecordingBuffer a, b;
      QUtils::ErrorChain file, memory;
      // libjpeg prints its messages to the standard error stream unless told otherwise. An empty
      // capture shows that warnings which are let through are not printed either.
      EXPECT_EQ(capturedStderr([&] {
                  file = LoadJPGFile(path.c_str(), &a, nullptr);
                  memory = LoadJPGArray(c.bytes.data(), c.bytes.size(), &b, nullptr);
                }),
                "")
          << label;
      EXPECT_EQ(code(file), 0) << label << ": " << text(file);
      EXPECT_EQ(code(memory), 0) << label << ": " << text(memory);
      EXPECT_EQ(a.packed, reference.packed) << label;
      EXPECT_EQ(b.packed, reference.packed) << label;
    }
  }
}

// Bytes skipped before a marker that are not all padding stay damage: scan data the decoder does
// not reach after bytes flipped in the middle of the scan, and zeros mixed with other bytes.
TEST(JpegCodec, SkippedBytesThatAreNotPaddingAreRefused) {
  TempDir dir;
  const std::vector<uint8_t> good = readFile(cjpegPattern(dir, "flip.jpg", 64, 64, "-quality 90 -baseline"));
  const size_t start = firstScanData(good), end = good.size() - 2;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> cases;
  // Tries the middle fifth of the scan, from 2/5 to 3/5: for 1000 bytes of data, offsets 400 to
  // 599. It keeps up to three flips after which libjpeg finishes early and finds unread scan data
  // before the end marker.
  for (size_t at = start + (end - start) * 2 / 5; at < start + (end - start) * 3 / 5; ++at) {
    std::vector<uint8_t> b = good;
    b[at] ^= 0xA5;
    const strictread::JpegVerdict v = strictread::readJpegStrictly(b.data(), b.size());
    if (v.first.find("extraneous bytes before marker 0xd9") != std::string::npos) {
      cases.push_back({"flipped at " + std::to_string(at) + ": " + v.first, b});
      if (cases.size() == 3) break;
    }
  }
  // Which flips work depends on the encoded data, so the search must not come back empty without
  // notice.
  ASSERT_FALSE(cases.empty()) << "no flip that ends the decoder early";
  std::vector<uint8_t> mixed = good;
  std::vector<uint8_t> zeros(32, 0x00);
  // A single nonzero byte in the middle is the whole difference from the 32 zero bytes that
  // benignChanges expects to load.
  zeros[16] = 0x01;
  mixed.insert(mixed.end() - 2, zeros.begin(), zeros.end());
  cases.push_back({"zeros and a one before the end marker", mixed});
  mixed = good;
  // The last header marker is the scan header, so here the bytes are skipped before decoding
  // starts, and in the case above after it.
  mixed.insert(mixed.begin() + long(headerMarkers(good).back()), zeros.begin(), zeros.end());
  cases.push_back({"zeros and a one before the scan", mixed});
  const std::string path = dir.file("skipped.jpg");
  for (const auto& c : cases) {
    const std::string& what = c.first;
    const std::vector<uint8_t>& bytes = c.second;
    writeFile(path, bytes);
    const strictread::JpegVerdict v = strictread::readJpegFileStrictly(path);
    EXPECT_TRUE(v.damaged) << what;
    RecordingBuffer a, b;
    QUtils::ErrorChain file, memory;
    EXPECT_EQ(capturedStderr([&] {
                file = LoadJPGFile(path.c_str(), &a, nullptr);
                memory = LoadJPGArray(bytes.data(), bytes.size(), &b, nullptr);
              }),
              "")
        << what;
    // The file load has to carry libjpeg's first warning word for word, while the memory load is
    // checked by its code.
    EXPECT_EQ(text(file), "[LoadJPGFile] " + v.first) << what;
    EXPECT_EQ(code(memory), 2) << what;
  }
}
