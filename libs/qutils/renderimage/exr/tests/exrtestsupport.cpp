/*
 * Builds the inputs and captures the results of the OpenEXR writer and reader tests. makeRegion
 * turns a list of channels and a value function into a filled region, while ChannelList wraps the
 * same channel descriptions as callbacks for code that takes a channel list. Recorder sits on the
 * reader's side, turning each callback into a line of text and keeping the pixels for exact
 * comparison. The shell helpers run command-line tools and hand back their text.
 */
#include "exrtestsupport.h"

#include <cstdio>
#include <cstring>

#include "qutils/chunkedbuffer.h"

namespace ExrTest {

// Each argument shifts the result by its own step, so swapped components or rows show up: c 0, x
// 2, y 1, k 1 gives 0.125 + 0.02 + 0.5 + 0.25 = 0.895.
float defaultValue(int c, int x, int y, int k) { return 0.125f * float(c + 1) + 0.01f * float(x) + 0.5f * float(y) + float(k) * 0.25f; }

std::unique_ptr<QUtils::QLRegionData> makeRegion(int w, int h, const std::vector<Channel>& channels,
                                                 const Value& value, int x, int y) {
  auto region = std::make_unique<QUtils::QLRegionData>();
  QUtils::ImageRect rect;
  rect.set(x, y, x + w, y + h);
  region->setRegion(rect);
  region->setNumChannels(int(channels.size()));
  for (size_t i = 0; i < channels.size(); ++i) {
    region->setChannelInfo(int(i), channels[i].type, channels[i].id, channels[i].name);
    region->channels[int(i)].flags |= channels[i].flags;
  }
  region->allocateBuffers();
  for (size_t i = 0; i < channels.size(); ++i) {
    QUtils::ChunkedBuffer* b = region->channels[int(i)].buffer;
    // A channel can be listed in the region without having a buffer, and then has no pixels to
    // fill.
    if (!b) continue;
    int components = b->bytesPerPixel / 4;
    for (int py = 0; py < h; ++py)
      for (int px = 0; px < w; ++px)
        for (int k = 0; k < components; ++k) {
          // The function gets coordinates inside the region, not image coordinates, so a region
          // placed at x 64 still starts with value(c, 0, 0, k).
          float v = value(int(i), px, py, k);
          if (channels[i].type == 4) {
            // Integer channels keep two decimals of the value and drop the rest: 0.125 is stored
            // as 12.
            int32_t n = int32_t(v * 100.0f);
            std::memcpy(b->element(py * w + px) + 4 * k, &n, 4);
          } else {
            std::memcpy(b->element(py * w + px) + 4 * k, &v, 4);
          }
        }
  }
  return region;
}

ChannelList::ChannelList(const std::vector<Channel>& channels) {
  for (const Channel& c : channels) owned.push_back(std::make_unique<ListChannel>(c));
  list.setCount(int(owned.size()));
  // The list holds plain pointers into owned, so owned has to live as long as the list is used.
  for (size_t i = 0; i < owned.size(); ++i) list[int(i)] = owned[i].get();
}

int Recorder::setImageSize(int width, int height, float pixelAspect) {
  char text[100];
  std::snprintf(text, sizeof text, "size %d %d %g", width, height, pixelAspect);
  calls.push_back(text);
  return 1;
}

int Recorder::setChannelCount(int count) {
  calls.push_back("count " + std::to_string(count));
  // A new count drops the pixels of earlier calls; zero or a negative count leaves no slots.
  pixels.assign(size_t(count > 0 ? count : 0), {});
  return 1;
}

int Recorder::addChannel(int index, int type, int id, const char* name) {
  calls.push_back("add " + std::to_string(index) + " " + std::to_string(type) + " " + std::to_string(id) + " " +
                  (name ? name : "(null)"));
  return 1;
}

int Recorder::writePixels(QUtils::ChunkedBuffer* buffer, int size, int index, int x0, int y0, int width, int height,
                          int aux1, int aux2) {
  char text[160];
  std::snprintf(text, sizeof text, "pixels %d %d %d %d %d %d %d %d", index, size, x0, y0, width, height, aux1, aux2);
  calls.push_back(text);
  // A call with an index outside the announced count, or without a buffer, is still recorded as
  // text but copies nothing.
  if (index >= 0 && size_t(index) < pixels.size() && buffer) {
    int n = width * height;
    int floats = buffer->bytesPerPixel / 4;
    std::vector<float>& out = pixels[size_t(index)];
    out.resize(size_t(n) * size_t(floats));
    for (int i = 0; i < n; ++i) std::memcpy(&out[size_t(i) * size_t(floats)], buffer->element(i), size_t(floats) * 4);
  }
  return 1;
}

bool run(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return false;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  // The output is handed over even when the command fails, because the text usually tells why.
  int status = pclose(pipe);
  if (output) *output = text;
  return status == 0;
}

bool haveTool(const char* name) { return run(std::string("command -v ") + name + " >/dev/null"); }

std::string firstMessage(const QUtils::ErrorChain& e) { return e.getRecord() ? e.getRecord()->message : ""; }

}  // namespace ExrTest
