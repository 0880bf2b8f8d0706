// Reading a multi-channel OpenEXR file into a render image callback: EXR channels are grouped
// into colour, vector and float channels by their suffixes, and all groups (straight into the
// callback's stores, or batches of them within a memory budget) are read in one pass over the file.
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/channelrecord.h"
#include "qutils/image/exrthreadpool.h"
#include "qutils/image/pixellimit.h"
#include "qutils/processors.h"
#include "renderimage/exr/ExrFile.h"
#include "renderimage/renderelements.h"

using QUtils::ChannelType;
using QUtils::CharString;
using QUtils::ErrorChain;

namespace {

const int kBlockBytes = 0x2000000;
// Bytes of group buffers held at once; a larger image is read in one pass per batch of groups.
const int64_t kReadBudget = int64_t(1) << 30;

struct ChannelGroup {
  CharString name;
  CharString componentNames[3];
  int isVector = 0;
};

bool same(const CharString& a, const char* b) { return std::strcmp(a.ptr() ? a.ptr() : "", b) == 0; }

ChannelGroup& findOrAddGroup(std::vector<ChannelGroup>& groups, const char* name) {
  for (ChannelGroup& g : groups)
    if (same(g.name, name)) return g;
  groups.emplace_back();
  groups.back().name = name;
  return groups.back();
}

void groupChannel(std::vector<ChannelGroup>& groups, const Imf::Channel& channel, const char* name) {
  if (!name || channel.type == Imf::UINT) return;
  if (std::strcmp(name, "A") == 0) {
    ChannelGroup& g = findOrAddGroup(groups, "Alpha");
    for (CharString& c : g.componentNames) c = "A";
    return;
  }
  const char* dot = std::strrchr(name, '.');
  const char* suffix = dot ? dot + 1 : name;
  int component = -1, vector = 0;
  if (!std::strcmp(suffix, "R")) component = 0;
  else if (!std::strcmp(suffix, "G")) component = 1;
  else if (!std::strcmp(suffix, "B")) component = 2;
  else if (!std::strcmp(suffix, "X")) component = 0, vector = 1;
  else if (!std::strcmp(suffix, "Y")) component = 1, vector = 1;
  else if (!std::strcmp(suffix, "Z") && dot) component = 2, vector = 1;
  if (component >= 0) {
    CharString groupName = !dot || dot == name ? CharString("RGB") : CharString(name, int(dot - name));
    ChannelGroup& g = findOrAddGroup(groups, groupName.ptr());
    g.componentNames[component] = name;
    g.isVector = vector;
    return;
  }
  findOrAddGroup(groups, name).componentNames[0] = name;
}

// The first earlier component read from the same EXR channel, or -1.
int duplicateOf(const ChannelGroup& g, int c) {
  if (g.componentNames[c].empty()) return -1;
  for (int d = 0; d < c; ++d)
    if (same(g.componentNames[d], g.componentNames[c].ptr())) return d;
  return -1;
}

bool hasUnnamedComponent(const ChannelGroup& g, int components) {
  for (int c = 0; c < components; ++c)
    if (g.componentNames[c].empty()) return true;
  return false;
}

ChannelType groupType(const ChannelGroup& g) {
  int n = 0;
  for (const CharString& c : g.componentNames)
    if (!c.empty()) ++n;
  if (n == 2) return ChannelType::Float2;
  if (n == 3) return g.isVector ? ChannelType::Vector : ChannelType::Color;
  return ChannelType::Float;
}

int componentCount(ChannelType t) {
  switch (t) {
    case ChannelType::Float2:
      return 2;
    case ChannelType::Color:
    case ChannelType::Vector:
      return 3;
    default:
      return 1;
  }
}

// Whether the store has room for w x h elements of that size with no row crossing a block, as
// the reading goes block by block.
bool holdsRows(const QUtils::ChunkedBuffer& store, int w, int h, int element) {
  const int per = store.pixelsPerBlock;
  if (store.bytesPerPixel != element || per < w || int64_t(store.blockPixelCapacity) < int64_t(w) * h) return false;
  if (per % w != 0 && int64_t(per) < int64_t(w) * h) return false;
  for (int b = 0; b < store.blocks.count; ++b)
    if (!store.blocks[b]) return false;
  return true;
}

ErrorChain tooLarge(const char* function, int64_t w, int64_t h) {
  return QUtils::makeError(function, -1, "Error reading OpenExr file: %s (%lld x %lld)",
                           "the image is too large to be read", static_cast<long long>(w), static_cast<long long>(h));
}

}  // namespace

ErrorChain ExrFileDataBase::open() {
  closeInput();
  try {
    EnsureEXRThreadPool();
    inputFile = new EXRInputFile(fileName.ptr() ? fileName.ptr() : "", QUtils::getNumProcessors());
  } catch (const std::exception& e) {
    inputFile = nullptr;
    return QUtils::makeError("ExrFileDataBase::open", -1, "Error opening OpenExr file: %s", e.what());
  }
  return ErrorChain();
}

// Fresh memory costs a page fault and a cleared page for every page the file fills: kept buffers
// (keepReadBuffers) are reshaped for the next read instead.
QUtils::ChunkedBuffer* ExrFileDataBase::groupBuffer(size_t i, int w, int h, int element) {
  if (readBuffers.size() <= i) readBuffers.resize(i + 1);
  if (!readBuffers[i]) readBuffers[i] = std::make_unique<QUtils::ChunkedBuffer>(1, kBlockBytes);
  QUtils::ChunkedBuffer* buffer = readBuffers[i].get();
  // Rows are read a block at a time, so no row may cross from one block into the next.
  auto fits = [&] {
    const int per = buffer->pixelsPerBlock;
    return per >= w && (per % w == 0 || int64_t(per) >= int64_t(w) * h);
  };
  if (!buffer->allocate(w * h, element, kBlockBytes, w) || !fits()) {
    buffer->init(1, kBlockBytes);
    if (!buffer->allocate(w * h, element, kBlockBytes, w) || !fits()) return nullptr;
  }
  buffer->pixelCount = w * h;
  return buffer;
}

int ExrFileDataBase::read(RIFileCallback& callback) {
  readError = ErrorChain();
  const char* const function = "ExrFileDataBase::read";
  if (!inputFile) return fail(QUtils::makeError(function, -1, "Error reading OpenExr file: %s", "the file is not open"));
  try {
    const Imf::Header& header = inputFile->header();
    const Imath::Box2i window = header.dataWindow();
    int64_t sx = 0, sy = 0;
    if (window.max.x >= window.min.x && window.max.y >= window.min.y) {
      sx = int64_t(window.max.x) - window.min.x;
      sy = int64_t(window.max.y) - window.min.y;
    }
    const int64_t w64 = sx + 1, h64 = sy + 1;
    if (w64 > INT_MAX || h64 > INT_MAX) return fail(tooLarge(function, w64, h64));
    const int w = int(w64), h = int(h64);
    // A file whose chunks cannot hold its data window is refused before any buffer is made, and so
    // is an image larger than the pixel limit.
    inputFile->checkChunkTable(header);
    if (ErrorChain refused = QUtils::checkImagePixels(function, w64, h64); refused.isError()) return fail(refused);
    callback.setImageSize(w, h, header.pixelAspectRatio());

    std::vector<ChannelGroup> groups;
    for (auto it = header.channels().begin(); it != header.channels().end(); ++it)
      groupChannel(groups, it.channel(), it.name());

    // Sizes first: every buffer's byte size must be an int and fit the chunked buffers.
    std::vector<int> components(groups.size());
    for (size_t i = 0; i < groups.size(); ++i) {
      components[i] = componentCount(groupType(groups[i]));
      if (w64 * h64 * 4 * components[i] > INT_MAX) return fail(tooLarge(function, w64, h64));
    }

    callback.setChannelCount(int(groups.size()));
    for (size_t i = 0; i < groups.size(); ++i)
      callback.addChannel(int(i), int(groupType(groups[i])), QUtils::renderElementId(groups[i].name.ptr()),
                          groups[i].name.ptr());

    // Reads the groups first .. first + buffers.size() - 1 into their buffers in one pass.
    auto readGroups = [&](size_t first, const std::vector<QUtils::ChunkedBuffer*>& buffers) {
      std::vector<int> rowsPerBlock;
      for (size_t b = 0; b < buffers.size(); ++b) {
        // Every pixel of a component with a name is read; only a group with an unnamed one has
        // bytes left to clear.
        if (hasUnnamedComponent(groups[first + b], components[first + b])) buffers[b]->fill(0);
        rowsPerBlock.push_back(buffers[b]->pixelsPerBlock / w);
      }
      for (int y = 0; y < h;) {
        int n = h - y;
        for (size_t b = 0; b < buffers.size(); ++b) {
          int left = rowsPerBlock[b] - y % rowsPerBlock[b];
          if (left < n) n = left;
        }
        Imf::FrameBuffer frame;
        for (size_t b = 0; b < buffers.size(); ++b) {
          const ChannelGroup& g = groups[first + b];
          const int k = components[first + b];
          const size_t xStride = size_t(4 * k), yStride = size_t(w) * xStride;
          unsigned char* start = buffers[b]->element(y * w);
          // Pixel (x, y) of the data window lands at element (x - min.x) + (y - min.y) x width.
          intptr_t origin = intptr_t(start) - (intptr_t(y) + window.min.y) * intptr_t(yStride) -
                            intptr_t(window.min.x) * intptr_t(xStride);
          for (int c = 0; c < k; ++c)
            if (!g.componentNames[c].empty() && duplicateOf(g, c) < 0)
              frame.insert(g.componentNames[c].ptr(),
                           Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(origin + 4 * c), xStride, yStride, 1, 1, 0.0));
        }
        if (frame.begin() != frame.end()) {
          inputFile->setFrameBuffer(frame);
          inputFile->readPixels(window.min.y + y, window.min.y + y + n - 1);
        }
        // A name read into several components ("A" of Alpha) fills them all.
        for (size_t b = 0; b < buffers.size(); ++b) {
          const ChannelGroup& g = groups[first + b];
          const int k = components[first + b];
          for (int c = 0; c < k; ++c) {
            int from = duplicateOf(g, c);
            if (from < 0) continue;
            unsigned char* p = buffers[b]->element(y * w);
            for (int64_t i = 0; i < int64_t(n) * w; ++i, p += 4 * k) std::memcpy(p + 4 * c, p + 4 * from, 4);
          }
        }
        y += n;
      }
    };

    // The callback's own stores for every group: all groups in one pass, straight into them.
    std::vector<QUtils::ChunkedBuffer*> stores;
    for (size_t i = 0; i < groups.size(); ++i) {
      QUtils::ChunkedBuffer* store = callback.channelStore(int(i), w, h, 4 * components[i]);
      if (!store || !holdsRows(*store, w, h, 4 * components[i])) {
        stores.clear();
        break;
      }
      stores.push_back(store);
    }
    size_t held = 0;
    if (!stores.empty()) {
      readGroups(0, stores);
      for (size_t i = 0; i < groups.size(); ++i) callback.storeFilled(int(i));
    }
    for (size_t first = 0; stores.empty() && first < groups.size();) {
      // A batch of groups within the budget, at least one.
      size_t last = first;
      int64_t bytes = w64 * h64 * 4 * components[first];
      while (last + 1 < groups.size() && bytes + w64 * h64 * 4 * components[last + 1] <= kReadBudget) {
        ++last;
        bytes += w64 * h64 * 4 * components[last];
      }
      held = std::max(held, last - first + 1);
      std::vector<QUtils::ChunkedBuffer*> buffers;
      for (size_t g = first; g <= last; ++g) {
        QUtils::ChunkedBuffer* buffer = groupBuffer(g - first, w, h, 4 * components[g]);
        if (!buffer)
          return fail(QUtils::makeError(function, -1, "Error reading OpenExr file: %s",
                                        "cannot allocate the channel buffers"));
        buffers.push_back(buffer);
      }
      readGroups(first, buffers);
      for (size_t b = 0; b < buffers.size(); ++b) {
        const int g = int(first + b);
        callback.writePixels(buffers[b], w * h * 4 * components[size_t(g)], g, 0, 0, w, h, 0, 0);
        if (!keepReadBuffers) readBuffers[b].reset();
      }
      first = last + 1;
    }
    // Buffers an earlier file needed beyond these groups are not held on.
    readBuffers.resize(held);
  } catch (const std::exception& e) {
    return fail(QUtils::makeError(function, -1, "Error reading OpenExr file: %s", e.what() ? e.what() : "NULL"));
  } catch (...) {
    return fail(QUtils::makeError(function, -1, "Error reading OpenExr file: %s", "unknown exception"));
  }
  return 0;
}

int ExrFileDataBase::fail(ErrorChain error) {
  readError = error;
  return -1;
}
