// Fakes for the image writer tests: a multi-channel pixel buffer with optional second and third
// interfaces, and a render image file that records its calls and fails where it is told.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "qutils/interfaces/pixelbuffer.h"
#include "qutils/image/renderimagesaving.h"
#include "renderimage/RIFileBase.h"

namespace writertest {

struct FakeChannel {
  int type;
  std::string name;
  int id;
  int flags = 0;
};

// Every channel reads as mid grey. The carrier offers interface 2010111001 and 2016060856 when asked to.
class FakeChannelImage : public QUtils::PixelBufferInterface3, public PluginBase {
 public:
  FakeChannelImage(int width, int height, std::vector<FakeChannel> channels, bool offerConverter = false,
                   bool offerFlags = false)
      : width_(width), height_(height), channels_(std::move(channels)), offerConverter_(offerConverter),
        offerFlags_(offerFlags) {}

  PluginBase* getPlugin() override { return this; }
  PluginInterface* getInterface(int id) override;
  int getWidth() override { return width_; }
  int getHeight() override { return height_; }
  int getChannelCount() override { return int(channels_.size()); }
  int getChannelInfo(int index, ChannelInfo& info) override;
  int findChannel(int id) override;
  int getChannelPixels(int channel, int alpha, const QUtils::ImageRect& rect, int format, int bytes, void* buffer,
                       int order, int, PixelCorrector**) override;
  int convertPixels(int channel, int alpha, const QUtils::ImageRect& rect, int format, int bytes, void* buffer,
                    int order, int, PixelCorrector**, int mode) override;
  int getChannelFlags(int index) override;
  int findChannelByName(const char*) override { return -1; }

  std::vector<int> modes;          // conversion options of every convertPixels call
  std::vector<int> savedChannels;  // channel of every first-row fetch

 private:
  int width_, height_;
  std::vector<FakeChannel> channels_;
  bool offerConverter_, offerFlags_;
};

// Shared record of what the fake files were asked.
struct FileLog {
  std::vector<std::string> calls;  // "Create name", "WriteHeader 5", ...
  std::string failAt;              // the operation that fails, e.g. "WTTileInfo"
  std::map<std::string, std::string> renderInfo;
  int made = 0;
  int destroyed = 0;
};

class FakeRenderImageFile : public RIFileBase {
 public:
  explicit FakeRenderImageFile(FileLog& log, const char* kind) : log_(log), kind_(kind) { ++log_.made; }
  ~FakeRenderImageFile() override { ++log_.destroyed; }

  QUtils::ErrorChain Create(const char* path, PStream*) override;
  QUtils::ErrorChain Open(const char*, PStream*) override { return step("Open", ""); }
  QUtils::ErrorChain Close() override { return step("Close", ""); }
  int Read(RIFileCallback&) override { return -1; }
  QUtils::ErrorChain WriteHeader(int flags) override { return step("WriteHeader", std::to_string(flags)); }
  QUtils::ErrorChain WTResolution(int width, int height, float aspect) override;
  QUtils::ErrorChain WTTileInfo(int a, int b, int c) override;
  QUtils::ErrorChain WTRegion(QUtils::QLRegionData*, int unused, int aux1, int aux2) override;
  QUtils::ErrorChain WTChannelInfo(const RegionChannelList& channels) override;
  QUtils::ErrorChain WTChannelInfo(QUtils::QLRegionData*) override { return step("WTChannelInfo(region)", ""); }
  QUtils::ErrorChain WTCameraInfo(const CameraInfo& camera) override;
  QUtils::ErrorChain WTQuilonInfo(const QUtils::StringHashTable& info) override;
  QUtils::ErrorChain WTRenderRegion(const RenderRegion& region) override;
  QUtils::ErrorChain WTExtraAttributes(const char*) override { return step("WTExtraAttributes", ""); }
  QUtils::ErrorChain WTSceneInfo(const SceneInfo& scene) override;
  QUtils::ErrorChain WTStampText(const char*) override { return step("WTStampText", ""); }
  QUtils::ErrorChain WTMarker(int) override { return step("WTMarker", ""); }

  // The region writer of the threaded .qlimg file.
  QUtils::ErrorChain WTRegionMT(QUtils::QLRegionData* region, int unused, int aux1, int aux2);

 private:
  QUtils::ErrorChain step(const std::string& name, const std::string& args);
  FileLog& log_;
  std::string kind_;
};

// Installs makers that hand out fake files logging to log; the destructor removes them again.
// Puts the fakes in place and restores the makers it found.
class FakeMakers {
 public:
  explicit FakeMakers(FileLog& log);
  ~FakeMakers();

 private:
  RenderImageFileMakers saved;
};

}  // namespace writertest
