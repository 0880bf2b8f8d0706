// Regions, images and a recording progress sink for the engine tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "denoise/denoiseimage.h"
#include "renderimage/RIFileBase.h"
#include "qutils/framebuffer/regiondata.h"
#include "recordingprogress.h"

namespace denoisetest {

struct ChannelSpec {
  int type;
  int id;
  const char* name;
};

// A w x h region with the channels, every float zero.
std::unique_ptr<QUtils::QLRegionData> makeRegion(int w, int h, const std::vector<ChannelSpec>& channels);
// Float c of pixel (x, y) of a channel.
float& at(QUtils::QLRegionData& region, int channel, int x, int y, int c = 0);
// Sets every pixel of a channel to f(x, y, component).
void fill(QUtils::QLRegionData& region, int channel, const std::function<float(int, int, int)>& f);

// An image of its own, three floats per pixel, filled by f(x, y, component).
std::unique_ptr<DenoiseImage> makeImage(int w, int h, const std::function<float(int, int, int)>& f);

// Writes every channel of the region in full floats through the file object, so the values
// read back exactly; false when a step fails.
bool writeRegion(RIFileBase& file, const std::string& path, QUtils::QLRegionData& region, float aspect);
// The same through the writer the name's extension selects.
bool writeRegion(const std::string& path, QUtils::QLRegionData& region);

using grainwashtest::RecordingProgress;

}  // namespace denoisetest
