/*
 * Saves small synthetic images through the EXR writer and reads the files back with OpenEXR
 * itself, comparing channels, sample types, header attributes and error codes. The pixel source
 * computes its values from channel and position, so a check can compute the expected value again
 * and needs no reference file. Writer settings are static and outlive a save, so a test puts them
 * in place first, then saves, then opens the result, and the fixture restores the start values
 * afterwards. Failed saves are expected to come back as error code 7.
 */
#include "qutils/image/exrsave.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFloatAttribute.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfIntAttribute.h>
#include <OpenEXR/ImfMatrixAttribute.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <OpenEXR/ImfThreading.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <vector>

#include "exrtestfiles.h"
#include "qutils/image/writersettings.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/imginfo.h"
#include "qutils/image/loaders.h"
#include "qutils/image/savers.h"
#include "qutils/plugin.h"
#include "qutils/stringhashtable.h"

namespace {

// Colour value of channel c (0 R .. 3 A) at (x, y): mostly values a half cannot hold exactly.
float sample(int c, int x, int y) { return 0.1f * static_cast<float>(c + 1) + 0.37f * x - 0.013f * y; }
// Row in the upper 16 bits, column plus 7 in the lower ones, so no two pixels of a test image
// share a value: (3, 2) gives 0x2000A. A swapped or shifted row shows up at once.
uint32_t word(int x, int y) { return 0x10000u * static_cast<uint32_t>(y) + static_cast<uint32_t>(x) + 7; }

// A three-channel pixel buffer: 0 "color" (type 2), 1 "alpha" (type 1), 2 "objectId" (type 4).
// It can offer the second interface through a carrier and fail from a given row on.
class TestPixels : public QUtils::PixelBufferInterface2 {
public:
  // The carrier decides which fetch method the writer can reach. With it getPlugin() returns an
  // object on which this buffer is registered as an interface; without it getPlugin() returns null
  // and getChannelPixels() is the way in.
  TestPixels(int w, int h, bool carrier = false) : w(w), h(h) {
    if (carrier) {
      plugin = std::make_unique<PluginBase>();
      plugin->addInterface(this, 0);
    }
  }
  // Unregisters while the carrier still exists: the plugin member is destroyed after this body, so
  // the carrier does not go away still holding a pointer to a dead buffer.
  ~TestPixels() override {
    if (plugin) plugin->removeInterface(this);
  }

  PluginBase *getPlugin() override { return plugin.get(); }
  int getWidth() override { return w; }
  int getHeight() override { return h; }
  int getChannelCount() override { return 3; }
  // Returns 1 and fills info for indices 0 to 2; any other index returns 0 and leaves info as it
  // was.
  int getChannelInfo(int index, ChannelInfo &info) override {
    static const ChannelInfo infos[3] = {{2, "color", 1}, {1, "alpha", 2}, {4, "objectId", 7}};
    if (index < 0 || index > 2) return 0;
    info = infos[index];
    return 1;
  }
  int findChannel(int) override { return -1; }
  // Shares deliver() with convertPixels() and differs in what it counts, so a test can tell from
  // the counters which of the two interfaces the writer used.
  int getChannelPixels(int channel, int alpha, const QUtils::ImageRect &rect, int format, int bytes, void *buffer,
                       int order, int, PixelCorrector **) override {
    ++plainCalls;
    return deliver(channel, alpha, rect, format, bytes, buffer, order);
  }
  // Also records the mode of each call, which the plain method has no parameter for.
  int convertPixels(int channel, int alpha, const QUtils::ImageRect &rect, int format, int bytes, void *buffer,
                    int order, int, PixelCorrector **, int mode) override {
    ++convertCalls;
    modes.push_back(mode);
    return deliver(channel, alpha, rect, format, bytes, buffer, order);
  }

  // First row whose fetch fails; a negative value turns failing off. The call counters go up
  // before the failure is decided, so the failing request is counted too.
  int failFromRow = -1;
  int plainCalls = 0, convertCalls = 0;
  std::vector<int> modes;
  std::vector<int> formats;

private:
  // Checks the request and fills one row. The writer must ask for exactly one full-width row at a
  // time, in order 0, with a byte count that matches the format: for w = 5 that is 20 bytes in
  // format 102 and 80 bytes in format 303. The checks are non-fatal, so a wrong request is
  // reported and the save still goes on. Returns 1 on success and 0 on failure.
  int deliver(int channel, int alpha, const QUtils::ImageRect &rect, int format, int bytes, void *buffer, int order) {
    formats.push_back(format);
    EXPECT_EQ(order, 0);
    EXPECT_EQ(rect.x0, 0);
    EXPECT_EQ(rect.x1, w);
    EXPECT_EQ(rect.y1, rect.y0 + 1);
    EXPECT_EQ(rect.width, w);
    EXPECT_EQ(rect.height, 1);
    // Comes after the format is recorded and before the buffer is touched, so a failed row leaves
    // the caller's buffer unwritten.
    if (failFromRow >= 0 && rect.y0 >= failFromRow) return 0;
    const int y = rect.y0;
    if (format == 102) {
      EXPECT_EQ(bytes, w * 4);
      EXPECT_EQ(channel, 2);
      auto *out = static_cast<uint32_t *>(buffer);
      for (int x = 0; x < w; ++x) out[x] = word(x, y);
      return 1;
    }
    EXPECT_EQ(format, 303);
    EXPECT_EQ(bytes, w * 16);
    auto *out = static_cast<float *>(buffer);
    for (int x = 0; x < w; ++x) {
      // Four interleaved floats per pixel even when no alpha channel was asked for; a negative
      // alpha index then yields an opaque 1.0.
      for (int c = 0; c < 4; ++c) out[4 * x + c] = c == 3 && alpha < 0 ? 1.0f : sample(c, x, y);
    }
    return 1;
  }

  int w, h;
  std::unique_ptr<PluginBase> plugin;
};

// Sets the writer's OpenEXR settings for one test and puts the start values back after it.
class ExrSave : public ::testing::Test {
protected:
  void TearDown() override { setSettings(0, 32, nullptr, nullptr); }

  // Replaces all five settings on each call, so nothing is left from an earlier case in the same
  // test. A null camera stands for a default-constructed one, and leaving out info installs an
  // empty table.
  static void setSettings(int compression, int bits, const char *extra, const QUtils::ExrCameraAttributes *camera,
                          const std::map<std::string, std::string> &info = {}) {
    using QUtils::ImageWriterSettings;
    ImageWriterSettings::setExrCompression(compression);
    ImageWriterSettings::setExrBitsPerChannel(bits);
    ImageWriterSettings::setExrExtraAttributes(QUtils::CharString(extra));
    ImageWriterSettings::setExrCameraAttributes(camera ? *camera : QUtils::ExrCameraAttributes{});
    QUtils::StringHashTable table;
    for (const auto &[name, value] : info) table.set(name.c_str(), QUtils::CharString(value.c_str()));
    ImageWriterSettings::setRenderInfo(table);
  }

  // Writes to the fixture's path, so several saves in one test replace each other's file and the
  // result has to be examined before the next save.
  QUtils::ErrorChain save(TestPixels &pixels, int channel = 0, int alpha = 1, int flags = 0, float aspect = 1.0f) {
    return SaveEXRFile_pb(path.c_str(), &pixels, channel, alpha, flags, aspect);
  }

  // Must stay declared ahead of path, whose initialiser calls dir.file().
  exrtest::ScratchDir dir;
  std::string path = dir.file("out.exr");
};

TEST_F(ExrSave, CompressionSetting) {
  // Settings 1 to 10 are one above OpenEXR's own enum value, as with 5 for PIZ, which is 4 there.
  // Zero and the values just outside the range, -1 and 11, fall back to ZIP.
  const std::pair<int, Imf::Compression> cases[] = {
      {0, Imf::ZIP_COMPRESSION},   {11, Imf::ZIP_COMPRESSION},   {-1, Imf::ZIP_COMPRESSION},
      {1, Imf::NO_COMPRESSION},    {2, Imf::RLE_COMPRESSION},    {3, Imf::ZIPS_COMPRESSION},
      {4, Imf::ZIP_COMPRESSION},   {5, Imf::PIZ_COMPRESSION},    {6, Imf::PXR24_COMPRESSION},
      {7, Imf::B44_COMPRESSION},   {8, Imf::B44A_COMPRESSION},   {9, Imf::DWAA_COMPRESSION},
      {10, Imf::DWAB_COMPRESSION},
  };
  for (const auto &[setting, compression] : cases) {
    SCOPED_TRACE(setting);
    setSettings(setting, 16, nullptr, nullptr);
    TestPixels pixels(5, 3, false);
    ASSERT_FALSE(save(pixels).isError());
    Imf::InputFile in(path.c_str());
    EXPECT_EQ(in.header().compression(), compression);
  }
}

// A decoded file, sorted by stored type: a channel is listed in channels and has its samples in
// just one of the other two maps.
struct ReadBack {
  std::map<std::string, Imf::PixelType> channels;
  std::map<std::string, std::vector<float>> values;  // colour channels as floats, row by row
  std::map<std::string, std::vector<uint32_t>> words;  // UINT channels
};

// Reads every channel of the file. The slices' base pointers stand for pixel (0, 0), so the data
// window has to start there, although the size is worked out from both corners.
ReadBack readBack(const std::string &path) {
  ReadBack r;
  Imf::InputFile in(path.c_str());
  const Imath::Box2i dw = in.header().dataWindow();
  const int w = dw.max.x - dw.min.x + 1, h = dw.max.y - dw.min.y + 1;
  const size_t n = static_cast<size_t>(w) * h;
  Imf::FrameBuffer fb;
  // The frame buffer keeps raw pointers into the vectors. That holds because each vector gets its
  // final size before its slice is inserted, and a std::map does not move its elements when
  // further channels are added.
  for (auto it = in.header().channels().begin(); it != in.header().channels().end(); ++it) {
    r.channels[it.name()] = it.channel().type;
    if (it.channel().type == Imf::UINT) {
      r.words[it.name()].resize(n);
      fb.insert(it.name(), Imf::Slice(Imf::UINT, reinterpret_cast<char *>(r.words[it.name()].data()), 4, 4 * w));
    } else {
      r.values[it.name()].resize(n);
      // HALF channels are also read through a FLOAT slice; OpenEXR widens them, which is exact.
      // The stored type is therefore to be checked in channels, not from the values.
      fb.insert(it.name(), Imf::Slice(Imf::FLOAT, reinterpret_cast<char *>(r.values[it.name()].data()), 4, 4 * w));
    }
  }
  in.setFrameBuffer(fb);
  in.readPixels(dw.min.y, dw.max.y);
  return r;
}

// The stored bits of a half channel of a file whose data window starts at (0, 0).
std::vector<uint16_t> halfBits(const std::string &path, const char *name) {
  Imf::InputFile in(path.c_str());
  const Imath::Box2i dw = in.header().dataWindow();
  const int w = dw.max.x + 1;
  std::vector<uint16_t> bits(static_cast<size_t>(w) * (dw.max.y + 1));
  Imf::FrameBuffer fb;
  // The slice type equals the stored type, so OpenEXR converts nothing and the raw bit patterns
  // arrive. Strides are in bytes: 2 per sample and 2 * w per row.
  fb.insert(name, Imf::Slice(Imf::HALF, reinterpret_cast<char *>(bits.data()), 2, 2 * w));
  in.setFrameBuffer(fb);
  in.readPixels(0, dw.max.y);
  return bits;
}

TEST_F(ExrSave, SampleTypesAndAlpha) {
  struct Case {
    int bits;
    int alpha;
    Imf::PixelType type;
    std::vector<std::string> names;
  };
  // Bit depths 16 and 24 both give HALF samples and 32 gives FLOAT. An alpha index of -1 leaves
  // out the A channel instead of writing a constant one.
  const Case cases[] = {
      {32, 1, Imf::FLOAT, {"A", "B", "G", "R"}},
      {32, -1, Imf::FLOAT, {"B", "G", "R"}},
      {16, 1, Imf::HALF, {"A", "B", "G", "R"}},
      {24, -1, Imf::HALF, {"B", "G", "R"}},
  };
  const int w = 7, h = 4;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, alpha " + std::to_string(c.alpha));
    setSettings(0, c.bits, nullptr, nullptr);
    TestPixels pixels(w, h, false);
    ASSERT_FALSE(save(pixels, 0, c.alpha).isError());
    const ReadBack r = readBack(path);
    std::vector<std::string> names;
    // The map iterates in alphabetical order, which is why the expected lists read A, B, G, R.
    for (const auto &[name, type] : r.channels) {
      names.push_back(name);
      EXPECT_EQ(type, c.type) << name;
    }
    EXPECT_EQ(names, c.names);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // The index runs through "RGBA" while the bound is the number of expected channels, so
        // with three names the loop ends before A.
        for (int k = 0; k < static_cast<int>(c.names.size()); ++k) {
          const std::string key(1, "RGBA"[k]);
          // For HALF files the expected value goes through the same rounding to half and back, so
          // the comparison can be exact and needs no tolerance.
          const float want = c.type == Imf::FLOAT ? sample(k, x, y) : static_cast<float>(half(sample(k, x, y)));
          ASSERT_EQ(r.values.at(key)[static_cast<size_t>(y) * w + x], want) << key << " " << x << "," << y;
        }
      }
    }
  }
}

TEST_F(ExrSave, HalfOneIsStoredAs0x3C00) {
  setSettings(0, 16, nullptr, nullptr);
  // Overrides the plain fetch alone, which is enough because this buffer has no carrier. The eight
  // floats are two pixels of four channels, so it fits a 2 x 1 image and no wider one.
  struct Ones : TestPixels {
    using TestPixels::TestPixels;
    int getChannelPixels(int, int, const QUtils::ImageRect &, int, int, void *buffer, int, int,
                         PixelCorrector **) override {
      auto *out = static_cast<float *>(buffer);
      for (int i = 0; i < 8; ++i) out[i] = 1.0f;
      return 1;
    }
  } pixels(2, 1, false);
  ASSERT_FALSE(save(pixels).isError());
  for (const char *name : {"R", "G", "B", "A"}) {
    // 1.0 as a half has sign 0, biased exponent 15 and an empty mantissa: 15 << 10 is 0x3C00.
    EXPECT_EQ(halfBits(path, name), (std::vector<uint16_t>{0x3C00, 0x3C00})) << name;
  }
}

TEST_F(ExrSave, IntegerChannelWithFlag0x40) {
  const int w = 6, h = 3;
  TestPixels pixels(w, h, false);
  ASSERT_FALSE(save(pixels, 2, 1, EXR_SAVE_INTEGER_CHANNEL).isError());
  ReadBack r = readBack(path);
  // The integer channel stands alone in the file, under its own name and without colour channels
  // beside it.
  ASSERT_EQ(r.channels.size(), 1u);
  EXPECT_EQ(r.channels.at("objectId"), Imf::UINT);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) EXPECT_EQ(r.words.at("objectId")[static_cast<size_t>(y) * w + x], word(x, y));
  }
  // One request per row and each in format 102: the integers are fetched as such and do not pass
  // through floats, which could not hold every 32-bit value.
  EXPECT_EQ(pixels.formats, std::vector<int>(h, 102));

  // The flag without an integer channel, and an integer channel without the flag: colour.
  TestPixels colour(w, h, false);
  // Channel 0 has type 2, so the flag does not turn it into an integer save: four channels are
  // written and the rows are fetched in format 303.
  ASSERT_FALSE(save(colour, 0, 1, EXR_SAVE_INTEGER_CHANNEL).isError());
  EXPECT_EQ(readBack(path).channels.size(), 4u);
  EXPECT_EQ(colour.formats, std::vector<int>(h, 303));
}

TEST_F(ExrSave, SecondInterfaceIsAskedWithoutColourCorrections) {
  // With a carrier, all five rows must come through convertPixels() in mode 3, whether or not the
  // 0x200 flag is set.
  for (int flags : {0, 0x200}) {
    TestPixels carried(4, 5, true);
    ASSERT_FALSE(save(carried, 0, 1, flags).isError());
    EXPECT_EQ(carried.convertCalls, 5);
    EXPECT_EQ(carried.plainCalls, 0);
    EXPECT_EQ(carried.modes, std::vector<int>(5, 3));
  }
  // Without a carrier the writer has to fall back to getChannelPixels(), again once per row.
  TestPixels plain(4, 5, false);
  ASSERT_FALSE(save(plain).isError());
  EXPECT_EQ(plain.plainCalls, 5);
  EXPECT_EQ(plain.convertCalls, 0);
}

// Gives each scalar field a different value, so an attribute written from the wrong field fails
// its check.
QUtils::ExrCameraAttributes camera() {
  QUtils::ExrCameraAttributes c;
  c.valid = true;
  for (int i = 0; i < 16; ++i) c.transform[i] = static_cast<float>(i) * 0.5f;
  c.projection = 3;
  c.aperture = 36;
  c.fov = 45.5f;
  c.targetDistance = 200;
  c.nearRange = 1;
  c.farRange = 1000;
  c.nearClip = 0.1f;
  c.farClip = 5000;
  c.focalLength = 35;
  c.fNumber = 2.8f;
  return c;
}

TEST_F(ExrSave, HeaderAttributesFromTheSettings) {
  const QUtils::ExrCameraAttributes cam = camera();
  // The extra attribute list yields typed attributes: "demo" becomes a string and 24 an int.
  // Render info entries are stored as strings under a common prefix, and one with an empty value
  // must still be written.
  setSettings(0, 32, "project=demo; fps=24", &cam, {{"renderTime", "12.5 s"}, {"host", "node7"}, {"empty", ""}});
  TestPixels pixels(3, 2, false);
  ASSERT_FALSE(save(pixels, 0, 1, 0, 2.0f).isError());

  Imf::InputFile in(path.c_str());
  const Imf::Header &hd = in.header();
  EXPECT_EQ(hd.pixelAspectRatio(), 2.0f);
  EXPECT_EQ(hd.lineOrder(), Imf::INCREASING_Y);
  EXPECT_EQ(hd.screenWindowWidth(), 1.0f);
  // The maximum corner is inclusive, so a 3 x 2 image has the window (0, 0) to (2, 1).
  EXPECT_EQ(hd.dataWindow(), Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(2, 1)));
  EXPECT_EQ(hd.displayWindow(), hd.dataWindow());
  EXPECT_EQ(hd.typedAttribute<Imf::StringAttribute>("project").value(), "demo");
  EXPECT_EQ(hd.typedAttribute<Imf::IntAttribute>("fps").value(), 24);
  EXPECT_EQ(hd.typedAttribute<Imf::StringAttribute>("quilonInfo/renderTime").value(), "12.5 s");
  EXPECT_EQ(hd.typedAttribute<Imf::StringAttribute>("quilonInfo/host").value(), "node7");
  EXPECT_EQ(hd.typedAttribute<Imf::StringAttribute>("quilonInfo/empty").value(), "");
  int infoCount = 0;
  // Adds 1 for each name that begins with the prefix. The exact total of 3 shows that no further
  // entry was written besides those looked up above.
  for (auto it = hd.begin(); it != hd.end(); ++it) infoCount += std::string(it.name()).rfind("quilonInfo/", 0) == 0;
  EXPECT_EQ(infoCount, 3);
  const Imath::M44f &m = hd.typedAttribute<Imf::M44fAttribute>("cameraTransform").value();
  // The 16 transform values fill the matrix row by row, element [r][c] from index 4r + c. Element
  // [3][2] comes from index 14, and 14 * 0.5 is 7.
  EXPECT_EQ(m[0][1], 0.5f);
  EXPECT_EQ(m[3][2], 7.0f);
  EXPECT_EQ(hd.typedAttribute<Imf::IntAttribute>("cameraProjection").value(), 3);
  const std::pair<const char *, float> floats[] = {
      {"cameraAperture", 36},      {"cameraFov", 45.5f},      {"cameraTargetDistance", 200},
      {"cameraNearRange", 1},      {"cameraFarRange", 1000},  {"cameraNearClip", 0.1f},
      {"cameraFarClip", 5000},     {"cameraFocalLength", 35}, {"cameraFNumber", 2.8f},
  };
  for (const auto &[name, value] : floats) EXPECT_EQ(hd.typedAttribute<Imf::FloatAttribute>(name).value(), value);

  // Cross-check with a separate program, left out where exrheader is not installed. It also pins
  // the attribute types by the names that the tool prints.
  if (exrtest::haveProgram("exrheader")) {
    const std::string shown = exrtest::runCommand("exrheader '" + path + "'");
    for (const char *text : {"cameraFov (type float): 45.5", "quilonInfo/host (type string): \"node7\"",
                             "project (type string): \"demo\"", "fps (type int): 24", "cameraTransform (type m44f)",
                             "compression (type compression): zip"}) {
      EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << shown;
    }
  }
}

TEST_F(ExrSave, CameraOnlyWhenValid) {
  // The fields stay filled in and just the flag is cleared, so the absence of camera attributes
  // must come from valid and not from empty values.
  QUtils::ExrCameraAttributes cam = camera();
  cam.valid = false;
  setSettings(0, 32, nullptr, &cam);
  TestPixels pixels(2, 2, false);
  ASSERT_FALSE(save(pixels).isError());
  Imf::InputFile in(path.c_str());
  for (auto it = in.header().begin(); it != in.header().end(); ++it) {
    EXPECT_NE(std::string(it.name()).rfind("camera", 0), 0u) << it.name();
    // No render info was set, so its prefix must not appear either.
    EXPECT_NE(std::string(it.name()).rfind("quilonInfo/", 0), 0u) << it.name();
  }
}

TEST_F(ExrSave, PixelAspectOutsideWhatOpenEXRTakesIsWrittenAsOne) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The accepted range includes both ends, 1e-6 and 1e6. Zero, negative, NaN, infinite and larger
  // values are replaced by 1 and the save succeeds; they are not reported as errors.
  const std::pair<float, float> cases[] = {{0.0f, 1.0f},   {-2.0f, 1.0f}, {nan, 1.0f},   {1e7f, 1.0f},
                                           {INFINITY, 1.0f}, {1e-6f, 1e-6f}, {0.5f, 0.5f}, {1e6f, 1e6f}};
  for (const auto &[given, written] : cases) {
    SCOPED_TRACE(given);
    TestPixels pixels(2, 2, false);
    ASSERT_FALSE(save(pixels, 0, 1, 0, given).isError());
    EXPECT_EQ(Imf::InputFile(path.c_str()).header().pixelAspectRatio(), written);
  }
}

TEST_F(ExrSave, BadExtraAttributeListIsPrintedAndTheImageWritten) {
  // The list begins with "=", so the parser finds no name at position 0.
  setSettings(0, 32, "=5; x=1", nullptr);
  TestPixels pixels(3, 3, false);
  // Capturing spans the save alone and has to be ended before the checks, so that their own output
  // is not swallowed.
  testing::internal::CaptureStderr();
  const QUtils::ErrorChain e = save(pixels);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(e.isError());
  EXPECT_EQ(printed,
            "[<unnamed>::AttrParser<<unnamed>::ExrHeaderWrapper>::WriteEXRExtraAttributes] attribute name expected "
            "at position 0\n");
  // Nine samples for a 3 x 3 image: the bad list does not cost any pixels.
  EXPECT_EQ(readBack(path).values.at("R").size(), 9u);
}

TEST_F(ExrSave, FailuresAreCode7) {
  TestPixels pixels(4, 4, false);

  // The name collides with a standard header attribute that is not an int. The path has not been
  // written earlier in this test, so its absence afterwards shows that this failure leaves no
  // file.
  setSettings(0, 32, "compression=5", nullptr);
  QUtils::ErrorChain e = save(pixels);
  EXPECT_EQ(e.getErrorCode(), 7);
  EXPECT_STREQ(e.getRecord()->functionName, "SaveEXRFile_pb");
  EXPECT_EQ(std::string(e.getRecord()->message).rfind("OpenEXR error: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(path));
  // Clears the bad list; otherwise the saves below would fail for that reason and not because of
  // their paths.
  setSettings(0, 32, nullptr, nullptr);

  const std::string missing = dir.file("none/out.exr");
  e = SaveEXRFile_pb(missing.c_str(), &pixels, 0, 1, 0, 1.0f);
  EXPECT_EQ(e.getErrorCode(), 7);
  EXPECT_STREQ(e.getRecord()->message, "OpenEXR error: Failed to create EXR file (2: No such file or directory)");
  // The writer must not create missing parent folders.
  EXPECT_FALSE(std::filesystem::exists(dir.path / "none"));

  // This device opens normally and refuses data with "no space left", so the failure arises after
  // the file was opened. It does not exist on every system, hence the guard.
  if (std::filesystem::exists("/dev/full")) {
    e = SaveEXRFile_pb("/dev/full", &pixels, 0, 1, 0, 1.0f);
    EXPECT_EQ(e.getErrorCode(), 7);
    EXPECT_EQ(std::string(e.getRecord()->message).rfind("OpenEXR error: ", 0), 0u);
  }
}

TEST_F(ExrSave, RowThatCannotBeFetchedEndsTheSave) {
  setSettings(1, 32, nullptr, nullptr);  // one scan line per block
  TestPixels pixels(5, 10, false);
  // Rows 0 to 5 are delivered and row 6 fails, which makes seven requests.
  pixels.failFromRow = 6;
  const QUtils::ErrorChain e = save(pixels);
  ASSERT_TRUE(e.isError());
  EXPECT_EQ(e.getErrorCode(), 7);
  EXPECT_STREQ(e.getRecord()->message, "error writing file");
  // A single error record: the failed row must not add a second one, such as from closing the
  // unfinished file.
  EXPECT_EQ(e.getRecord()->next, nullptr);
  EXPECT_EQ(pixels.plainCalls, 7);  // no row after the failed one

  Imf::InputFile in(path.c_str());
  // The file remains on disk, readable as far as it was written but marked incomplete by its
  // missing lines.
  EXPECT_FALSE(in.isComplete());
  std::vector<float> row(5);
  Imf::FrameBuffer fb;
  // OpenEXR writes to base + y * 20 + x * 4. Row 5 therefore starts 100 bytes past the base, and
  // taking off 5 * 4 * 5 = 100 makes it land at row[0].
  fb.insert("G", Imf::Slice(Imf::FLOAT, reinterpret_cast<char *>(row.data()) - 5 * 4 * 5, 4, 4 * 5));
  in.setFrameBuffer(fb);
  in.readPixels(5);
  EXPECT_EQ(row[2], sample(1, 2, 5));
}

// With OpenEXR threads the rows go over in bands; the file must not change by a byte, and a row
// that cannot be fetched still ends the save with the rows before it written.
TEST_F(ExrSave, ThreadedSavesWriteTheSameBytes) {
  // Uses stream buffer iterators because they take each byte as it is, whereas formatted
  // extraction would skip whitespace bytes.
  auto bytesOf = [](const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  struct Case {
    int compression, bits, flags, channel, width, height, failFromRow;
  };
  // The heights are not multiples of the block size. ZIP packs 16 lines, so 150 rows give nine
  // full blocks and one of 6 rows; PIZ packs 32, so 97 rows leave a block of one. The failing row
  // 133 lies inside the ZIP block of rows 128 to 143.
  const Case cases[] = {
      {4, 16, 0, 0, 37, 150, -1},     // ZIP, half
      {5, 32, 0, 0, 64, 97, -1},      // PIZ, float
      {1, 16, 0, 0, 9, 40, -1},       // no compression
      {4, 32, 0x40, 2, 21, 70, -1},   // integer channel
      {4, 16, 0, 0, 30, 200, 133},    // a row fails inside a band
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.compression * 1000 + c.bits);
    setSettings(c.compression, c.bits, nullptr, nullptr);
    std::vector<char> files[2];
    int calls[2] = {};
    // Index 0 holds the run without threads and index 1 the run with four. Each run has a new
    // pixel source, so its call count starts at zero.
    for (int threads : {0, 4}) {
      // This count is global to the process. The loop uses non-fatal checks alone, so the reset to
      // 0 below is reached even when one fails; an ASSERT in here would return early and leave
      // four threads to later tests.
      Imf::setGlobalThreadCount(threads);
      TestPixels pixels(c.width, c.height);
      pixels.failFromRow = c.failFromRow;
      const QUtils::ErrorChain e = save(pixels, c.channel, 1, c.flags);
      EXPECT_EQ(e.getErrorCode(), c.failFromRow < 0 ? 0 : 7);
      files[threads != 0] = bytesOf(path);
      calls[threads != 0] = pixels.plainCalls;
    }
    Imf::setGlobalThreadCount(0);
    // Two files that could not be read would compare equal, so emptiness is ruled out first.
    EXPECT_FALSE(files[0].empty());
    EXPECT_TRUE(files[0] == files[1]);
    // Fetching must stop at the same row in both modes, also in the case where a row fails.
    EXPECT_EQ(calls[0], calls[1]);
  }
}

// A file size limit makes the writes fail part-way; the child process reports the code
// instead of being ended by a signal or std::terminate.
TEST_F(ExrSave, FileSizeLimitIsCode7InAChild) {
  // The limits are set in a child process because they hold for a whole process and would hinder
  // the test program itself.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal ends the process at the limit. Ignored, it lets the write return an
    // error that the writer can report.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {600000, 600000};
    setrlimit(RLIMIT_FSIZE, &limit);
    setSettings(1, 32, nullptr, nullptr);
    TestPixels big(512, 256, false);  // 2 MiB of float samples
    const QUtils::ErrorChain e = SaveEXRFile_pb(path.c_str(), &big, 0, 1, 0, 1.0f);
    TestPixels small(100, 100, false);  // 160 KB: fails when the last buffer goes out
    // Smaller than the first limit in both fields: a process may lower its hard limit, but needs
    // privileges to raise it again.
    struct rlimit tight = {100000, 100000};
    setrlimit(RLIMIT_FSIZE, &tight);
    const QUtils::ErrorChain e2 = SaveEXRFile_pb(dir.file("small.exr").c_str(), &small, 0, 1, 0, 1.0f);
    // Packs both codes into one exit status, 7 * 10 + 7 = 77. _exit() skips destructors and exit
    // handlers, so the child does not tear down the test state it shares with the parent by copy.
    _exit(e.getErrorCode() * 10 + e2.getErrorCode());
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 77);
}

TEST_F(ExrSave, ByteImageAsHalfRgba) {
  const int w = 3, h = 2;
  const uint32_t pixels[6] = {0xFF000000u, 0x80FF8001u, 0x00123456u, 0xFFFFFFFFu, 0x01020304u, 0x7F7F7F7Fu};
  IMGINFO info;
  // Zeroes the fields that are not set below, so the writer does not see random ones.
  std::memset(&info, 0, sizeof info);
  info.width = w;
  info.height = h;
  info.bits = 32;
  info.channels = 4;
  ASSERT_FALSE(SaveByteImageFile(path.c_str(), &info, pixels).isError());
  Imf::RgbaInputFile in(path.c_str());
  EXPECT_EQ(in.compression(), Imf::ZIP_COMPRESSION);
  EXPECT_EQ(in.channels(), Imf::WRITE_RGBA);
  EXPECT_EQ(in.header().pixelAspectRatio(), 1.0f);
  std::vector<Imf::Rgba> back(6);
  // For this interface strides count pixels, not bytes: 1 from column to column and w from row to
  // row.
  in.setFrameBuffer(back.data(), 1, w);
  in.readPixels(0, h - 1);
  for (int i = 0; i < 6; ++i) {
    // The words are laid out as 0xAARRGGBB. 0x80FF8001 has alpha 0x80, red 0xFF, green 0x80 and
    // blue 0x01, each divided by 255 and then rounded to half. Comparing bits leaves no room for a
    // tolerance.
    const uint32_t p = pixels[i];
    EXPECT_EQ(back[i].r.bits(), half(((p >> 16) & 0xFF) / 255.0f).bits()) << i;
    EXPECT_EQ(back[i].g.bits(), half(((p >> 8) & 0xFF) / 255.0f).bits()) << i;
    EXPECT_EQ(back[i].b.bits(), half((p & 0xFF) / 255.0f).bits()) << i;
    EXPECT_EQ(back[i].a.bits(), half((p >> 24) / 255.0f).bits()) << i;
  }
  EXPECT_EQ(static_cast<float>(back[0].a), 1.0f);

  const std::string missing = dir.file("none/b.exr");
  EXPECT_EQ(SaveEXRByteImage(missing.c_str(), &info, pixels).getErrorCode(), 7);
}

// An FPImage saved through the writer table's pixel-buffer saver and loaded back through the
// loader table: float samples come back exactly, half samples rounded.
TEST_F(ExrSave, FloatImageRoundTripThroughTheTables) {
  FPImage image;
  ASSERT_TRUE(image.resize(9, 5));
  for (int y = 0; y < 5; ++y) {
    // Blue is negative throughout and alpha reaches 1.2 in the last row, so clamping to 0..1
    // anywhere on the way would be noticed.
    for (int x = 0; x < 9; ++x) image.setPixel(x, y, sample(0, x, y), sample(1, x, y), -sample(2, x, y), 0.3f * y);
  }
  // The upper-case extension must find the same table entry as a lower-case one.
  const ImageWriterFormat &exr = kImageWriterFormats[FindImageWriterFormat("a.EXR")];
  for (int bits : {32, 16}) {
    SCOPED_TRACE(bits);
    setSettings(0, bits, nullptr, nullptr);
    ASSERT_FALSE(exr.savePixelBuffer(path.c_str(), &image, 0, 1, 0, 1.0f).isError());
    FPImage back;
    IMGINFO info;
    info.clear();
    ASSERT_FALSE(LoadImageFileSimple(path.c_str(), &back, &info).isError());
    // The loader reports bits per pixel over four channels: 128 for float files and 64 for half
    // files.
    EXPECT_EQ(info.bits, 4 * bits);
    for (int y = 0; y < 5; ++y) {
      for (int x = 0; x < 9; ++x) {
        for (int c = 0; c < 4; ++c) {
          const float v = image.getPixel(x, y)[c];
          ASSERT_EQ(back.getPixel(x, y)[c], bits == 32 ? v : static_cast<float>(half(v))) << x << "," << y;
        }
      }
    }
  }
}

}  // namespace
