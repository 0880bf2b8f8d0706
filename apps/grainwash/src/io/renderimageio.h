// Reading render images into a region and writing the denoised colour back, as .qlimg or
// multi-channel OpenEXR chosen by the file name.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "qutils/criticalsection.h"
#include "qutils/errorchain.h"
#include "qutils/framebuffer/regionchannelcallback.h"
#include "qutils/table.h"
#include "renderimage/RIFileBase.h"

namespace QUtils {
class QLRegionData;
class ProgressCallback;

// The colour channel of a written image: three floats, id 126, "RGB color".
class RGBChannelCallback : public RegionChannelCallback {
 public:
  void initPixels(void* pixels, int count) override;
  void setValue(void* value, const void* source) override;
  int getType() override { return 2; }
  int getId() override { return 126; }
  const char* getName() override { return "RGB color"; }
  int getFlags() override { return 1; }
};
}  // namespace QUtils

// Fills a region from the records of a render image file; channel data may arrive from several
// threads at once, each channel under its own lock. Channel data it cannot store whole (a channel
// not in the list, pixels outside the image or of another size than the channel's) is noted for
// warnings after the read.
class ReadRegionDataCb : public RIFileCallback {
 public:
  static constexpr int MAX_CHANNELS = 4096;

  enum class Dropped { NotListed, Outside, PartlyOutside, OtherSize };
  // The channel data records of one channel dropped (or clipped) for one reason: how many, and
  // the first of them by position.
  struct DroppedRecords {
    int count = 0;
    int x0 = 0, y0 = 0, width = 0, height = 0;
    int bytesPerPixel = 0;
  };

  explicit ReadRegionDataCb(QUtils::QLRegionData* region);
  ~ReadRegionDataCb();
  ReadRegionDataCb(const ReadRegionDataCb&) = delete;
  ReadRegionDataCb& operator=(const ReadRegionDataCb&) = delete;

  int setImageSize(int width, int height, float pixelAspect) override;
  int setChannelCount(int count) override;
  int addChannel(int index, int type, int id, const char* name) override;
  int writePixels(QUtils::ChunkedBuffer* pixels, int pixelCount, int index, int x0, int y0, int width, int height,
                  int aux1, int aux2) override;
  // The region's own channel buffer, made without clearing, when the channel's type has pixels of
  // that size and the image is the region's; the reader then fills it in place.
  QUtils::ChunkedBuffer* channelStore(int index, int width, int height, int bytesPerPixel) override;
  void storeFilled(int index) override;
  // Frees the stores handed out and not reported filled (after a read that failed).
  void dropUnfilledStores();
  bool setCameraInfo(const CameraInfo& camera) override;
  bool setRenderRegion(const RenderRegion& region) override;
  bool setSceneInfo(SceneInfo& scene) override;
  bool setStamp(PBufStream& stamp) override;
  bool readNote(const char* text) override;
  bool setOverlayTexts(PBufStream& texts) override;

  QUtils::QLRegionData* region;
  float pixelAspect = 1.0f;
  QUtils::Table<unsigned char> stampText;
  QUtils::Table<unsigned char> overlayTexts;
  CameraInfo* cameraOut = nullptr;
  RenderRegion* renderRegionOut = nullptr;
  SceneInfo* sceneInfoOut = nullptr;
  QUtils::CriticalSection defaultLock;
  int channelLockCount = 0;
  QUtils::CriticalSection* channelLocks = nullptr;
  // Which channels of the table an entry of the channel list described.
  std::vector<char> described;
  // Per channel: 1 once its store was handed to the reader, 2 once reported filled.
  std::vector<char> stores;
  // By channel index and reason; guarded by droppedLock.
  std::map<std::pair<int, Dropped>, DroppedRecords> dropped;
  QUtils::CriticalSection droppedLock;

  // One warning per channel and reason noted, naming the channel; at most `lines` of them and
  // then one line for the rest.
  void warnDropped(QUtils::ProgressCallback* progress, const char* name, int lines = 20) const;

 private:
  void noteDropped(int index, Dropped why, int x0, int y0, int width, int height, int bytesPerPixel);
};

// True when the text after the last '.' (the dot included) is ".exr" ignoring ASCII case.
bool hasExrExtension(const char* name);

// Reads the file into the region (emptied first); false after a logged message. The region is
// untouched when the file cannot be opened. Copy targets may be null.
bool readImageFile(QUtils::ProgressCallback* progress, const char* name, QUtils::QLRegionData* region,
                   float* pixelAspect = nullptr, CameraInfo* camera = nullptr, RenderRegion* renderRegion = nullptr,
                   SceneInfo* sceneInfo = nullptr);

// Writes the region's colour as the one channel "RGB color" of a new file under name; nothing
// stays under the name when a step fails.
QUtils::ErrorChain writeImageFile(QUtils::ProgressCallback* progress, QUtils::QLRegionData* source, const char* name);

// Logs "heading: (text)" at error level when the chain holds an error and the heading is set;
// whether it holds one.
bool printFileError(QUtils::ProgressCallback* progress, const QUtils::ErrorChain& error, const char* heading);

// The file object for a name: OpenEXR for an .exr name (the tiled kind for reading, scan-line for
// writing), else .qlimg (multi-threaded for reading).
RIFileBase* newRenderImageFile(const char* name, bool forReading);
