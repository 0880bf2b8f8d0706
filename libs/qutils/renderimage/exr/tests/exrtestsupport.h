// Regions, channel lists, a recording reader callback and OpenEXR tool runs for the OpenEXR
// render image tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qutils/framebuffer/regiondata.h"
#include "renderimage/RIFileBase.h"

namespace ExrTest {

struct Channel {
  int type;
  int id;
  const char* name;
  int flags = 0;
};

// A region of w x h at (x, y) with the channels; component k of pixel (px, py) of channel c is
// value(c, px, py, k).
using Value = std::function<float(int c, int x, int y, int k)>;
std::unique_ptr<QUtils::QLRegionData> makeRegion(int w, int h, const std::vector<Channel>& channels,
                                                 const Value& value, int x = 0, int y = 0);
float defaultValue(int c, int x, int y, int k);

// A channel callback that reports a type, id, name and flags.
class ListChannel : public QUtils::RegionChannelCallback {
 public:
  explicit ListChannel(const Channel& c) : c(c) {}
  void initPixels(void*, int) override {}
  int getType() override { return c.type; }
  int getId() override { return c.id; }
  const char* getName() override { return c.name; }
  int getFlags() override { return c.flags; }
  Channel c;
};

struct ChannelList {
  explicit ChannelList(const std::vector<Channel>& channels);
  std::vector<std::unique_ptr<ListChannel>> owned;
  RegionChannelList list;
};

// Records every call as text and copies the pixels of every writePixels.
class Recorder : public RIFileCallback {
 public:
  int setImageSize(int width, int height, float pixelAspect) override;
  int setChannelCount(int count) override;
  int addChannel(int index, int type, int id, const char* name) override;
  int writePixels(QUtils::ChunkedBuffer* pixels, int size, int index, int x0, int y0, int width, int height,
                  int aux1, int aux2) override;

  std::vector<std::string> calls;
  std::vector<std::vector<float>> pixels;  // by group index
};

// The output of a shell command and whether it exited with 0.
bool run(const std::string& command, std::string* output = nullptr);
bool haveTool(const char* name);

std::string firstMessage(const QUtils::ErrorChain& e);

}  // namespace ExrTest
