// Regions, images and a recording progress sink for the engine tests.
#pragma once

#include <cstdarg>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "denoise/denoiseimage.h"
#include "qutils/framebuffer/regiondata.h"
#include "qutils/interfaces/progress.h"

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

class RecordingProgress : public QUtils::ProgressCallback {
 public:
  struct Line {
    int level;
    std::string text;
  };
  void log(int flags, int level, const char* format, ...) override;
  int checkAbort() override { return abortAnswer; }
  int getAbort() override { return abortAnswer; }
  void setAbort(int value) override { abortAnswer = value; }
  bool has(const std::string& text) const;
  int count(const std::string& text) const;

  std::vector<Line> lines;
  int abortAnswer = 0;
};

}  // namespace denoisetest
