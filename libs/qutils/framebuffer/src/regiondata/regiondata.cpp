/*
 * Manages a region's channel records, its rectangle and the chunked pixel buffer behind each
 * channel. Channels and the rectangle have to be set before allocateBuffers, which sizes the
 * buffers from them and then prepares the fragment value blocks and id lists. The shared
 * pixelCapacity holds the pixel count the buffers are sized for, with 0 meaning not yet sized. A
 * buffer flagged ForeignBuffer belongs to someone else and is not deleted here. Pixels enter
 * through writeChannelPixels, which clips them to the rectangle, and leave through
 * getChannelPixels.
 */
#include "qutils/framebuffer/regiondata.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "qutils/chunkedbuffer.h"
#include "regionnames.h"
#include "qutils/sysinfo.h"

namespace QUtils {

namespace {

// Gives the first count pixels of the buffer their initial value, block by block.
void initialisePixels(ChunkedBuffer& buffer, RegionChannelCallback* handler, std::int64_t count) {
  for (int b = 0; b < buffer.blocks.count && count > 0; ++b) {
    // Full blocks first, then the remainder: 2500 pixels in blocks of 1000 are initialised as
    // 1000, 1000 and 500.
    const int n = static_cast<int>(std::min<std::int64_t>(count, buffer.pixelsPerBlock));
    if (handler)
      handler->initPixels(buffer.blocks[b], n);
    else
      std::memset(buffer.blocks[b], 0, static_cast<std::size_t>(n) * buffer.bytesPerPixel);
    count -= n;
  }
}

// Copies n pixels in pieces that end at a block boundary of either buffer.
void copyRun(ChunkedBuffer& to, int toIndex, const ChunkedBuffer& from, int fromIndex, int n) {
  const std::size_t bpp = static_cast<std::size_t>(to.bytesPerPixel);
  while (n > 0) {
    // Both buffers may have different block sizes. Copying 300 pixels from index 900 in blocks of
    // 1000 to index 50 in blocks of 400 takes min(300, 100, 350) = 100 first, then min(200, 1000,
    // 250) = 200. Both must have the same bytes per pixel, which the caller checks.
    const int piece = std::min({n, from.pixelsPerBlock - fromIndex % from.pixelsPerBlock,
                                to.pixelsPerBlock - toIndex % to.pixelsPerBlock});
    std::memcpy(to.element(toIndex), from.element(fromIndex), piece * bpp);
    toIndex += piece;
    fromIndex += piece;
    n -= piece;
  }
}

bool holds(const ChunkedBuffer& buffer, std::int64_t first, std::int64_t n) {
  return first >= 0 && first + n <= buffer.blockPixelCapacity;
}

}  // namespace

QLRegionData::QLRegionData() { initFields(); }

QLRegionData::~QLRegionData() {
  // Runs first because it walks the channel records to delete their buffers; the storage of the
  // records goes last.
  freeChannels();
  valuePool.freeMem();
  fragmentPool.freeMem();
  idNodes.freeMem();
  idLists.freeMem();
  channels.freeMem();
}

void QLRegionData::initFields() {
  pixelCapacity.store(0, std::memory_order_relaxed);
  x0 = x1 = y0 = y1 = 0;
  width = height = 0;
  compareObjectIds = compareNormals = compareDepth = 0;
  normalThreshold = 0.1f;
  depthThreshold = 10.0f;
  spareThreshold = 0.15f;
  resolveByDepthPerWeight = 0;
  readHostName();
  // Overwrites the pointers without deleting, so templates that are still allocated must be freed
  // before this is called.
  templates[0] = templates[1] = templates[2] = nullptr;
  coverage = nullptr;
  templateBytes = 0;
}

void QLRegionData::readHostName() {
  unsigned size = HOST_NAME_SIZE - 1;
  std::memset(hostName, 0, sizeof hostName);
  // A nonzero result means failure, and the array is cleared again so that no partial name
  // remains.
  if (getComputerName(hostName, size) != 0) std::memset(hostName, 0, sizeof hostName);
}

std::int64_t QLRegionData::rectangleArea() const {
  return static_cast<std::int64_t>(std::max(width, 0)) * std::max(height, 0);
}

int QLRegionData::rectanglePixels() const {
  const std::int64_t pixels = rectangleArea();
  // An area beyond INT_MAX, such as 50000 by 50000, becomes 0, which allocateChannelBuffer treats
  // as no storage.
  return pixels > INT_MAX ? 0 : static_cast<int>(pixels);
}

void QLRegionData::deleteOwnedBuffers() {
  for (int i = channels.count - 1; i >= 0; --i) {
    ChannelRecord& r = channels[i];
    if (r.flags & ChannelFlags::ForeignBuffer) continue;
    delete r.buffer;
    r.buffer = nullptr;
  }
}

void QLRegionData::freeIdLists() {
  idLists.freeMem();
  idNodes.freeMem();
}

// Drops buffers, fragments and templates and returns the rectangle and thresholds to their
// defaults. The channel records stay in the list with null buffers.
void QLRegionData::freeChannels() {
  for (int i = channels.count - 1; i >= 0; --i) {
    ChannelRecord& r = channels[i];
    if (!(r.flags & ChannelFlags::ForeignBuffer)) delete r.buffer;
    r.buffer = nullptr;
  }
  freeIdLists();
  fragmentPool.freeMem();
  freeTemplates();
  initFields();
}

void QLRegionData::freeBuffers() {
  deleteOwnedBuffers();
  freeIdLists();
  // Zero marks the capacity as unset, so the next allocation sizes itself from the rectangle
  // again.
  pixelCapacity.store(0, std::memory_order_relaxed);
}

void QLRegionData::freeTemplates() {
  for (unsigned char*& t : templates) {
    delete[] t;
    t = nullptr;
  }
}

// Takes the end of the last channel's value as the total, which relies on addChannel laying the
// values end to end.
void QLRegionData::updateFragmentBytes() {
  if (channels.count == 0) {
    fragmentBytes = 0;
    return;
  }
  const ChannelRecord& last = channels[channels.count - 1];
  fragmentBytes = last.fragmentOffset + last.fragmentSize;
}

void QLRegionData::setNumChannels(int n) {
  // The buffers must go while the old records still point to them, since the loop below overwrites
  // each record with a blank one.
  freeBuffers();
  channels.setCount(n);
  for (int i = 0; i < channels.count; ++i) channels[i] = ChannelRecord();
  updateFragmentBytes();
}

void QLRegionData::setChannelInfo(int index, int type, int id, const char* name) {
  if (index < 0 || index >= channels.count) return;
  ChannelRecord& r = channels[index];
  r.id = id;
  r.type = type;
  copyName(r.name, name);
  // The ownership test needs the old flags, so it has to come before they are zeroed below. The
  // channel ends up without a buffer, a handler or a fragment value.
  if (!(r.flags & ChannelFlags::ForeignBuffer)) delete r.buffer;
  r.buffer = nullptr;
  r.handler = nullptr;
  r.fragmentOffset = 0;
  r.fragmentSize = 0;
  r.flags = 0;
  updateFragmentBytes();
}

// Appends a channel described by the handler and returns its index, or -1 for null. The handler
// pointer is kept for later calls and is not deleted here, so it must outlive its use by the
// region.
int QLRegionData::addChannel(RegionChannelCallback* handler) {
  if (!handler) return -1;
  ChannelRecord r;
  r.type = handler->getType();
  copyName(r.name, handler->getName());
  r.id = handler->getId();
  r.flags = handler->getFlags();
  r.handler = handler;
  r.fragmentSize = (r.flags & ChannelFlags::NoFragmentValue) ? 0 : bytesPerChannelType(r.type);
  if (channels.count > 0) {
    const ChannelRecord& previous = channels[channels.count - 1];
    // Values are packed in channel order: 12 bytes at offset 0 put the next value at 12. A channel
    // flagged NoFragmentValue takes 0 bytes, so its successor gets the same offset.
    r.fragmentOffset = previous.fragmentOffset + previous.fragmentSize;
  }
  const int index = channels.count;
  channels.setCount(index + 1);
  channels[index] = r;
  fragmentBytes = r.fragmentOffset + r.fragmentSize;
  return index;
}

int QLRegionData::findChannel(int id) {
  // Searching from the back lets the channel added last win when ids repeat.
  for (int i = channels.count - 1; i >= 0; --i)
    if (channels[i].id == id) return i;
  return -1;
}

int QLRegionData::findChannelByName(const char* name) {
  if (!name) return -1;
  for (int i = channels.count - 1; i >= 0; --i)
    if (namesMatch(channels[i].name, name)) return i;
  return -1;
}

int QLRegionData::getChannelInfo(int index, ChannelInfo& info) {
  if (index < 0 || index >= channels.count) return 0;
  const ChannelRecord& r = channels[index];
  info.type = r.type;
  info.name = r.name;
  info.id = r.id;
  return 1;
}

int QLRegionData::getChannelFlags(int index) {
  if (index < 0 || index >= channels.count) return 0;
  return channels[index].flags;
}

void QLRegionData::getRegion(ImageRect& rect) {
  rect.x0 = x0;
  rect.y0 = y0;
  rect.x1 = x1;
  rect.y1 = y1;
  rect.width = width;
  rect.height = height;
}

// Changes just the rectangle; buffers keep their size until allocateBuffers compares the new area
// with the capacity.
void QLRegionData::setRegion(const ImageRect& rect) {
  x0 = rect.x0;
  y0 = rect.y0;
  x1 = rect.x1;
  y1 = rect.y1;
  // Wrapping differences of extreme corners stay defined; a negative side counts as 0 pixels.
  width = static_cast<int>(static_cast<unsigned>(x1) - static_cast<unsigned>(x0));
  height = static_cast<int>(static_cast<unsigned>(y1) - static_cast<unsigned>(y0));
}

void QLRegionData::allocateChannelBuffer(int index, bool initialise) {
  if (index < 0 || index >= channels.count) return;
  // Reader threads size their own channels at once: the first one to find the capacity unset
  // publishes it, and every thread derives the same value from the rectangle.
  int capacity = pixelCapacity.load(std::memory_order_relaxed);
  if (capacity == 0) {
    const int pixels = rectanglePixels();
    // When another thread was first, compare_exchange_strong loads that thread's value into
    // capacity, and the last operand uses it. An empty or oversized rectangle stores 0, which
    // leaves the capacity unset.
    capacity = pixelCapacity.compare_exchange_strong(capacity, pixels, std::memory_order_relaxed) ? pixels : capacity;
  }
  ChannelRecord& r = channels[index];
  if (r.flags & ChannelFlags::ForeignBuffer) return;
  if (r.flags & ChannelFlags::NoBuffer) {
    delete r.buffer;
    r.buffer = nullptr;
    return;
  }
  // An existing buffer is kept with its contents, whatever initialise says.
  if (r.buffer) return;
  const int bpp = bytesPerChannelType(r.type);
  if (capacity <= 0 || bpp == 0) return;

  ChunkedBuffer* buffer = nullptr;
  try {
    buffer = new ChunkedBuffer(bpp, BLOCK_BYTES);
    // A failed allocation leaves the channel's buffer null and throws nothing, so users of the
    // buffer have to test for null.
    if (!buffer->allocate(capacity, bpp, BLOCK_BYTES, width) || buffer->isEmpty()) {
      delete buffer;
      return;
    }
  } catch (const std::bad_alloc&) {
    delete buffer;
    return;
  }
  r.buffer = buffer;
  if (!initialise) return;
  if (r.handler)
    initialisePixels(*buffer, r.handler, capacity);
  else
    buffer->fill(0);
}

void QLRegionData::allocateBuffers() {
  sizingStamp = 0;
  const std::int64_t pixels = rectangleArea();
  if (pixels > INT_MAX) {
    // No storage for a region this large.
    freeBuffers();
  } else if (pixels > pixelCapacity.load(std::memory_order_relaxed)) {
    deleteOwnedBuffers();
    freeIdLists();
    // Stored before the loop because allocateChannelBuffer would otherwise size the new buffers by
    // the old capacity whenever that is nonzero.
    pixelCapacity.store(static_cast<int>(pixels), std::memory_order_relaxed);
    for (int i = channels.count - 1; i >= 0; --i) allocateChannelBuffer(i);
  }
  prepareValueBlocks();
  buildIdLists();
}

// The source holds w by h pixels whose corner lies at x, y in the same coordinates as the region's
// corners. Parts outside the region are cut off, and the channel's buffer is created first if it
// has none.
void QLRegionData::writeChannelPixels(const ChunkedBuffer* source, int, int index, int x, int y, int w, int h) {
  if (index < 0 || index >= channels.count || !source) return;
  allocateChannelBuffer(index);
  ChunkedBuffer* to = channels[index].buffer;
  if (!to) return;

  const std::int64_t cx0 = std::max(x0, x), cy0 = std::max(y0, y);
  const std::int64_t cx1 = std::min<std::int64_t>(static_cast<std::int64_t>(x) + w, x1);
  const std::int64_t cy1 = std::min<std::int64_t>(static_cast<std::int64_t>(y) + h, y1);
  if (cx0 >= cx1 || cy0 >= cy1) return;
  // Without conversion, rows of another pixel size are all skipped.
  if (to->bytesPerPixel != source->bytesPerPixel || source->isEmpty()) return;

  const std::int64_t run = cx1 - cx0;
  const std::int64_t rows = cy1 - cy0;
  // With x0 10, x 5 and w 20 on the region's first row, the overlap starts 5 pixels into the
  // source row and at pixel 0 of the region, and at most 15 pixels are copied.
  const std::int64_t fromFirst = (cy0 - y) * w + (cx0 - x);
  const std::int64_t toFirst = (cx0 - x0) + (cy0 - y0) * width;
  // Whole rows on both sides follow each other: one run for the lot.
  if (run == w && run == width && holds(*source, fromFirst, run * rows) && holds(*to, toFirst, run * rows)) {
    copyRun(*to, static_cast<int>(toFirst), *source, static_cast<int>(fromFirst), static_cast<int>(run * rows));
    return;
  }
  for (std::int64_t row = 0; row < rows; ++row) {
    const std::int64_t from = fromFirst + row * w;
    const std::int64_t toIndex = toFirst + row * width;
    // A row that does not fit in either buffer is skipped on its own; the other rows are still
    // copied.
    if (!holds(*source, from, run) || !holds(*to, toIndex, run)) continue;
    copyRun(*to, static_cast<int>(toIndex), *source, static_cast<int>(from), static_cast<int>(run));
  }
}

void QLRegionData::clearPixels() {
  // Covers the current rectangle, so pixels of a larger buffer beyond that area keep their values.
  // Foreign buffers are reset too.
  const std::int64_t pixels = rectangleArea();
  for (int i = channels.count - 1; i >= 0; --i) {
    const ChannelRecord& r = channels[i];
    if (r.buffer) initialisePixels(*r.buffer, r.handler, pixels);
  }
  clearFragments();
}

PluginInterface* QLRegionData::getInterface(int id) {
  if (id == PixelBufferInterface::ID || id == PixelBufferInterface2::ID)
    return static_cast<PixelBufferInterface3*>(this);
  return nullptr;
}

int QLRegionData::getChannelPixels(int channel, int alphaChannel, const ImageRect& rect, int format, int bufferSize,
                                   void* buffer, int order, int correctorCount, PixelCorrector** correctors) {
  // Mode 1 gives the correctors a flag of 1 and converts vector channels to display values.
  return convertPixels(channel, alphaChannel, rect, format, bufferSize, buffer, order, correctorCount, correctors, 1);
}

}  // namespace QUtils
