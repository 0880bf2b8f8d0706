/*
 * Checks how a raw image description is turned into a render image file by SaveQLIMGFile,
 * SaveEXRFile and SaveImageFileByExtension. The savers read the description through its getters
 * and pass it step by step to a file object. In all but the last test, fake file classes take the
 * place of the real ones for as long as a FakeMakers object lives, and a FileLog records their
 * calls so that order, arguments and early exits can be compared. The last test writes a real
 * .qlimg file and compares its pixels with the source buffers.
 */
#include "qutils/image/renderimagesaving.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../tests/imagetestsupport.h"
#include "qutils/image/defaultimagewriter.h"
#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/regiondata.h"
#include "qutils/stringhashtable.h"
#include "renderimage/RIFile.h"
#include "writerfakes.h"

using namespace QUtils;
using writertest::FakeMakers;
using writertest::FileLog;

namespace {

// Releases the concrete writer through DeleteImageWriter, so the fixture never calls delete on it
// directly.
struct WriterDeleter {
  void operator()(DefaultImageWriter* w) const { DeleteImageWriter(w); }
};

// Gives every test a writer whose description has a distinct value in nearly every field, so that
// a swapped argument shows up in the log. The description is process-wide, which is why the
// settings are reset before it is filled and again afterwards.
class RenderImageSaving : public ::testing::Test {
 protected:
  void SetUp() override {
    ImageWriterSettings::reset();
    // The cast relies on NewImageWriter creating a DefaultImageWriter. The tests need the concrete
    // type because one object is passed both as the description and as the source of the render
    // information.
    writer.reset(static_cast<DefaultImageWriter*>(NewImageWriter()));
    RawImageSettingsInterface* d = writer.get();
    d->setHeaderFlags(16);
    d->setWidth(8);
    d->setHeight(4);
    d->setPixelAspect(1.5f);
    d->setRenderRegion(RenderRegion{{0, 1, 2, 3, 4}});
    d->setTileWidth(16);
    d->setTileHeight(32);
    d->setTileExtra(1);
    RegionChannelList channels;
    channels.setCount(3);
    d->setChannels(&channels);
    CameraInfo camera{};
    camera.cameraFov = 30.0f;
    d->setCameraInfo(camera);
    d->setSceneInfo(SceneInfo(2, "scene"));
    d->setRegionData(reinterpret_cast<QLRegionData*>(&regionStandIn));
    StringHashTable info;
    info.set("renderer", CharString("quilon"));
    writer->setRenderInfo(info);
  }
  void TearDown() override { ImageWriterSettings::reset(); }

  std::unique_ptr<DefaultImageWriter, WriterDeleter> writer;
  int regionStandIn = 0;  // never read: only the fake file sees the pointer
};

// The full log of a successful .qlimg save of the fixture's description. Position matters: the
// region is entry 8, and other tests depend on that index.
const std::vector<std::string> kQLImgSteps = {
    "qlimg:Create out.qlimg",        "qlimg:WriteHeader 16",      "qlimg:WTResolution 8x4 1.500000",
    "qlimg:WTRenderRegion 0,1,2,3,4", "qlimg:WTTileInfo 16,32,1",  "qlimg:WTChannelInfo 3",
    "qlimg:WTCameraInfo 30.000000",  "qlimg:WTSceneInfo 2 scene", "qlimg:WTRegionMT -1,0,0",
    "qlimg:WTQuilonInfo 1",          "qlimg:Close",
};

}  // namespace

TEST_F(RenderImageSaving, ElevenStepsInOrder) {
  FileLog log;
  FakeMakers makers(log);
  EXPECT_FALSE(SaveQLIMGFile("out.qlimg", writer.get(), writer.get()).isError());
  EXPECT_EQ(log.calls, kQLImgSteps);
  // The file object received the table itself, so its contents are compared as well as the call.
  EXPECT_EQ(log.renderInfo, (std::map<std::string, std::string>{{"renderer", "quilon"}}));

  log.calls.clear();
  // A null information source drops that one step, leaving 10 of the 11 calls. The region is
  // written with WTRegion here, where .qlimg uses WTRegionMT.
  EXPECT_FALSE(SaveEXRFile("out.exr", writer.get(), nullptr).isError());
  ASSERT_EQ(log.calls.size(), 10u);  // no render information given
  EXPECT_EQ(log.calls[0], "exr:Create out.exr");
  EXPECT_EQ(log.calls[8], "exr:WTRegion -1,0,0");
  EXPECT_EQ(log.calls[9], "exr:Close");
  // Only the call list was cleared in between, so the counters cover both saves.
  EXPECT_EQ(log.made, 2);
  EXPECT_EQ(log.destroyed, 2);
}

TEST_F(RenderImageSaving, EachFailingStepHasItsCodeAndText) {
  struct Case {
    const char* step;
    int code;
    const char* text;
    size_t calls;  // calls made, the failing one included
  };
  // The last column fixes where the saver stops. If WTTileInfo, the fifth step, fails, five calls
  // are logged and nothing follows. WTQuilonInfo is the tenth step, yet 11 calls are expected,
  // because the file is still closed before that error is returned.
  const Case cases[] = {
      {"Create", -3, "Error creating image file \"out.qlimg\".", 1},
      {"WriteHeader", -3, "Error writing header.", 2},
      {"WTResolution", -3, "Error writing resolution.", 3},
      {"WTRenderRegion", -3, "Error writing render region info.", 4},
      {"WTTileInfo", -3, "Error writing tile info.", 5},
      {"WTChannelInfo", -4, "Error writing channel list.", 6},
      {"WTCameraInfo", -5, "Error writing camera information.", 7},
      {"WTSceneInfo", -3, "Error writing scene info.", 8},
      {"WTRegionMT", -4, "Error writing render region to raw image file.", 9},
      {"WTQuilonInfo", -6, "Error writing Quilon information.", 11},  // closed first
      {"Close", -3, "Error closing image file.", 11},
  };
  for (const Case& c : cases) {
    // The log and the makers are new in each pass, so the counts below belong to one save.
    FileLog log;
    log.failAt = c.step;
    FakeMakers makers(log);
    ErrorChain result = SaveQLIMGFile("out.qlimg", writer.get(), writer.get());
    EXPECT_EQ(result.getErrorCode(), c.code) << c.step;
    EXPECT_STREQ(imagetest::functionName(result), "SaveQLIMGFile") << c.step;
    EXPECT_EQ(imagetest::message(result), c.text) << c.step;
    EXPECT_EQ(log.calls.size(), c.calls) << c.step;
    EXPECT_EQ(log.destroyed, 1) << c.step;
    // After an early failure the file object is destroyed without Close being called on it.
    if (c.calls < 11) EXPECT_NE(log.calls.back(), "qlimg:Close") << c.step;
  }
  FileLog log;
  // The OpenEXR saver uses a different region step, and its error has to carry its own function
  // name with the same code -4.
  log.failAt = "WTRegion";
  FakeMakers makers(log);
  ErrorChain exr = SaveEXRFile("out.exr", writer.get(), writer.get());
  EXPECT_EQ(exr.getErrorCode(), -4);
  EXPECT_STREQ(imagetest::functionName(exr), "SaveEXRFile");
}

TEST_F(RenderImageSaving, NullRegionDataWritesNoRegion) {
  writer->setRegionData(nullptr);
  FileLog log;
  FakeMakers makers(log);
  EXPECT_FALSE(SaveQLIMGFile("out.qlimg", writer.get(), writer.get()).isError());
  std::vector<std::string> expected = kQLImgSteps;
  // Entry 8 is the WTRegionMT call. Without region data it is left out, and the other ten steps
  // stay in the same order.
  expected.erase(expected.begin() + 8);
  EXPECT_EQ(log.calls, expected);
}

// A description that is not a writer's: read through its getters.
class FixedDescription : public RawImageSettingsInterface {
 public:
  // There is no plugin behind this description, so a saver cannot reach a writer through it and
  // has to rely on the getters alone.
  PluginBase* getPlugin() override { return nullptr; }
  void setHeaderFlags(int) override {}
  void setWidth(int) override {}
  void setHeight(int) override {}
  void setPixelAspect(float) override {}
  void setRenderRegion(const RenderRegion&) override {}
  void setTileWidth(int) override {}
  void setTileHeight(int) override {}
  void setTileExtra(int) override {}
  void setChannels(const RegionChannelList*) override {}
  void setCameraInfo(const CameraInfo&) override {}
  void setRegionData(QLRegionData*) override {}
  int getHeaderFlags() override { return 32; }
  int getWidth() override { return 2; }
  int getHeight() override { return 3; }
  float getPixelAspect() override { return 1.0f; }
  // The region, channel list and camera getters return null, so the saver must supply values of
  // its own for those steps.
  const RenderRegion* getRenderRegion() override { return nullptr; }
  int getTileWidth() override { return 0; }
  int getTileHeight() override { return 0; }
  int getTileExtra() override { return 0; }
  const RegionChannelList* getChannels() override { return nullptr; }
  const CameraInfo* getCameraInfo() override { return nullptr; }
  QLRegionData* getRegionData() override { return nullptr; }
  void setSceneInfo(const SceneInfo&) override {}
  const SceneInfo* getSceneInfo() override { return &scene; }
  SceneInfo scene{5, nullptr};
};

TEST_F(RenderImageSaving, ForeignDescription) {
  FileLog log;
  FakeMakers makers(log);
  FixedDescription d;
  EXPECT_FALSE(SaveEXRFile("f.exr", &d, nullptr).isError());
  // The null parts are written as zeros: five zeros for the render region, a count of 0 for the
  // channels and a field of view of 0. The steps are not skipped. Only the region data, which is
  // null, and the render information, which was not given, leave no call.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"exr:Create f.exr", "exr:WriteHeader 32", "exr:WTResolution 2x3 1.000000",
                                                 "exr:WTRenderRegion 0,0,0,0,0", "exr:WTTileInfo 0,0,0",
                                                 "exr:WTChannelInfo 0", "exr:WTCameraInfo 0.000000",
                                                 "exr:WTSceneInfo 5 (null)", "exr:Close"}));
}

TEST_F(RenderImageSaving, ByExtensionAndWithoutFileClasses) {
  FileLog log;
  {
    FakeMakers makers(log);
    // The flag true adds frame 12 padded to 4 digits, giving shot.0012.qlimg. With false, as in
    // the next save, the same frame and digit count are ignored.
    EXPECT_FALSE(SaveImageFileByExtension("shot.qlimg", writer.get(), nullptr, true, 12, 4, writer.get()).isError());
    EXPECT_EQ(log.calls.front(), "qlimg:Create shot.0012.qlimg");
    log.calls.clear();
    EXPECT_FALSE(SaveImageFileByExtension("shot.EXR", writer.get(), nullptr, false, 12, 4, nullptr).isError());
    EXPECT_EQ(log.calls.front(), "exr:Create shot.EXR");
    log.calls.clear();
    for (const char* name : {"shot.png", "shot.txt", "shot.ex", ""})
      EXPECT_EQ(SaveImageFileByExtension(name, writer.get(), nullptr, false, 0, 4, nullptr).getErrorCode(), 5) << name;
    // Unsupported names are refused before a file object is made, so nothing is logged.
    EXPECT_TRUE(log.calls.empty());
  }
  imagetest::TempDir dir;
  // The fakes ended with the block above. Without them there is no OpenEXR file class to use, so
  // the save returns code 5 and leaves the folder empty.
  EXPECT_EQ(SaveEXRFile(dir.file("a.exr").c_str(), writer.get(), writer.get()).getErrorCode(), 5);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // Still one .qlimg and one .exr object from the block above; the refused names and the last save
  // made none.
  EXPECT_EQ(log.made, 2);
}

// Without fakes, .qlimg goes through the threaded render image file and reads back equal.
TEST_F(RenderImageSaving, QLIMGThroughTheThreadedFile) {
  QLRegionData region;
  ImageRect rect;
  // The region covers 8 x 4 = 32 pixels, the same size the fixture put into the description.
  rect.set(0, 0, 8, 4);
  region.setRegion(rect);
  region.setNumChannels(3);
  region.setChannelInfo(0, 2, 126, "RGB color");
  region.setChannelInfo(1, 1, 142, "noiseLevel");
  region.setChannelInfo(2, 6, 300, "four");
  // The region and its channels are described first, and the buffers filled below exist only after
  // this call.
  region.allocateBuffers();
  for (int c = 0; c < 3; ++c) {
    // Each float gets a value that tells its channel, pixel and component apart: channel 2, pixel
    // 5, component 1 holds 200 + 5 + 0.25 = 205.25. Pixels that land in the wrong place therefore
    // fail the comparison.
    ChunkedBuffer* b = region.channels[c].buffer;
    for (int k = 0; k < 32; ++k)
      for (int f = 0; f < b->bytesPerPixel / 4; ++f) reinterpret_cast<float*>(b->element(k))[f] = float(c * 100 + k) + 0.25f * f;
  }
  writer->setRegionData(&region);
  RegionChannelList none;  // the fixture's list holds stand-in handlers
  writer->setChannels(&none);
  imagetest::TempDir dir;
  std::string name = dir.file("a.qlimg");
  ASSERT_FALSE(SaveQLIMGFile(name.c_str(), writer.get(), writer.get()).isError());

  // Collects the pixel bytes of each channel in the order in which the reader delivers them. The
  // size and channel callbacks accept what they are given, since only the pixels are compared.
  struct Collect : RIFileCallback {
    std::map<int, std::vector<unsigned char>> pixels;
    int setImageSize(int, int, float) override { return 1; }
    int setChannelCount(int) override { return 1; }
    int addChannel(int, int, int, const char*) override { return 1; }
    int writePixels(ChunkedBuffer* b, int n, int index, int, int, int, int, int, int) override {
      for (int k = 0; k < n; ++k) pixels[index].insert(pixels[index].end(), b->element(k), b->element(k) + b->bytesPerPixel);
      return 1;
    }
  } back;
  RIFile file;
  ASSERT_FALSE(file.Open(name.c_str(), nullptr).isError());
  // Read reports success as 0, unlike Open, which returns an error chain.
  EXPECT_EQ(file.Read(back), 0);
  file.Close();
  ASSERT_EQ(back.pixels.size(), 3u);
  for (int c = 0; c < 3; ++c) {
    const ChunkedBuffer* b = region.channels[c].buffer;
    std::vector<unsigned char> want;
    // The source pixels are joined in index order, so the comparison checks the order of delivery
    // as well as the values. Comparing bytes asks for an exact copy, with no rounding allowed.
    for (int k = 0; k < 32; ++k) want.insert(want.end(), b->element(k), b->element(k) + b->bytesPerPixel);
    EXPECT_EQ(back.pixels[c], want) << c;
  }
}
