// Every failing load and save of every codec says why: no non-zero status comes with an empty
// message, and no system error text claims "Success".
#include <gtest/gtest.h>

#include <cstring>

#include "imagetestsupport.h"
#include "qutils/image/bmp.h"
#include "qutils/image/dds.h"
#include "qutils/image/exrload.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/hdr.h"
#include "qutils/image/jpeg.h"
#include "qutils/image/loaders.h"
#include "qutils/image/pic.h"
#include "qutils/image/png.h"
#include "qutils/image/psd.h"
#include "qutils/image/savers.h"
#include "qutils/image/sgi.h"
#include "qutils/image/tga.h"
#include "qutils/image/tiff.h"
#include "qutils/imagestatus.h"

using namespace imagetest;

namespace {

using Loader = QUtils::ErrorChain (*)(const char*, ImgBuffer*, IMGINFO*);
using HeaderLoader = QUtils::ErrorChain (*)(const char*, IMGINFO*);

// Adapts the PSD loader to the Loader pointer type: its two extra arguments are passed as null, so
// PSD can stand in the same tables as the other codecs.
QUtils::ErrorChain loadPsd(const char* name, ImgBuffer* target, IMGINFO* info) {
  return LoadPSDFile(name, nullptr, nullptr, target, info);
}

// A failure must come with a message, and a system error text must name a failure.
void expectExplained(const QUtils::ErrorChain& result, const std::string& what) {
  // Success needs no text, so a call that happens to succeed passes this check; tests that demand
  // a failure must also check the code.
  if (code(result) == 0) return;
  EXPECT_NE(message(result), "") << what << " (code " << code(result) << ")";
  // glibc words error number 0 as "Success", so finding it means the text was built from an errno
  // that held no error.
  EXPECT_EQ(text(result).find("Success"), std::string::npos) << what << ": " << text(result);
}

// A refusal of the data names its cause once: not only the code's text, and not one text twice.
void expectCause(const QUtils::ErrorChain& result, const std::string& what) {
  const int c = code(result);
  // Codes 2, 3 and 5 are the ones examined here; a failed open (1) or a failed write (7), for
  // example, returns unchecked.
  if (c != 2 && c != 3 && c != 5) return;
  const std::string m = message(result);
  // The general text of the code alone does not say what was wrong with this input.
  EXPECT_NE(m, QUtils::getImageErrorText(c)) << what;
  const size_t half = m.size() / 2;
  // Equal halves mean one text was joined to itself: "abab" has half 2 and compares "ab" with
  // "ab". The test for half > 0 keeps an empty message from counting as a repeat.
  EXPECT_FALSE(m.size() % 2 == 0 && half > 0 && m.compare(0, half, m, half, half) == 0) << what << ": " << m;
}

// A linear congruential generator whose 32-bit arithmetic wraps, so one seed gives the same bytes
// on each run. The top byte is taken because the low bits of such a generator repeat after short
// periods.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  for (uint8_t& v : b) {
    seed = seed * 1664525u + 1013904223u;
    v = uint8_t(seed >> 24);
  }
  return b;
}

// Builds the 4-byte signature and the 124-byte DDS header, with no pixel data behind them. The
// numbers are little-endian and below 256, so setting the lowest byte of each field is enough.
// Callers append bytes or change the four-character code to make their broken variants.
std::vector<uint8_t> ddsHeader() {
  std::vector<uint8_t> b(128, 0);
  std::memcpy(b.data(), "DDS ", 4);
  b[4] = 124;
  b[12] = b[16] = 64;  // 64 x 64
  b[76] = 32;
  b[80] = 4;  // four-character code
  std::memcpy(&b[84], "DXT1", 4);
  return b;
}

// Builds the 26-byte PSD header and none of the sections that follow it. Its numbers are
// big-endian, so the last byte of each field is set: version 1, 3 channels, 64 x 64, 8 bits per
// channel, mode 3 (RGB).
std::vector<uint8_t> psdHeader() {
  std::vector<uint8_t> b(26, 0);
  std::memcpy(b.data(), "8BPS", 4);
  b[5] = 1, b[13] = 3, b[17] = 64, b[21] = 64, b[23] = 8, b[25] = 3;
  return b;
}

}  // namespace

// Feeds each codec random, empty and truncated input through its own loader, its header reader and
// the general entry points. It does not demand that a call fails, since a header reader may accept
// what a full loader refuses; it demands that a failure is explained.
TEST(ImageFailureTexts, EveryFailedLoadSaysWhy) {
  TempDir dir;
  // A valid file of each format the library writes, to cut its header from.
  const int w = 16, h = 16;
  std::vector<uint32_t> pixels = packedPattern(w, h, 3);
  IMGINFO info{};
  info.width = w;
  info.height = h;
  // The HDR saver takes three floats per pixel, unlike the byte savers below, which take packed
  // pixels.
  std::vector<float> rgb(size_t(w) * h * 3, 0.5f);
  // These are assertions that stop the test, because the loop below reads the saved files back to
  // cut their headers.
  ASSERT_EQ(code(SaveHDRFile(dir.file("valid.hdr").c_str(), &info, rgb.data())), 0);
  for (const char* ext : {"png", "tga", "jpg", "bmp", "exr", "sgi", "pic", "tif"})
    ASSERT_EQ(code(SaveByteImageFile(dir.file(std::string("valid.") + ext).c_str(), &info, pixels.data())), 0) << ext;
  // PSD and DDS come from the hand-made headers. The names must keep the "valid." prefix, from
  // which the loop builds its paths.
  writeFile(dir.file("valid.psd"), psdHeader());
  writeFile(dir.file("valid.dds"), ddsHeader());

  struct Codec {
    const char* ext;
    Loader load;
    HeaderLoader header;
    // False for EXR and TIFF, whose failures then go through expectExplained but not through
    // expectCause.
    bool namesCause;  // its refusals carry their cause
  };
  const Codec codecs[] = {
      {"png", LoadPNGFile, LoadPNGHeader, true},  {"tga", LoadTGAFile, LoadTGAHeader, true},
      {"jpg", LoadJPGFile, LoadJPGHeader, true},  {"bmp", LoadBMPFile, LoadBMPHeader, true},
      {"exr", LoadEXRFile, LoadEXRHeader, false}, {"hdr", LoadHDRFile, LoadHDRHeader, true},
      {"sgi", LoadSGIFile, LoadSGIHeader, true},  {"pic", LoadPICFile, LoadPICHeader, true},
      {"tif", LoadTIFFile, LoadTIFHeader, false}, {"psd", loadPsd, LoadPSDHeader, true},
      {"dds", LoadDDSFile, LoadDDSHeader, true},
  };
  for (const Codec& c : codecs) {
    std::vector<uint8_t> valid = readFile(dir.file(std::string("valid.") + c.ext));
    // The seed is the first letter of the extension, so png, pic and psd get the same random
    // bytes. The cut keeps at most 20 bytes, which is less than the 26 of a PSD header or the 128
    // of a DDS header; taking the minimum keeps the end iterator inside shorter files.
    const std::pair<const char*, std::vector<uint8_t>> contents[] = {
        {"random bytes", randomBytes(600, uint32_t(c.ext[0]))},
        {"zero length", {}},
        {"cut header", std::vector<uint8_t>(valid.begin(), valid.begin() + long(std::min<size_t>(valid.size(), 20)))},
    };
    for (const auto& [kind, bytes] : contents) {
      // The same bytes are stored twice: under the codec's extension, and as .dat, where the name
      // gives no hint of the format.
      const std::string named = dir.file(std::string("input.") + c.ext), unnamed = dir.file("input.dat");
      writeFile(named, bytes);
      writeFile(unnamed, bytes);
      const std::string what = std::string(c.ext) + ", " + kind;
      RecordingBuffer image;
      IMGINFO header{};
      expectExplained(c.load(named.c_str(), &image, nullptr), what + ", loader");
      expectExplained(c.header(named.c_str(), &header), what + ", header");
      if (c.namesCause) {
        expectCause(c.load(named.c_str(), &image, nullptr), what + ", loader");
        expectCause(c.header(named.c_str(), &header), what + ", header");
      }
      expectExplained(LoadImageFileSimple(named.c_str(), &image, nullptr), what + ", by extension");
      expectExplained(LoadImageHeader(named.c_str(), &header), what + ", header by extension");
      expectExplained(LoadImageFileSimple(unnamed.c_str(), &image, nullptr), what + ", by content");
    }
  }

  // The memory-block loaders.
  for (const auto& bytes : {randomBytes(600, 5), std::vector<uint8_t>(8, 0xFF)}) {
    RecordingBuffer image;
    IMGINFO header{};
    // The six calls run while this array is being filled, sharing one image and one header; the
    // checks start after the last call.
    const std::pair<const char*, QUtils::ErrorChain> results[] = {
        {"PNG block", LoadPNGArray(bytes.data(), bytes.size(), &image, nullptr)},
        {"JPEG block", LoadJPGArray(bytes.data(), bytes.size(), &image, nullptr)},
        {"BMP block", LoadBMPArray(bytes.data(), bytes.size(), &image, nullptr)},
        {"PNG block header", LoadPNGArrayHeader(bytes.data(), bytes.size(), &header)},
        {"JPEG block header", LoadJPGArrayHeader(bytes.data(), bytes.size(), &header)},
        {"BMP block header", LoadBMPArrayHeader(bytes.data(), bytes.size(), &header)},
    };
    for (const auto& [what, result] : results) {
      expectExplained(result, what);
      expectCause(result, what);
    }
  }
}

TEST(ImageFailureTexts, InputsThatGaveAnEmptyMessage) {
  TempDir dir;
  std::vector<uint8_t> targa(18 + 64, 0);
  targa[2] = 2;
  // At 24 bits this size needs 65535 x 65535 x 3 = 12,884,508,675 bytes, more than 32 bits can
  // count, while the file holds 64 bytes of data.
  targa[12] = targa[13] = targa[14] = targa[15] = 0xFF;  // 65535 x 65535
  targa[16] = 24;
  std::vector<uint8_t> dds = ddsHeader();
  // The size comes from 16 x 16 blocks of 4 x 4 pixels at 8 bytes each; the 100 zero bytes added
  // here cover 12 whole blocks.
  dds.resize(dds.size() + 100);  // a 64 x 64 DXT1 image needs 2048 bytes
  const char* notes = "This is a text file, not a JPEG.\n";
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int code;
  };
  const Case cases[] = {
      {"random.png", randomBytes(600, 7), 3},
      {"huge.tga", targa, 3},
      {"text.jpg", std::vector<uint8_t>(notes, notes + std::strlen(notes)), 3},
      {"cut.dds", dds, 3},
  };
  for (const Case& c : cases) {
    std::string path = dir.file(c.name);
    writeFile(path, c.bytes);
    FPImage image;
    // The general entry point is used, so the choice of codec is tested along with the codec's
    // refusal.
    QUtils::ErrorChain result = LoadImageFileSimple(path.c_str(), &image, nullptr);
    EXPECT_EQ(code(result), c.code) << c.name;
    EXPECT_NE(message(result), "") << c.name;
  }
}

TEST(ImageFailureTexts, EveryFailedSaveSaysWhy) {
  TempDir dir;
  IMGINFO info{};
  info.width = 64;
  info.height = 64;
  info.bits = 32;
  info.bytesPerPixel = 4;
  std::vector<uint32_t> pixels = packedPattern(64, 64, 9);
  for (const ImageWriterFormat& format : kImageWriterFormats) {
    // The extensions form a list separated by semicolons, and the first is used: "jpg;jpeg" would
    // give "jpg". Without a semicolon find returns npos, and substr takes the whole string.
    const std::string ext = std::string(format.extensions).substr(0, std::string(format.extensions).find(';'));
    // The folder "none" is not created, so the file cannot be opened for writing.
    const std::string missing = dir.file("none/out." + ext);
    if (format.saveByteImage) {
      // On Linux /dev/full can be opened, but writing to it fails with ENOSPC, which exercises the
      // write errors rather than the open errors.
      expectExplained(format.saveByteImage("/dev/full", &info, pixels.data()), ext + " to a full device");
      expectExplained(format.saveByteImage(missing.c_str(), &info, pixels.data()), ext + " into a missing folder");
      // expectExplained lets success through, so this separate check demands that the save really
      // fails.
      EXPECT_NE(code(format.saveByteImage("/dev/full", &info, pixels.data())), 0) << ext;
    }
    if (format.savePixelBuffer) {
      FakePixelSource source(64, 64, false);
      expectExplained(format.savePixelBuffer("/dev/full", &source, 0, -1, 0, 1.0f), ext + "_pb to a full device");
      expectExplained(format.savePixelBuffer(missing.c_str(), &source, 0, -1, 0, 1.0f), ext + "_pb, missing folder");
      // The source compares this with the first row of each requested rectangle, so the failure
      // depends on a request that starts at row 3, as when rows are fetched one by one. The target
      // path is writable, which leaves the fetch as the intended cause.
      source.failAtRow = 3;
      QUtils::ErrorChain fetch = format.savePixelBuffer(dir.file("fetch." + ext).c_str(), &source, 0, -1, 0, 1.0f);
      EXPECT_EQ(code(fetch), 7) << ext;
      expectExplained(fetch, ext + "_pb, failed row fetch");
    }
  }
}

TEST(ImageFailureTexts, WriteFailuresCarryTheSystemErrorText) {
  IMGINFO info{};
  info.width = 300;
  info.height = 300;
  std::vector<uint32_t> pixels = packedPattern(300, 300, 4);
  FPImage image;
  ASSERT_TRUE(image.resize(300, 300));
  // The expected message is the error number in brackets and its system text, on Linux "(28) No
  // space left on device". Building it from ENOSPC avoids fixing the wording of the C library.
  const std::string full = "(" + std::to_string(ENOSPC) + ") " + std::strerror(ENOSPC);
  struct Save {
    const char* what;
    QUtils::ErrorChain result;
  };
  // Both save paths of each format, from packed pixels and from a pixel buffer, must report the
  // same code and text.
  const Save saves[] = {
      {"PNG", SavePNGFile("/dev/full", &info, pixels.data())},
      {"PNG _pb", SavePNGFile_pb("/dev/full", &image, 0, -1, 0)},
      {"JPEG", SaveJPGFile("/dev/full", &info, pixels.data())},
      {"JPEG _pb", SaveJPGFile_pb("/dev/full", &image, 0, -1, 0)},
      {"TIFF", SaveTIFFile("/dev/full", &info, pixels.data())},
      {"TIFF _pb", SaveTIFFile_pb("/dev/full", &image, 0, -1, 0)},
      {"Targa", SaveTGAFile("/dev/full", &info, pixels.data())},
      {"Targa _pb", SaveTGAFile_pb("/dev/full", &image, 0, -1, 0)},
      {"BMP", SaveBMPFile("/dev/full", &info, pixels.data())},
      {"BMP _pb", SaveBMPFile_pb("/dev/full", &image, 0, -1, 0)},
      {"SGI", SaveSGIFile("/dev/full", &info, pixels.data())},
      {"SGI _pb", SaveSGIFile_pb("/dev/full", &image, 0, -1, 0)},
      {"PIC", SavePICFile("/dev/full", &info, pixels.data())},
      {"PIC _pb", SavePICFile_pb("/dev/full", &image, 0, -1, 0)},
  };
  for (const Save& s : saves) {
    EXPECT_EQ(code(s.result), 7) << s.what;
    EXPECT_EQ(message(s.result), full) << s.what;
  }
}

// Refusals for the layout or the data, each with its code as before and its cause.
TEST(ImageFailureTexts, RefusalsNameTheirCause) {
  TempDir dir;
  // 54 bytes are the 14-byte file header and the 40-byte info header. A row of two 24-bit pixels
  // takes 6 bytes and is padded to 8, so two rows need 16.
  std::vector<uint8_t> bmp(54 + 16, 0);
  bmp[0] = 'B', bmp[1] = 'M', bmp[10] = 54, bmp[14] = 40, bmp[18] = 2, bmp[22] = 2, bmp[26] = 1, bmp[28] = 24;
  std::vector<uint8_t> rle = bmp;
  rle[30] = 1;  // run-length compression
  std::vector<uint8_t> dx10 = ddsHeader();
  std::memcpy(&dx10[84], "DX10", 4);
  // Zero bytes follow the header, so the refusal has to come from the four-character code and not
  // from the file ending there.
  dx10.resize(dx10.size() + 64);
  std::vector<uint8_t> cutDds = ddsHeader();
  cutDds.resize(cutDds.size() + 100);
  std::vector<uint8_t> targa(18 + 8, 0);
  targa[2] = 7;  // no such image type
  // A 2 x 2 image at 24 bits needs 12 bytes and 8 are present; the expected message shows that the
  // type must be judged before the amount of data.
  targa[12] = targa[14] = 2;
  targa[16] = 24;
  std::vector<uint8_t> psd = psdHeader();
  psd[25] = 7;  // multichannel
  struct Case {
    const char* name;
    Loader load;
    std::vector<uint8_t> bytes;
    int code;
    const char* message;
  };
  // The cut BMP keeps 60 bytes: both headers and 6 of the 16 pixel bytes, so it must get past the
  // header checks. Files that end early give code 2 for BMP but 3 for DDS.
  const Case cases[] = {
      {"rle.bmp", LoadBMPFile, rle, 5, "Compressed BMP files are not supported"},
      {"cut.bmp", LoadBMPFile, std::vector<uint8_t>(bmp.begin(), bmp.begin() + 60), 2, "File ends in the BMP pixel data"},
      {"dx10.dds", LoadDDSFile, dx10, 5, "DDS files with a DX10 header are not supported"},
      {"cut.dds", LoadDDSFile, cutDds, 3, "File ends in the DDS pixel data"},
      {"type7.tga", LoadTGAFile, targa, 3, "Unknown Targa image type"},
      {"multichannel.psd", loadPsd, psd, 5, "PSD colour mode, depth or compression not supported for this read"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file(c.name);
    writeFile(path, c.bytes);
    FPImage image;
    QUtils::ErrorChain result = c.load(path.c_str(), &image, nullptr);
    EXPECT_EQ(code(result), c.code) << c.name;
    EXPECT_EQ(message(result), c.message) << c.name;
  }
}
