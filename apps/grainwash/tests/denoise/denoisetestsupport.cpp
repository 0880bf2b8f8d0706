/*
 * Builds small float regions and images for the tests and writes regions to files. makeRegion
 * allocates and zeroes the channels, after which fill and the tests reach single floats through
 * at. The writers pass a region through the file object's calls in a fixed order and reduce the
 * outcome to a bool.
 */
#include "denoisetestsupport.h"

#include <cstdio>

#include "io/renderimageio.h"
#include "qutils/chunkedbuffer.h"

namespace denoisetest {

std::unique_ptr<QUtils::QLRegionData> makeRegion(int w, int h, const std::vector<ChannelSpec>& channels) {
  auto region = std::unique_ptr<QUtils::QLRegionData>(new QUtils::QLRegionData);
  QUtils::ImageRect rect;
  rect.set(0, 0, w, h);
  region->setRegion(rect);
  region->setNumChannels(int(channels.size()));
  for (int i = 0; i < int(channels.size()); ++i)
    region->setChannelInfo(i, channels[size_t(i)].type, channels[size_t(i)].id, channels[size_t(i)].name);
  region->allocateBuffers();
  for (int i = 0; i < region->channels.count; ++i) {
    region->allocateChannelBuffer(i);
    if (region->channels[i].buffer) region->channels[i].buffer->fill(0);
  }
  return region;
}

// Pixels are numbered row by row: in a region 10 wide, (3, 2) is element 23. Nothing is
// range-checked, and the channel's buffer must exist.
float& at(QUtils::QLRegionData& region, int channel, int x, int y, int c) {
  QUtils::ChunkedBuffer* b = region.channels[channel].buffer;
  return reinterpret_cast<float*>(b->element(y * region.getWidth() + x))[c];
}

void fill(QUtils::QLRegionData& region, int channel, const std::function<float(int, int, int)>& f) {
  const int floats = region.channels[channel].buffer->bytesPerPixel / 4;
  for (int y = 0; y < region.getHeight(); ++y)
    for (int x = 0; x < region.getWidth(); ++x)
      for (int c = 0; c < floats; ++c) at(region, channel, x, y, c) = f(x, y, c);
}

std::unique_ptr<DenoiseImage> makeImage(int w, int h, const std::function<float(int, int, int)>& f) {
  auto image = std::make_unique<DenoiseImage>();
  image->allocate(w, h, 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) image->rowPtr(y)[3 * x + c] = f(x, y, c);
  return image;
}

bool writeRegion(RIFileBase& file, const std::string& path, QUtils::QLRegionData& region, float aspect) {
  // Each step runs only if those before it succeeded, so the first error skips the rest, Close()
  // included.
  QUtils::ErrorChain e = file.Create(path.c_str(), nullptr);
  if (!e.isError()) e = file.WriteHeader(0x20);
  if (!e.isError()) e = file.WTResolution(region.getWidth(), region.getHeight(), aspect);
  if (!e.isError()) e = file.WTChannelInfo(&region);
  if (!e.isError()) e = file.WTRegion(&region, 0, 0, 0);
  if (!e.isError()) e = file.Close();
  return !e.isError();
}

bool writeRegion(const std::string& path, QUtils::QLRegionData& region) {
  std::unique_ptr<RIFileBase> file(newRenderImageFile(path.c_str(), false));
  // A null file object gives false before it is dereferenced.
  return file && writeRegion(*file, path, region, 1.0f);
}

}  // namespace denoisetest
