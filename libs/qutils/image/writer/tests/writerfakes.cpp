/*
 * Stands in for a multi-channel pixel buffer and for render image files, so that writer tests can
 * check which calls were made. The file operations here turn their arguments into text and hand it
 * to step(), which logs the call and decides whether it fails. While a FakeMakers object lives,
 * the installed makers build files that write to the one log behind activeLog, so that log has to
 * outlive them.
 */
#include "writerfakes.h"

#include <cstring>

#include "qutils/image/renderimagesaving.h"
#include "qutils/imagestatus.h"
#include "qutils/stringhashtable.h"

namespace writertest {

// The cast picks the base that the id names, because the address can differ between bases. An id
// that was not offered falls through to PluginBase.
PluginInterface* FakeChannelImage::getInterface(int id) {
  if (offerConverter_ && id == QUtils::PixelBufferInterface2::ID) return static_cast<QUtils::PixelBufferInterface2*>(this);
  if (offerFlags_ && id == QUtils::PixelBufferInterface3::ID) return static_cast<QUtils::PixelBufferInterface3*>(this);
  return PluginBase::getInterface(id);
}

// The name handed out points into channels_, so it is good only while this image lives. An index
// out of range returns 0 and leaves info as it was.
int FakeChannelImage::getChannelInfo(int index, ChannelInfo& info) {
  if (index < 0 || index >= int(channels_.size())) return 0;
  info.type = channels_[index].type;
  info.name = channels_[index].name.c_str();
  info.id = channels_[index].id;
  return 1;
}

int FakeChannelImage::findChannel(int id) {
  for (size_t i = 0; i < channels_.size(); ++i)
    if (channels_[i].id == id) return int(i);
  return -1;
}

int FakeChannelImage::getChannelPixels(int channel, int, const QUtils::ImageRect& rect, int format, int, void* buffer,
                                       int, int, PixelCorrector**) {
  if (channel < 0 || channel >= int(channels_.size())) return 0;
  // A caller that reads the image in bands asks for the same channel several times; noting only
  // the band at row 0 gives one entry per pass.
  if (rect.y0 == 0) savedChannels.push_back(channel);
  // Rows are taken as packed: a 4-byte format and an 8 x 2 rectangle fill 4 * 8 * 2 = 64 bytes.
  std::memset(buffer, 0x40, size_t(QUtils::getPixelFormatSize(format)) * size_t(rect.width) * size_t(rect.height));
  return 1;
}

int FakeChannelImage::convertPixels(int channel, int alpha, const QUtils::ImageRect& rect, int format, int bytes,
                                    void* buffer, int order, int n, PixelCorrector** c, int mode) {
  modes.push_back(mode);
  return getChannelPixels(channel, alpha, rect, format, bytes, buffer, order, n, c);
}

int FakeChannelImage::getChannelFlags(int index) {
  return index >= 0 && index < int(channels_.size()) ? channels_[index].flags : 0;
}

QUtils::ErrorChain FakeRenderImageFile::step(const std::string& name, const std::string& args) {
  // Logging comes before the failure check, so the failing call is in the record too. Kind "exr",
  // name "WriteHeader" and args "5" give "exr:WriteHeader 5"; without args there is no trailing
  // space.
  log_.calls.push_back(args.empty() ? kind_ + ":" + name : kind_ + ":" + name + " " + args);
  // failAt is compared with the bare name, so it hits files of either kind.
  if (name == log_.failAt) return QUtils::makeError("fake", 99, "%s failed", name.c_str());
  return QUtils::ErrorChain();
}

QUtils::ErrorChain FakeRenderImageFile::Create(const char* path, PStream* stream) {
  return step("Create", std::string(path) + (stream ? " stream" : ""));
}

QUtils::ErrorChain FakeRenderImageFile::WTResolution(int width, int height, float aspect) {
  return step("WTResolution", std::to_string(width) + "x" + std::to_string(height) + " " + std::to_string(aspect));
}

QUtils::ErrorChain FakeRenderImageFile::WTTileInfo(int a, int b, int c) {
  return step("WTTileInfo", std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c));
}

QUtils::ErrorChain FakeRenderImageFile::WTRegion(QUtils::QLRegionData*, int unused, int aux1, int aux2) {
  return step("WTRegion", std::to_string(unused) + "," + std::to_string(aux1) + "," + std::to_string(aux2));
}

QUtils::ErrorChain FakeRenderImageFile::WTRegionMT(QUtils::QLRegionData*, int unused, int aux1, int aux2) {
  return step("WTRegionMT", std::to_string(unused) + "," + std::to_string(aux1) + "," + std::to_string(aux2));
}

QUtils::ErrorChain FakeRenderImageFile::WTChannelInfo(const RegionChannelList& channels) {
  return step("WTChannelInfo", std::to_string(channels.count));
}

QUtils::ErrorChain FakeRenderImageFile::WTCameraInfo(const CameraInfo& camera) {
  return step("WTCameraInfo", std::to_string(camera.cameraFov));
}

QUtils::ErrorChain FakeRenderImageFile::WTQuilonInfo(const QUtils::StringHashTable& info) {
  // Clearing first keeps only the last table. A value without text is stored as an empty string,
  // since std::string cannot be built from a null pointer.
  log_.renderInfo.clear();
  for (auto it = info.begin(); it != info.end(); it.next()) log_.renderInfo[it.key()] = it.value().ptr() ? it.value().ptr() : "";
  return step("WTQuilonInfo", std::to_string(log_.renderInfo.size()));
}

QUtils::ErrorChain FakeRenderImageFile::WTRenderRegion(const RenderRegion& region) {
  std::string text;
  for (int v : region.values) text += (text.empty() ? "" : ",") + std::to_string(v);
  return step("WTRenderRegion", text);
}

QUtils::ErrorChain FakeRenderImageFile::WTSceneInfo(const SceneInfo& scene) {
  return step("WTSceneInfo", std::to_string(scene.value) + " " + (scene.text ? scene.text : "(null)"));
}

namespace {
// The makers are plain functions with no context argument, so they find the log through this
// pointer.
FileLog* activeLog = nullptr;

RIFileBase* newExr() { return new FakeRenderImageFile(*activeLog, "exr"); }
RIFileBase* newQLImg() { return new FakeRenderImageFile(*activeLog, "qlimg"); }
QUtils::ErrorChain regionMT(RIFileBase* file, QUtils::QLRegionData* region, int unused, int aux1, int aux2) {
  // The cast holds because both makers create FakeRenderImageFile objects.
  return static_cast<FakeRenderImageFile*>(file)->WTRegionMT(region, unused, aux1, aux2);
}
}  // namespace

// The initialiser saves the makers in force before the fakes replace them. With a single
// activeLog, only one FakeMakers may be alive at a time.
FakeMakers::FakeMakers(FileLog& log) : saved(getRenderImageFileMakers()) {
  activeLog = &log;
  RenderImageFileMakers makers;
  makers.newExrFile = newExr;
  makers.newQLIMGFile = newQLImg;
  makers.writeRegionMT = regionMT;
  setRenderImageFileMakers(makers);
}

FakeMakers::~FakeMakers() {
  setRenderImageFileMakers(saved);
  activeLog = nullptr;
}

}  // namespace writertest
