// The fragment side of region data: handing fragments out, the value-block templates, the id
// lists, and resolving a pixel's fragments into the channels.
#include <cmath>
#include <cstring>
#include <new>

#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/regiondata.h"

namespace QUtils {

// Takes a fragment and a value block from their pools. The block size comes from
// prepareValueBlocks, so that has to run before fragments are handed out.
Fragment* QLRegionData::allocFragment() {
  QLFragment* f = fragmentPool.take();
  f->next = nullptr;
  try {
    f->values = valuePool.take();
  } catch (...) {
    // Returns the fragment to its pool before rethrowing, so a failed value block does not lose
    // it.
    fragmentPool.give(f);
    throw;
  }
  f->region = this;
  f->markChanged();
  f->reset(0);
  return f;
}

int QLRegionData::freeFragment(Fragment* fragment) {
  QLFragment* f = static_cast<QLFragment*>(fragment);
  if (!f) return 0;
  // The value block goes back first, while the fragment still points to it. prepareValueBlocks
  // keeps the block size at 8 bytes or more, so blocks it has sized pass this test.
  if (f->values && valuePool.elementSize >= 8) valuePool.give(f->values);
  f->values = nullptr;
  f->region = nullptr;
  fragmentPool.give(f);
  return 0;
}

// Restarts both pools together, because fragments point into the value blocks; earlier fragments
// must not be used afterwards.
int QLRegionData::clearFragments() {
  fragmentPool.restart();
  valuePool.restart();
  return 0;
}

void QLRegionData::prepareValueBlocks() {
  valuePool.restart();
  const int previous = templateBytes;
  long long bytes = 0;
  for (int i = 0; i < channels.count; ++i) bytes += channels[i].fragmentSize;
  // Values of 12 and 4 bytes give a block of 16; with no fragment values at all the block is still
  // 8 bytes.
  templateBytes = static_cast<int>(bytes < 8 ? 8 : bytes);
  if (templateBytes != valuePool.elementSize || valuePool.elementsPerBlock != 1000) {
    valuePool.freeMem();
    valuePool.elementSize = templateBytes;
    valuePool.elementsPerBlock = 1000;
  }
  for (int m = 0; m < 3; ++m) {
    if (!templates[m] || templateBytes != previous) {
      delete[] templates[m];
      templates[m] = new (std::nothrow) unsigned char[static_cast<std::size_t>(templateBytes)];
      // A failed allocation leaves this template null and the next one is still tried, so users
      // must test each pointer.
      if (!templates[m]) continue;
    }
    // Zeroing first gives channels without a handler a defined value. The handlers then write
    // their part for template m.
    std::memset(templates[m], 0, static_cast<std::size_t>(templateBytes));
    for (int i = 0; i < channels.count; ++i) {
      const ChannelRecord& r = channels[i];
      if (r.fragmentSize > 0 && r.handler && r.fragmentOffset >= 0 &&
          static_cast<long long>(r.fragmentOffset) + r.fragmentSize <= templateBytes)
        r.handler->resetValue(templates[m] + r.fragmentOffset, m);
    }
  }
}

void QLRegionData::buildIdLists() {
  idLists.setCount(ID_LIST_HEADS);
  for (int k = 0; k < ID_LIST_HEADS; ++k) idLists[k] = nullptr;
  // The nodes are sized once, before pointers to them are stored, since a later resize could move
  // them.
  idNodes.setCount(channels.count);
  for (int i = 0; i < idNodes.count; ++i) idNodes[i] = IdListNode();
  int used = 0;
  for (int i = 0; i < channels.count; ++i) {
    const ChannelRecord& r = channels[i];
    if (r.fragmentSize == 0) continue;
    // Ids outside 1 to ID_LIST_HEADS - 1 share list 0. Nodes are pushed at the front, so channels
    // added later come first in their list.
    const int head = r.id >= 1 && r.id < ID_LIST_HEADS ? r.id : 0;
    IdListNode& node = idNodes[used++];
    node.channel = i;
    node.next = idLists[head];
    idLists[head] = &node;
  }
}

// Picks the front fragment with the greatest key and the blend fragment, the last one with id -2
// or else the list's head. Ids -2 and -3 cannot become front. The comparison is strict, so with
// keys 0.2, 0.7 and 0.7 the second fragment wins.
void QLRegionData::resolveFragments(int x, int y, InterfaceList& list) {
  Fragment* front = nullptr;
  Fragment* blend = list.head;
  float best = -1e28f;
  int count = 0;
  for (Fragment* f = list.head; f; f = f->next) {
    ++count;
    const int id = f->getId();
    float w = 0.0f;
    f->getValue(10, &w);
    float key = w;
    if (resolveByDepthPerWeight) {
      float d = 0.0f;
      f->getValue(5, &d);
      key = d / w;
      if (key > best && id >= -1) {
        front = f;
        best = key;
      } else if (id == -2) {
        blend = f;
      }
    } else if (key > best) {
      if (id == -2) {
        blend = f;
      } else if (id != -3) {
        front = f;
        best = key;
      }
    } else if (id == -2) {
      blend = f;
    }
  }
  // Blend is null just for an empty list, and then nothing is written. Front may still be null
  // here.
  if (!blend) return;
  writeResolvedPixel(x, y, front, blend, list, count);
}

void QLRegionData::writeResolvedPixel(int x, int y, Fragment* front, Fragment* blend, InterfaceList& list,
                                      int count) {
  if (!blend) return;
  float weight = 0.0f;
  if (front) front->getValue(10, &weight);
  const long long index = (static_cast<long long>(x) - x0) + (static_cast<long long>(y) - y0) * width;
  for (int i = channels.count - 1; i >= 0; --i) {
    ChannelRecord& r = channels[i];
    if (!r.handler) continue;
    if (r.buffer) {
      // A pixel outside the buffer is not written.
      if (index < 0 || index >= r.buffer->blockPixelCapacity) continue;
      void* pixel = r.buffer->element(static_cast<int>(index));
      // A handler that offers the merge interface gets the whole fragment list; the others get
      // just front and blend.
      PluginInterface* iface = r.handler->getInterface(FragmentMergeInterface::QUERY_ID);
      if (auto* merge = dynamic_cast<FragmentMergeInterface*>(iface))
        merge->mergeFragments(x, y, pixel, list, count, channels.data, channels.count, static_cast<int>(index));
      else
        r.handler->writePixel(x, y, pixel, front, blend, weight, i);
    } else if (r.flags & ChannelFlags::NoBuffer) {
      r.handler->writePixel(x, y, nullptr, front, blend, weight, i);
    }
  }
}

// Runs the enabled tests in turn and returns 1 at the first difference. Looking up id -2 may add a
// fragment to either list.
int QLRegionData::samplesDiffer(InterfaceList& a, void*, InterfaceList& b, float w) {
  Fragment* fa = a.findOrCreate(-2);
  Fragment* fb = b.findOrCreate(-2);
  if (!fa || !fb) return 0;
  if (compareObjectIds) {
    int ia = 0, ib = 0;
    fa->getValue(6, &ia);
    fb->getValue(6, &ib);
    if (ia != ib) return 1;
  }
  if (compareNormals) {
    float na[3] = {}, nb[3] = {};
    fa->getValue(7, na);
    fb->getValue(7, nb);
    const double la = static_cast<double>(na[0]) * na[0] + static_cast<double>(na[1]) * na[1] +
                      static_cast<double>(na[2]) * na[2];
    const double lb = static_cast<double>(nb[0]) * nb[0] + static_cast<double>(nb[1]) * nb[1] +
                      static_cast<double>(nb[2]) * nb[2];
    // A zero-length normal gives no direction to compare, so the test is passed over.
    if (la > 0.0 && lb > 0.0) {
      double d = static_cast<double>(na[0]) * nb[0] + static_cast<double>(na[1]) * nb[1] +
                 static_cast<double>(na[2]) * nb[2];
      d = d < 0.0 ? 0.0 : (d > 1.0 ? 1.0 : d);
      const double t = normalThreshold;
      // Both sides are squared, so no root of w is needed. With w 1 and threshold 0.1, a dot
      // product of 0.95 gives 0.0025 against 0.01 and passes as equal, while 0.85 gives 0.0225 and
      // differs. The dot product is not divided by the lengths, so unit normals are expected.
      if (w * (1.0 - d) * (1.0 - d) > t * t) return 1;
    }
  }
  if (compareDepth) {
    float da = 0.0f, db = 0.0f;
    fa->getValue(5, &da);
    fb->getValue(5, &db);
    return std::fabs(db - da) > depthThreshold ? 1 : 0;
  }
  return 0;
}

}  // namespace QUtils
