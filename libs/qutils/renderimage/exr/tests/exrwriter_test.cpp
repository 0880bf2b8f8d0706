// The OpenEXR render image writer: file layout, channel naming, pixels, tiles and failures, checked
// with OpenEXR's own reading and (when installed) its command-line tools.
#include <Imath/half.h>
#include <OpenEXR/ImfBoxAttribute.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFloatAttribute.h>
#include <OpenEXR/ImfIntAttribute.h>
#include <OpenEXR/ImfMatrixAttribute.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <OpenEXR/ImfVecAttribute.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfInputPart.h>
#include <OpenEXR/ImfMultiPartInputFile.h>
#include <OpenEXR/ImfThreading.h>
#include <OpenEXR/ImfTiledInputFile.h>
#include <gtest/gtest.h>

#include <locale.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/support/scratchfolder.h"
#include "exrtestsupport.h"
#include "qutils/chunkedbuffer.h"
#include "qutils/stringhashtable.h"
#include "renderimage/exr/ExrFile.h"

using ExrTest::Channel;
using ExrTest::ChannelList;
using ExrTest::firstMessage;
using ExrTest::makeRegion;
using QUtils::ErrorChain;

namespace {

// Gives each test its own scratch folder and runs OpenEXR with a pool of two threads. The pool is
// global to the process and stays alive between tests.
class ExrWriter : public ::testing::Test {
 protected:
  void SetUp() override { Imf::setGlobalThreadCount(2); }
  QUtilsTest::ScratchFolder dir;
};

// Writes a whole region through WTChannelInfo (region); any error fails the test.
void writeRegionFile(const std::string& path, int kind, int flags, QUtils::QLRegionData* region,
                     int compression = 0) {
  // The calls follow the order the writer is used in: create, header flags, resolution, channels,
  // pixels, close. A failed ASSERT leaves only this helper, so the calling test is marked as
  // failed but goes on with its next line.
  ExrFile file(kind);
  // Zero means that no compression is set, which leaves the writer's default in force.
  if (compression) file.setCompression(compression);
  ASSERT_FALSE(file.Create(path.c_str(), nullptr).isError());
  ASSERT_FALSE(file.WriteHeader(flags).isError());
  ASSERT_FALSE(file.WTResolution(region->width, region->height, 1.0f).isError());
  ASSERT_FALSE(file.WTChannelInfo(region).isError());
  ErrorChain e = file.WTRegion(region, -1, 0, 0);
  ASSERT_FALSE(e.isError()) << QUtils::errorToString(e).ptr();
  e = file.Close();
  ASSERT_FALSE(e.isError()) << QUtils::errorToString(e).ptr();
}

// "part/channel:TYPE" for every channel of every part.
std::vector<std::string> listChannels(const std::string& path) {
  Imf::MultiPartInputFile in(path.c_str());
  std::vector<std::string> out;
  for (int p = 0; p < in.parts(); ++p) {
    const Imf::Header& h = in.header(p);
    // A part whose name is present but empty gives "/R:HALF", while a part with no name attribute
    // gives "(none)/R:HALF". The expected lists rely on this difference between the scan-line and
    // the tiled files.
    std::string part = h.hasName() ? h.name() : "(none)";
    // OpenEXR keeps channels sorted by name, so the result has B before G before R whatever the
    // order in the region.
    for (auto it = h.channels().begin(); it != h.channels().end(); ++it) {
      const char* type = it.channel().type == Imf::HALF ? "HALF" : it.channel().type == Imf::FLOAT ? "FLOAT" : "UINT";
      out.push_back(part + "/" + it.name() + ":" + type);
    }
  }
  return out;
}

// Looks for the attribute by name alone, whatever its type, which suits checks that something is
// absent.
bool has(const Imf::Header& h, const char* name) { return h.find(name) != h.end(); }

// One channel of part 0 (or the named part) read as floats over the data window.
std::vector<float> readChannel(const std::string& path, const char* channel, int part = 0) {
  Imf::MultiPartInputFile file(path.c_str());
  Imf::InputPart in(file, part);
  Imath::Box2i dw = in.header().dataWindow();
  // The data window includes its maximum corner, hence the + 1: a window from 2 to 4 is 3 pixels
  // wide.
  int w = dw.max.x - dw.min.x + 1, h = dw.max.y - dw.min.y + 1;
  std::vector<float> values(size_t(w) * size_t(h), -1.0f);
  Imf::FrameBuffer frame;
  // Make takes the data window into account, so values[0] is the window's top left pixel even when
  // a crop moved it away from (0, 0). OpenEXR widens half to float here, which is exact. A channel
  // that the file lacks is filled with 0 instead of failing, so tests that expect zeros also have
  // to check the channel list.
  frame.insert(channel, Imf::Slice::Make(Imf::FLOAT, values.data(), dw));
  in.setFrameBuffer(frame);
  in.readPixels(dw.min.y, dw.max.y);
  return values;
}

TEST_F(ExrWriter, DenoiserOutputFile) {
  const int w = 7, h = 5;
  // The id 126 makes the writer use the bare names R, G and B; the name "RGB color" does not reach
  // the file.
  auto region = makeRegion(w, h, {{2, 126, "RGB color"}}, ExrTest::defaultValue);
  const std::string path = dir / "out.exr";
  writeRegionFile(path, 0, 16, region.get());

  Imf::MultiPartInputFile in(path.c_str());
  ASSERT_EQ(in.parts(), 1);
  const Imf::Header& hd = in.header(0);
  EXPECT_EQ(hd.name(), "");
  EXPECT_EQ(hd.type(), "scanlineimage");
  EXPECT_EQ(listChannels(path), (std::vector<std::string>{"/B:HALF", "/G:HALF", "/R:HALF"}));
  EXPECT_EQ(hd.compression(), Imf::ZIPS_COMPRESSION);
  EXPECT_EQ(hd.dataWindow(), Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(w - 1, h - 1)));
  EXPECT_EQ(hd.displayWindow(), hd.dataWindow());
  EXPECT_EQ(hd.lineOrder(), Imf::INCREASING_Y);
  EXPECT_EQ(hd.pixelAspectRatio(), 1.0f);
  // No camera was given to the writer, yet the camera attributes have to be there, filled with
  // zeros. The matrix is spelled out because a default M44f is the identity, not zero.
  const Imf::M44fAttribute* m = hd.findTypedAttribute<Imf::M44fAttribute>("cameraTransform");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->value(), Imath::M44f(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  ASSERT_NE(hd.findTypedAttribute<Imf::IntAttribute>("cameraProjection"), nullptr);
  EXPECT_EQ(hd.findTypedAttribute<Imf::IntAttribute>("cameraProjection")->value(), 0);
  for (const char* name : {"cameraAperture", "cameraFov", "cameraTargetDistance", "cameraNearRange", "cameraFarRange",
                           "cameraNearClip", "cameraFarClip", "cameraFocalLength", "cameraFNumber"}) {
    const Imf::FloatAttribute* f = hd.findTypedAttribute<Imf::FloatAttribute>(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->value(), 0.0f) << name;
  }
  for (auto it = hd.begin(); it != hd.end(); ++it) {
    // rfind with position 0 can match only at the start, so a result of 0 means that the name
    // begins with the prefix.
    EXPECT_NE(std::string(it.name()).rfind("quilonInfo/", 0), 0u) << it.name();
    EXPECT_STRNE(it.name(), "stampText");
  }
  // Version 2, no flags: a plain single-part scan-line file.
  std::string bytes = QUtilsTest::ScratchFolder::readFile(path);
  ASSERT_GE(bytes.size(), 8u);
  // Bytes 4 to 7 hold the version in the lowest byte and the feature flags above it. The length is
  // passed explicitly because the string contains zero bytes and would otherwise end after the
  // first character.
  EXPECT_EQ(bytes.substr(4, 4), std::string("\x02\0\0\0", 4));

  // The half values are those of Imath's conversion of the region's floats.
  for (int k = 0; k < 3; ++k) {
    // Component 0 of the region has to arrive in R, 1 in G and 2 in B. Since defaultValue differs
    // by 0.25 per component, a swapped order fails.
    std::vector<float> got = readChannel(path, k == 0 ? "R" : k == 1 ? "G" : "B");
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        ASSERT_EQ(got[size_t(y * w + x)], float(Imath::half(ExrTest::defaultValue(0, x, y, k)))) << x << "," << y;
  }

  std::string text;
  // The tools are optional: a machine without them skips these checks and still passes.
  if (ExrTest::haveTool("exrheader")) {
    ASSERT_TRUE(ExrTest::run("exrheader " + path, &text)) << text;
    EXPECT_NE(text.find("zip, individual scanlines"), std::string::npos) << text;
    EXPECT_NE(text.find("scanlineimage"), std::string::npos) << text;
  }
  if (ExrTest::haveTool("exrinfo")) {
    // Debian's exrinfo exits with an undefined status even on a good file: its text is the check.
    ExrTest::run("exrinfo -v " + path, &text);
    EXPECT_NE(text.find("cameraFNumber"), std::string::npos) << text;
  }
}

TEST_F(ExrWriter, PixelTypesAndChannelNames) {
  struct Case {
    int kind;
    int flags;
    std::vector<Channel> channels;
    std::vector<std::string> expected;
  };
  // Flag 17 gives FLOAT, while 16 gives HALF, and so does -5 although its lowest bit is set too.
  // The channel flag 0x40 asks for FLOAT on that channel alone, and type 4 is written as UINT. Ids
  // 126, 125 and 117 give the fixed names RGB, A and Z, but two channels with id 117 would collide
  // and keep their own names. Other channels with several components get a suffix per component.
  // In kind 2 a channel goes to a part of its own name, "light.key" splits at the dot, and a plain
  // single value goes to "other".
  const std::vector<Case> cases = {
      {0, 17, {{1, 1000, "depth"}}, {"/depth:FLOAT"}},
      {0, -5, {{1, 1000, "depth"}}, {"/depth:HALF"}},
      {0, 16, {{1, 1000, "depth", 0x40}, {1, 1000, "mask"}}, {"/depth:FLOAT", "/mask:HALF"}},
      {0, 16, {{4, 1000, "objectId"}}, {"/objectId:UINT"}},
      {0, 16, {{2, 1000, "diffuse"}}, {"/diffuse.B:HALF", "/diffuse.G:HALF", "/diffuse.R:HALF"}},
      {2, 16, {{2, 126, "RGB color"}, {2, 1000, "diffuse"}},
       {"/B:HALF", "/G:HALF", "/R:HALF", "diffuse/B:HALF", "diffuse/G:HALF", "diffuse/R:HALF"}},
      {2, 16, {{1, 1000, "zdepth"}}, {"other/zdepth:HALF"}},
      {2, 16, {{1, 1000, "light.key"}}, {"light/key:HALF"}},
      {0, 16, {{1, 117, "depth"}}, {"/Z:HALF"}},
      {0, 16, {{1, 117, "z1"}, {1, 117, "z2"}}, {"/z1:HALF", "/z2:HALF"}},
      {0, 16, {{2, 125, "Alpha"}}, {"/A:HALF"}},
      {0, 16, {{3, 1000, "uv"}}, {"/uv.X:HALF", "/uv.Y:HALF"}},
      {0, 16, {{5, 145, "N"}}, {"/N.X:HALF", "/N.Y:HALF", "/N.Z:HALF"}},
      {0, 16, {{6, 1000, "f4"}}, {"/f4.A:HALF", "/f4.B:HALF", "/f4.G:HALF", "/f4.R:HALF"}},
      // Listed-but-unsaved and bufferless channels stay out of a channel list given as such.
      {0, 16, {{1, 1000, "a", 0x200}, {1, 1000, "b", 0x2}, {1, 1000, "c"}}, {"/c:HALF"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    auto region = makeRegion(3, 2, c.channels, ExrTest::defaultValue);
    // The writer takes types, ids, names and flags from this list, and only the pixels from the
    // region. Both are built from the same channels so that their indices agree.
    ChannelList list(c.channels);
    const std::string path = dir / ("t" + std::to_string(i) + ".exr");
    ExrFile file(c.kind);
    ASSERT_FALSE(file.Create(path.c_str(), nullptr).isError());
    file.WriteHeader(c.flags);
    file.WTResolution(3, 2, 1.0f);
    ASSERT_FALSE(file.WTChannelInfo(list.list).isError());
    ErrorChain e = file.WTRegion(region.get(), -1, 0, 0);
    ASSERT_FALSE(e.isError()) << QUtils::errorToString(e).ptr();
    ASSERT_FALSE(file.Close().isError());
    EXPECT_EQ(listChannels(path), c.expected);
  }
}

TEST_F(ExrWriter, AlphaAverageUnsavedChannelsAndFloatValues) {
  // Alpha is the mean of its components; a 0x200 channel described by the region is listed but
  // gets no pixels; flag 17 keeps floats exact.
  auto value = [](int c, int x, int y, int k) {
    // The alpha components are 0.3, 0.6 and 0.9 on every pixel, so the mean is 0.6 and differs
    // from the first and the last component.
    if (c == 0) return 0.3f * float(k + 1);
    return 1.5f + float(x) + 10.0f * float(y) + float(c);
  };
  auto region = makeRegion(4, 3, {{2, 125, "Alpha"}, {1, 1000, "hidden", 0x200}, {1, 1000, "depth"}}, value);
  const std::string half = dir / "half.exr", full = dir / "full.exr";
  writeRegionFile(half, 0, 16, region.get());
  writeRegionFile(full, 0, 17, region.get());
  // The hidden channel has to appear here, because reading a missing channel would give the same
  // zeros as the check further down.
  EXPECT_EQ(listChannels(half), (std::vector<std::string>{"/A:HALF", "/depth:HALF", "/hidden:HALF"}));
  // Halves between 0.5 and 1 are 1/2048 apart; 0.6 is 1228.8 such steps and rounds to 1229 / 2048
  // = 0.60009766.
  for (float a : readChannel(half, "A")) EXPECT_EQ(a, 0.60009766f);
  // The comparison is exact, so the sum is formed in component order and multiplied by 0.33333334.
  // Dividing by 3 could differ in the last bit.
  for (float a : readChannel(full, "A")) EXPECT_EQ(a, (0.3f * 1 + 0.3f * 2 + 0.3f * 3) * 0.33333334f);
  for (float v : readChannel(half, "hidden")) EXPECT_EQ(v, 0.0f);
  std::vector<float> depth = readChannel(full, "depth");
  // These values are sums of halves and whole numbers, so float holds them exactly: x 1, y 2 gives
  // 1.5 + 1 + 20 + 2 = 24.5.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(depth[size_t(y * 4 + x)], value(2, x, y, 0));
}

TEST_F(ExrWriter, HalfConversionMatchesImath) {
  // Single float bit patterns at the edges of the half range, besides zeros, infinities and NaNs.
  // For example 0x33000000 is half of the smallest half subnormal and ties to zero, while
  // 0x33000001 rounds up. 0x477fe000 is 65504, the largest half, and 0x477ff000 is 65520, the
  // first value that rounds to infinity.
  std::vector<uint32_t> patterns = {0u,          0x80000000u, 0x7f800000u, 0xff800000u, 0x7fc00000u, 0x7f800001u,
                                    0xffffffffu, 0x33800000u, 0x33000000u, 0x33000001u, 0x387fc000u, 0x477fe000u,
                                    0x477ff000u, 0x47800000u, 0x00000001u, 0x807fffffu};
  // The odd step changes the low bits from one sample to the next and gives about a million
  // patterns over the whole 32-bit range. The counter has 64 bits because a 32-bit one would wrap
  // around and never reach the end.
  for (uint64_t p = 0; p < (uint64_t(1) << 32); p += 4093) patterns.push_back(uint32_t(p));
  // Both signs of every exponent that gives a half subnormal, normal or the edge to infinity, with
  // all the mantissa bits that decide the rounding under two different upper mantissas.
  for (uint32_t sign : {0u, 1u})
    for (uint32_t exponent = 0x65; exponent <= 0x8f; ++exponent)
      for (uint32_t high : {0u, 0x2aa000u})
        for (uint32_t low = 0; low < (1u << 14); ++low) patterns.push_back(sign << 31 | exponent << 23 | high | low);
  // Signalling NaNs (kept by Imath, quieted by the processor) between ordinary values.
  for (uint32_t m : {1u, 0x2000u, 0x3fe000u, 0x200001u})
    for (uint32_t k = 0; k < 9; ++k) patterns.push_back(k == 4 ? 0x7f800000u | m : 0x3f800000u + k);

  // Converts a fresh copy of the patterns in pieces and compares each slot with Imath. A failed
  // ASSERT returns from the lambda only, so the code after a check still runs.
  auto check = [&](const char* mode) {
    SCOPED_TRACE(mode);
    std::vector<uint32_t> slots = patterns;
    // Pieces of several lengths from every kind of offset.
    const size_t lengths[] = {1, 5, 8, 13, 16, 31, 1000};
    // The pieces start at 0, 1, 6, 14, 27, 43, 74, 1074 and so on, so a conversion that works on
    // blocks meets different alignments and leftover lengths. The minimum cuts the last piece at
    // the end of the data.
    for (size_t at = 0, k = 0; at < slots.size(); ++k) {
      const size_t n = std::min(lengths[k % 7], slots.size() - at);
      convertFloatsToHalfInPlace(slots.data() + at, n);
      at += n;
    }
    for (size_t i = 0; i < patterns.size(); ++i) {
      float f;
      std::memcpy(&f, &patterns[i], 4);
      uint16_t got;
      // The results are not packed together: each half lies in the first two bytes of its own
      // four-byte slot.
      std::memcpy(&got, &slots[i], 2);
      // Bits are compared instead of values, since a NaN never equals itself and -0 equals 0.
      ASSERT_EQ(got, Imath::half(f).bits()) << std::hex << patterns[i];
      uint16_t rest;
      std::memcpy(&rest, reinterpret_cast<const unsigned char*>(&slots[i]) + 2, 2);
      uint16_t was;
      std::memcpy(&was, reinterpret_cast<const unsigned char*>(&patterns[i]) + 2, 2);
      // The upper two bytes of each slot must still hold the original float's bytes, so the
      // conversion may write two bytes per slot and no more.
      ASSERT_EQ(rest, was) << std::hex << patterns[i];
    }
  };
  check("default");
#if defined(__x86_64__)
  // The denoiser runs with flush-to-zero and denormals-are-zero.
  const unsigned csr = _mm_getcsr();
  // Bit 0x8000 flushes subnormal results to zero and 0x40 treats subnormal inputs as zero. Many
  // small halves come from such borderline values, and the result must not depend on the mode.
  _mm_setcsr(csr | 0x8040u);
  check("flush to zero");
  // The register belongs to the thread, so later tests on it would otherwise run with the changed
  // mode.
  _mm_setcsr(csr);
#endif
}

TEST_F(ExrWriter, LargeImageInBandsForEachCompression) {
  const int w = 11000, h = 700;
  // Multiples of 0.25 up to 249.75 are exact in float, so pixels can be compared for equality: x
  // 3, y 2 gives 47 * 0.25 = 11.75.
  auto value = [](int, int x, int y, int) { return float((x * 7 + y * 13) % 1000) * 0.25f; };
  auto region = makeRegion(w, h, {{1, 1000, "depth"}}, value);
  for (int compression : {3, 4, 5, 10}) {
    SCOPED_TRACE(compression);
    const std::string path = dir / ("big" + std::to_string(compression) + ".exr");
    writeRegionFile(path, 0, 17, region.get(), compression);
    Imf::InputFile in(path.c_str());
    // The writer's compression numbers lie one above OpenEXR's, which leaves 0 free for "not set":
    // 3 is ZIPS, whose own number is 2.
    EXPECT_EQ(in.header().compression(), Imf::Compression(compression - 1));
    std::vector<float> got = readChannel(path, "depth");
    // Mismatches are counted and checked once, as one assertion for each of 7.7 million pixels
    // would be slow and could flood the log.
    size_t bad = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) bad += got[size_t(y) * w + x] != value(0, x, y, 0);
    EXPECT_EQ(bad, 0u);
  }
}

// FNV-1a of a file's bytes.
uint64_t fileHash(const std::string& path) {
  uint64_t h = 0xcbf29ce484222325ull;
  // The unsigned char matters: a signed one would extend bytes above 127 and change the upper bits
  // of the hash.
  for (unsigned char c : QUtilsTest::ScratchFolder::readFile(path)) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// Smooth values with a few specials between them: beyond the half range, half subnormals, NaN,
// infinities and negative zero.
float mixedValue(int c, int x, int y, int k) {
  // 65510 and -65519 lie beyond the largest half, 65504, but still round to it, while 70000
  // becomes infinity. 3e-6 and -1e-7 end up as half subnormals.
  static const float specials[] = {70000.0f, 65510.0f, -65519.0f, 3e-6f, -1e-7f, std::nanf(""), INFINITY, -0.0f};
  int i = x * 31 + y * 17 + c * 5 + k;
  // Every 97th index takes a special and i / 97 walks through the eight: i 0 gives 70000, i 97
  // gives 65510, and i 776 starts again.
  if (i % 97 == 0) return specials[(i / 97) % 8];
  return float(c + 1) * 0.37f + float(x) * 0.013f - float(y) * 0.029f + float(k) * 0.5f;
}

// The written files stay byte for byte what they are: every channel type, both pixel types,
// single and multi-part, a crop window, and images of several bands with the band's rows
// aligned to the compression's chunks. The hashes hold for this build's OpenEXR and zlib.
TEST_F(ExrWriter, WrittenBytesStayTheSame) {
  // The order matters: the crop case below identifies alpha by its index 1.
  const std::vector<Channel> all = {
      {2, 126, "RGB color"}, {2, 125, "Alpha"},   {1, 117, "Z"},        {1, 1000, "depth", 0x40},
      {4, 1000, "objectId"}, {5, 145, "N"},       {6, 1000, "f4"},      {3, 1000, "uv"},
      {2, 1000, "diffuse"},  {1, 1000, "light.key"}, {1, 1000, "hidden", 0x200}};
  struct Case {
    int w, h;
    std::vector<Channel> channels;
    int kind, flags, compression, crop;
    uint64_t hash;
  };
  // The first five cases write the same small image and vary kind, pixel type, compression and
  // crop; the fifth differs from the first by the crop alone. The last two are large enough for
  // several bands. A deliberate change to the written bytes, or another OpenEXR or zlib, needs new
  // hashes here.
  const std::vector<Case> cases = {
      {61, 37, all, 0, 16, 0, 0, 0xd9b2f509d6475aabull},
      {61, 37, all, 0, 17, 0, 0, 0x57c14c0b8ff804d3ull},
      {61, 37, all, 2, 16, 0, 0, 0x87748de28c4b2ec0ull},
      {61, 37, all, 2, 17, 5, 0, 0x7ba82ac84e00fad2ull},
      {61, 37, all, 0, 16, 0, 1, 0x4f799d122cf3fe84ull},
      {4099, 740, {{1, 1000, "depth"}, {3, 1000, "uv"}}, 0, 16, 0, 0, 0x430532cefb5e0461ull},
      {4099, 740, {{1, 1000, "depth"}, {3, 1000, "uv"}}, 2, 17, 5, 0, 0x99c9bde2cc1938aaull},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    auto value = [&](int ch, int x, int y, int k) {
      // A crop case sees alpha only inside (5, 3)-(40, 30).
      if (c.crop && ch == 1) return x >= 5 && x < 40 && y >= 3 && y < 30 ? 0.5f : 0.0f;
      // makeRegion multiplies by 100 and casts to int32, so object ids must stay small and finite:
      // at most 999 * 100 = 99900. The NaN and infinities of mixedValue have no defined integer
      // value.
      if (c.channels[size_t(ch)].type == 4) return float((x * 7 + y * 3 + k) % 1000);  // integers
      return mixedValue(ch, x, y, k);
    };
    auto region = makeRegion(c.w, c.h, c.channels, value);
    const std::string path = dir / ("bytes" + std::to_string(i) + ".exr");
    ExrFile file(c.kind);
    if (c.compression) file.setCompression(c.compression);
    file.setCropToAlpha(c.crop);
    ASSERT_FALSE(file.Create(path.c_str(), nullptr).isError());
    ASSERT_FALSE(file.WriteHeader(c.flags).isError());
    ASSERT_FALSE(file.WTResolution(c.w, c.h, 1.0f).isError());
    ASSERT_FALSE(file.WTChannelInfo(region.get()).isError());
    ErrorChain e = file.WTRegion(region.get(), -1, 0, 0);
    ASSERT_FALSE(e.isError()) << QUtils::errorToString(e).ptr();
    ASSERT_FALSE(file.Close().isError());
    // On a mismatch the message shows the new hash in the form used by the table.
    EXPECT_EQ(fileHash(path), c.hash) << std::hex << "0x" << fileHash(path);
  }
}

TEST_F(ExrWriter, CropToAlpha) {
  // Alpha is set on the three pixels x 2 to 4 of row 1 and zero elsewhere, and the color channel
  // is zero everywhere, so only alpha can determine the window.
  auto alphaAt = [](int c, int x, int y, int) { return c == 0 && x >= 2 && x <= 4 && y == 1 ? 1.0f : 0.0f; };
  auto none = [](int, int, int, int) { return 0.0f; };
  struct Case {
    ExrTest::Value value;
    Imath::Box2i window;
  };
  // Window corners are inclusive, so the three pixels give (2, 1)-(4, 1). An image with no alpha
  // at all keeps its full window of 6 x 4 instead of an empty one.
  const Case cases[] = {{alphaAt, Imath::Box2i(Imath::V2i(2, 1), Imath::V2i(4, 1))},
                        {none, Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(5, 3))}};
  for (const Case& c : cases) {
    auto region = makeRegion(6, 4, {{2, 125, "Alpha"}, {2, 126, "RGB color"}}, c.value);
    // Both cases write to the same path, so the second one also replaces an existing file.
    const std::string path = dir / "crop.exr";
    ExrFile file(0);
    file.setCropToAlpha(1);
    file.Create(path.c_str(), nullptr);
    file.WTResolution(6, 4, 1.0f);
    file.WTChannelInfo(region.get());
    ASSERT_FALSE(file.WTRegion(region.get(), -1, 0, 0).isError());
    ASSERT_FALSE(file.Close().isError());
    Imf::InputFile in(path.c_str());
    EXPECT_EQ(in.header().dataWindow(), c.window);
    // Cropping shrinks the data window only; the display window still tells the full image size.
    EXPECT_EQ(in.header().displayWindow(), Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(5, 3)));
  }
}

TEST_F(ExrWriter, TiledRegions) {
  // With 64-pixel tiles the width of 150 gives columns of 64, 64 and 22 pixels, and the height
  // gives a single row of tiles.
  const int w = 150, h = 64;
  const std::string path = dir / "tiled.exr";
  std::vector<Channel> channels = {{2, 126, "RGB color"}, {1, 1000, "depth"}};
  ExrFile file(1);
  file.Create(path.c_str(), nullptr);
  file.WriteHeader(17);
  file.WTResolution(w, h, 1.0f);
  file.WTTileInfo(64, 64, 0);
  // This region only describes the channels. Its pixels follow another formula than the tiles, so
  // they would be noticed if they reached the file.
  auto full = makeRegion(w, h, channels, ExrTest::defaultValue);
  ASSERT_FALSE(file.WTChannelInfo(full.get()).isError());

  // Coordinates count from the tile's own corner: channel 1 at x 5, y 2 gives 1000 + 400 + 5 =
  // 1405 in each tile.
  auto tileValue = [](int c, int x, int y, int k) { return float(c * 1000 + y * 200 + x) + 0.25f * float(k); };
  // The middle tile goes first, then the last one and then the first, so the writer has to accept
  // tiles in any column order.
  auto tile1 = makeRegion(64, 64, channels, tileValue, 64, 0);
  ErrorChain e = file.WTRegion(tile1.get(), -1, 0, 0);
  ASSERT_FALSE(e.isError()) << QUtils::errorToString(e).ptr();

  // A region at x 60 does not start on a tile border and is refused. The tiles after it still have
  // to succeed, so a refused region must not spoil the file.
  auto shifted = makeRegion(64, 64, channels, tileValue, 60, 0);
  e = file.WTRegion(shifted.get(), -1, 0, 0);
  EXPECT_EQ(e.getErrorCode(), -1);
  // The region's rectangle excludes its maximum corner: 60 + 64 = 124.
  EXPECT_EQ(firstMessage(e), "Region data ((60, 0)-(124, 64)) and tile size ((0, 0)-(64, 64)) do not match");

  // The last column is 22 pixels wide; a region with more channels than the list keeps its
  // extra channel out of the file.
  channels.push_back({1, 1000, "extra"});
  auto last = makeRegion(22, 64, channels, tileValue, 128, 0);
  e = file.WTRegion(last.get(), -1, 0, 0);
  ASSERT_FALSE(e.isError()) << QUtils::errorToString(e).ptr();
  auto tile0 = makeRegion(64, 64, channels, tileValue, 0, 0);
  ASSERT_FALSE(file.WTRegion(tile0.get(), -1, 0, 0).isError());
  ASSERT_FALSE(file.Close().isError());

  Imf::TiledInputFile in(path.c_str());
  EXPECT_EQ(in.tileXSize(), 64u);
  EXPECT_EQ(listChannels(path), (std::vector<std::string>{"(none)/B:FLOAT", "(none)/G:FLOAT", "(none)/R:FLOAT",
                                                         "(none)/depth:FLOAT"}));
  std::vector<float> depth(size_t(w) * h), green(size_t(w) * h);
  Imf::FrameBuffer frame;
  // The data window starts at (0, 0), so the array's start can be the slice's base, with 4 bytes
  // between pixels and w * 4 between rows.
  frame.insert("depth", Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(depth.data()), 4, size_t(w) * 4));
  frame.insert("G", Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(green.data()), 4, size_t(w) * 4));
  in.setFrameBuffer(frame);
  in.readTiles(0, in.numXTiles() - 1, 0, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The tile-local column undoes the tile's offset: x 130 lies in the third tile at column 2.
      // Rows need no such step with one row of tiles.
      int lx = x % 64;
      ASSERT_EQ(depth[size_t(y * w + x)], tileValue(1, lx, y, 0)) << x << "," << y;
      ASSERT_EQ(green[size_t(y * w + x)], tileValue(0, lx, y, 1)) << x << "," << y;
    }
}

TEST_F(ExrWriter, TiledVariableBucketSizeIsRefused) {
  const std::string path = dir / "v.exr";
  ExrFile file(1);
  file.Create(path.c_str(), nullptr);
  file.WTResolution(64, 64, 1.0f);
  // The last argument, 1, asks for variable bucket sizes; the other tiled tests pass 0. The
  // refusal is checked at the first region, where the file would be created.
  file.WTTileInfo(64, 64, 1);
  auto region = makeRegion(64, 64, {{1, 1000, "depth"}}, ExrTest::defaultValue);
  file.WTChannelInfo(region.get());
  ErrorChain e = file.WTRegion(region.get(), -1, 0, 0);
  EXPECT_EQ(firstMessage(e), "Error creating OpenExr file");
  // The outer record says what failed and the next one why. This has to be an ASSERT, since the
  // following line reads through the pointer.
  ASSERT_NE(e.getRecord()->next, nullptr);
  EXPECT_STREQ(e.getRecord()->next->message, "Tiled OpenExr does not support variable bucket size");
  file.Close();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ExrWriter, FailuresLeaveNoFile) {
  auto region = makeRegion(4, 4, {{2, 126, "RGB color"}}, ExrTest::defaultValue);
  {
    // A region of another size than the resolution.
    const std::string path = dir / "size.exr";
    ExrFile file(0);
    file.Create(path.c_str(), nullptr);
    file.WTResolution(5, 4, 1.0f);
    file.WTChannelInfo(region.get());
    ErrorChain e = file.WTRegion(region.get(), -1, 0, 0);
    EXPECT_EQ(e.getErrorCode(), -1);
    EXPECT_EQ(firstMessage(e), "Region size 4x4 does not match resolution 5x4");
    EXPECT_STREQ(e.getRecord()->functionName, "ExrFileData::writeRegion");
    // The failed region was already reported, so Close itself returns no error and leaves nothing
    // on disk.
    EXPECT_FALSE(file.Close().isError());
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  {
    // A folder that does not exist: the first and every later region fail with the cause.
    const std::string path = dir / "none/out.exr";
    ExrFile file(0);
    file.Create(path.c_str(), nullptr);
    file.WTResolution(4, 4, 1.0f);
    file.WTChannelInfo(region.get());
    ErrorChain first = file.WTRegion(region.get(), -1, 0, 0);
    ErrorChain second = file.WTRegion(region.get(), -1, 0, 0);
    // The number and text in brackets are the system's errno and its message, here for the missing
    // folder.
    EXPECT_EQ(firstMessage(first), "Error creating OpenExr file: Failed to create EXR file (2: No such file or directory)");
    EXPECT_EQ(firstMessage(second), firstMessage(first));
    EXPECT_FALSE(file.Close().isError());
  }
  {
    // Closed without a region: nothing on disk.
    const std::string path = dir / "empty.exr";
    ExrFile file(0);
    file.Create(path.c_str(), nullptr);
    file.WTResolution(4, 4, 1.0f);
    file.WTChannelInfo(region.get());
    EXPECT_FALSE(file.Close().isError());
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  {
    ExrFile file(0);
    // The cast selects the overload that takes a region instead of a channel list.
    EXPECT_EQ(firstMessage(file.WTChannelInfo(static_cast<QUtils::QLRegionData*>(nullptr))),
              "No region data specified");
    EXPECT_EQ(file.WTChannelInfo(region.get()).getErrorCode(), -2);  // no resolution yet
  }
}

// A file size limit makes the final flush fail: Close reports it and the file is not put in
// place. The limit is the process's for the test's duration only (OpenEXR's pool threads make a
// child process unusable).
TEST_F(ExrWriter, FailedCloseIsReported) {
  const std::string path = dir / "limit.exr";
  // Pseudo-random values hardly compress, so the 64 KiB of pixels stay well above the 20000-byte
  // limit. A smooth image could shrink below it, and Close would then succeed.
  uint32_t seed = 1;
  auto noise = [&seed](int, int, int, int) {
    seed = seed * 1664525u + 1013904223u;
    // The shift leaves 24 bits, which a float holds exactly.
    return float(seed >> 8);
  };
  auto region = makeRegion(128, 128, {{1, 1000, "depth"}}, noise);  // 64 KiB of floats
  ExrFile file(0);
  file.Create(path.c_str(), nullptr);
  file.WriteHeader(17);
  file.WTResolution(128, 128, 1.0f);
  file.WTChannelInfo(region.get());
  ASSERT_FALSE(file.WTRegion(region.get(), -1, 0, 0).isError());  // still in the stream's buffer
  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. When it is ignored,
  // the write fails with an error that the writer can report.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. The hard limit stays as it was, because an unprivileged
  // process could not raise it again.
  struct rlimit limit = {20000, saved.rlim_max};
  setrlimit(RLIMIT_FSIZE, &limit);
  ErrorChain e = file.Close();
  // Limit and handler are restored before the checks, so the limit cannot affect what the test
  // framework writes afterwards.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(e.getErrorCode(), -1);
  EXPECT_EQ(firstMessage(e).rfind("Error closing OpenExr file: ", 0), 0u) << firstMessage(e);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ExrWriter, HeaderAttributes) {
  auto region = makeRegion(4, 4, {{2, 126, "RGB color"}}, ExrTest::defaultValue);
  CameraInfo camera{};
  // The transform is stored row by row with four values each, so element 6 is row 1, column 2,
  // which is read back below as value()[1][2].
  camera.cameraTransform[6] = 2.5f;
  camera.cameraProjection = 3;
  camera.cameraFov = 45.0f;
  camera.cameraFNumber = 2.8f;
  {
    // Tiled: the header exists only once the channel list is given.
    const std::string path = dir / "tiled.exr";
    ExrFile file(1);
    file.Create(path.c_str(), nullptr);
    file.WTResolution(4, 4, 1.0f);
    file.WTTileInfo(4, 4, 0);
    // In the tiled kind the camera is refused with -3 before WTChannelInfo, and the same call
    // succeeds after it.
    ErrorChain e = file.WTCameraInfo(camera);
    EXPECT_EQ(e.getErrorCode(), -3);
    EXPECT_EQ(firstMessage(e), "Header not created yet");
    ASSERT_FALSE(file.WTChannelInfo(region.get()).isError());
    ASSERT_FALSE(file.WTCameraInfo(camera).isError());
    ASSERT_FALSE(file.WTStampText("stamp here").isError());
    ASSERT_FALSE(file.WTRegion(region.get(), -1, 0, 0).isError());
    ASSERT_FALSE(file.Close().isError());
    Imf::InputFile in(path.c_str());
    const Imf::M44fAttribute* m = in.header().findTypedAttribute<Imf::M44fAttribute>("cameraTransform");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->value()[1][2], 2.5f);
    EXPECT_EQ(in.header().findTypedAttribute<Imf::IntAttribute>("cameraProjection")->value(), 3);
    EXPECT_EQ(in.header().findTypedAttribute<Imf::FloatAttribute>("cameraFNumber")->value(), 2.8f);
    EXPECT_EQ(in.header().findTypedAttribute<Imf::StringAttribute>("stampText")->value(), "stamp here");
  }
  {
    // Scan-line: stored copies reach the file at the first region; later ones do not.
    const std::string path = dir / "scan.exr";
    QUtils::StringHashTable info;
    info.set("revision", QUtils::CharString("r123"));
    ExrFile file(2);
    file.Create(path.c_str(), nullptr);
    file.WTResolution(4, 4, 1.0f);
    ASSERT_FALSE(file.WTCameraInfo(camera).isError());
    ASSERT_FALSE(file.WTQuilonInfo(info).isError());
    EXPECT_FALSE(file.WTStampText("").isError());
    // Camera, info table and extra attributes are accepted before the header exists, but a stamp
    // text is not. An empty text is no error because there is nothing to write.
    EXPECT_EQ(file.WTStampText("x").getErrorCode(), -3);
    // The type of each attribute follows from the form of its value: a whole number is an int, a
    // decimal point makes a float, two whole numbers are a V2i, four a Box2i, three with a decimal
    // point a V3f, nine a M33f, and quotes make a string.
    ASSERT_FALSE(file.WTExtraAttributes("i=3;f=2.5;v=(1,2);b=(1,2,3,4);vf=(1.5,2,3);m=(1,0,0,0,1,0,0,0,1);s='x y'")
                     .isError());
    std::vector<Channel> channels = {{2, 126, "RGB color"}, {1, 1000, "depth"}};
    auto two = makeRegion(4, 4, channels, ExrTest::defaultValue);
    ASSERT_FALSE(file.WTChannelInfo(two.get()).isError());
    ASSERT_FALSE(file.WTRegion(two.get(), -1, 0, 0).isError());
    QUtils::StringHashTable late;
    late.set("late", QUtils::CharString("1"));
    // The call succeeds although the table comes too late for the file, so success here does not
    // mean that the attribute was written.
    EXPECT_FALSE(file.WTQuilonInfo(late).isError());
    ASSERT_FALSE(file.Close().isError());

    Imf::MultiPartInputFile in(path.c_str());
    // In kind 2 the color goes to the first part and the depth to a second one.
    ASSERT_EQ(in.parts(), 2);
    const Imf::Header& h = in.header(0);
    EXPECT_EQ(h.findTypedAttribute<Imf::StringAttribute>("quilonInfo/revision")->value(), "r123");
    EXPECT_FALSE(has(h, "quilonInfo/late"));
    EXPECT_EQ(h.findTypedAttribute<Imf::FloatAttribute>("cameraFov")->value(), 45.0f);
    EXPECT_EQ(h.findTypedAttribute<Imf::IntAttribute>("i")->value(), 3);
    EXPECT_EQ(h.findTypedAttribute<Imf::FloatAttribute>("f")->value(), 2.5f);
    EXPECT_EQ(h.findTypedAttribute<Imf::V2iAttribute>("v")->value(), Imath::V2i(1, 2));
    EXPECT_EQ(h.findTypedAttribute<Imf::Box2iAttribute>("b")->value(), Imath::Box2i(Imath::V2i(1, 2), Imath::V2i(3, 4)));
    EXPECT_EQ(h.findTypedAttribute<Imf::V3fAttribute>("vf")->value(), Imath::V3f(1.5f, 2, 3));
    // The nine numbers 1,0,0,0,1,0,0,0,1 are the identity, which is also what a default M33f
    // holds.
    EXPECT_EQ(h.findTypedAttribute<Imf::M33fAttribute>("m")->value(), Imath::M33f());
    EXPECT_EQ(h.findTypedAttribute<Imf::StringAttribute>("s")->value(), "x y");
    // Only the first part carries them.
    EXPECT_FALSE(has(in.header(1), "cameraFov"));
    EXPECT_FALSE(has(in.header(1), "i"));
  }
}

TEST_F(ExrWriter, ExtraAttributeErrorsAndLocale) {
  auto region = makeRegion(2, 2, {{1, 1000, "depth"}}, ExrTest::defaultValue);
  struct Case {
    const char* text;
    int code;
  };
  // The codes tell the forms apart: no name gives -1, no value -2, and no equals sign at all -3. A
  // semicolon before the first equals sign, or a second equals sign within one entry, gives -4.
  const Case cases[] = {{"=1", -1}, {"a=", -2}, {"abc", -3}, {"a;b=1", -4}, {"a=1=2", -4}};
  for (const Case& c : cases) {
    ExrFile file(1);
    file.Create((dir / "e.exr").c_str(), nullptr);
    file.WTResolution(2, 2, 1.0f);
    ASSERT_FALSE(file.WTChannelInfo(region.get()).isError());
    EXPECT_EQ(file.WTExtraAttributes(c.text).getErrorCode(), c.code) << c.text;
  }
  // Numbers are read with '.' on a thread whose locale uses ','.
  float value = 0;
  // uselocale changes the calling thread only, so a separate thread keeps the comma locale away
  // from the other tests.
  std::thread worker([&] {
    locale_t comma = newlocale(LC_ALL_MASK, "de_DE.utf8", nullptr);
    // On a system without this locale newlocale returns null; the test then runs with the default
    // one and checks just the plain parsing.
    locale_t previous = comma ? uselocale(comma) : nullptr;
    const std::string path = dir / "locale.exr";
    {
      // The inner scope destroys the file while the comma locale is still active, so its whole
      // life runs under that locale.
      ExrFile file(0);
      file.Create(path.c_str(), nullptr);
      file.WTResolution(2, 2, 1.0f);
      file.WTChannelInfo(region.get());
      file.WTExtraAttributes("f=2.5");
      file.WTRegion(region.get(), -1, 0, 0);
      file.Close();
    }
    if (comma) {
      // The thread has to leave the locale before it is freed, since freeing a locale in use is
      // undefined.
      uselocale(previous);
      freelocale(comma);
    }
    Imf::InputFile in(path.c_str());
    // Without the attribute the value stays 0 and the final check fails. Parsing with a comma
    // locale would stop at the '.' and give 2.
    if (auto* f = in.header().findTypedAttribute<Imf::FloatAttribute>("f")) value = f->value();
  });
  // The join comes before value is read, as the worker writes it without a lock.
  worker.join();
  EXPECT_EQ(value, 2.5f);
}

}  // namespace
