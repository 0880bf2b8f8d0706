// One rectangular image region held as a table of typed channels whose pixels live in 32 MiB
// blocks of whole rows. The region is its own pixel-buffer view (the third generation), and it
// keeps the fragment pools, templates and id lists that turn per-pixel fragments into pixels.
#pragma once

#include <atomic>
#include <cstdint>

#include "qutils/aligned.h"
#include "qutils/framebuffer/channelrecord.h"
#include "qutils/framebuffer/outputregion.h"
#include "qutils/framebuffer/qlfragment.h"
#include "qutils/framebuffer/regionchannelcallback.h"
#include "qutils/interfaces/pixelbuffer.h"
#include "qutils/table.h"

namespace QUtils {

class ChunkedBuffer;
class QLRegionData;

// A list of channel handlers; position i stands for channel i once the table is in line.
using ChannelHandlerList = Table<RegionChannelCallback*, 100>;

// out = mapper's mapping of colour / scale, times scale again (components with |scale| above
// 1e-6 only); answers out.
float* applyNormalisedMapping(float out[3], const float colour[3], const float scale[3], ShadingContext* mapper,
                              double d, void* extra);

// Handlers of the list named exactly so, minus the region's records named exactly so.
int countNameSurplus(const char* name, const ChannelHandlerList& list, const QLRegionData& region);

// Channels with per-fragment values sharing one id; head 0 holds the ids outside 1-157.
struct IdListNode {
  int channel = -1;  // -1 while free
  IdListNode* next = nullptr;
};

class alignas(kCacheLineAlignment) QLRegionData : public OutputRegion,
                                                  public PixelBufferInterface3,
                                                  public CacheLineAligned {
 public:
  static constexpr int BLOCK_BYTES = 32 * 1024 * 1024;
  static constexpr int ID_LIST_HEADS = 158;
  static constexpr int HOST_NAME_SIZE = 33;

  QLRegionData();
  ~QLRegionData() override;

  // The view for the first two pixel-buffer ids, null for every other id.
  PluginInterface* getInterface(int id) override;

  Fragment* allocFragment() override;
  int freeFragment(Fragment* fragment) override;

  void getRegion(ImageRect& rect) override;
  void setRegion(const ImageRect& rect) override;
  void resolveFragments(int x, int y, InterfaceList& list) override;
  void clearPixels() override;
  int clearFragments() override;
  int samplesDiffer(InterfaceList& a, void* unused, InterfaceList& b, float w) override;
  // The flat buffer: header, producer name, rectangle and every channel's pixels. A null
  // buffer answers the size needed (0 beyond an int).
  int getBuffer(void* buffer, int size) override;
  // Rebuilds the region from a flat buffer of an equal channel table, never reading past size,
  // and draws the producer name into the label channel.
  void setBuffer(const void* buffer, int size) override;

  // The pixel-buffer view; coordinates are region-relative.
  PluginBase* getPlugin() override { return this; }
  int getWidth() override { return width; }
  int getHeight() override { return height; }
  int getChannelPixels(int channel, int alphaChannel, const ImageRect& rect, int format, int bufferSize,
                       void* buffer, int order, int correctorCount, PixelCorrector** correctors) override;
  int convertPixels(int channel, int alphaChannel, const ImageRect& rect, int format, int bufferSize, void* buffer,
                    int order, int correctorCount, PixelCorrector** correctors, int mode) override;
  int getChannelCount() override { return channels.count; }
  int getChannelInfo(int index, ChannelInfo& info) override;
  // The highest index with that id, or -1.
  int findChannel(int id) override;
  int getChannelFlags(int index) override;
  // The highest index whose name matches ignoring ASCII case, or -1.
  int findChannelByName(const char* name) override;

  // Drops all storage, fragments and templates and resets the rectangle and settings; the
  // records stay.
  void freeChannels();
  // Drops every owned buffer and the id lists.
  void freeBuffers();
  // n records with the defaults; every owned buffer is dropped.
  void setNumChannels(int n);
  void setChannelInfo(int index, int type, int id, const char* name);
  // Appends a channel described by the handler; its index, or -1 for a null handler.
  int addChannel(RegionChannelCallback* handler);
  // Makes the channel's buffer for the sized pixel count when it has none and may have one;
  // without initialise a new buffer's pixels are left undefined (for a caller that writes all).
  void allocateChannelBuffer(int index, bool initialise = true);
  // Sizes the buffers for the rectangle (growing only) and prepares the fragment machinery.
  void allocateBuffers();
  // Copies the w x h pixels of source (row-major) to image position (x, y) of a channel,
  // clipped to the region; the source type is not used.
  void writeChannelPixels(const ChunkedBuffer* source, int sourceType, int index, int x, int y, int w, int h);
  // The writing step of resolveFragments; nothing without a blend fragment.
  void writeResolvedPixel(int x, int y, Fragment* front, Fragment* blend, InterfaceList& list, int count);
  void buildIdLists();

  // Channel table and handler list; null handlers are skipped throughout.
  // Empties the table and storage and adds a record per handler; answers the list's count.
  int setChannelHandlers(const ChannelHandlerList& list);
  // Adds (with a buffer) the handlers whose name the table lacks or holds too rarely.
  void addChannels(const ChannelHandlerList& list);
  // Removes, adds, reorders and binds; 0 when the table then matches the list, else 1.
  int updateChannels(const ChannelHandlerList& list);
  // Removes the records from index 2 on that no remaining handler names exactly.
  void removeUnlistedChannels(const ChannelHandlerList& list);
  // Drops the record (and its owned buffer); the id lists are not rebuilt.
  void removeChannel(int index);
  // Swaps records into the list's order by name ignoring case; 1 (no change) for other counts.
  int orderChannelsLike(const ChannelHandlerList& list);
  // The highest index at or below start whose name matches ignoring case, or -1.
  int findChannelByNameFrom(const char* name, int start);
  void bindHandlers(const ChannelHandlerList& list);
  void detachHandlers();
  // Names records after their handlers ("Unknown channel" for null); answers the list's count.
  int renameChannels(const ChannelHandlerList& list);
  // 1 when counts, exact names, types and flags 0x10 and 0x2 agree.
  int channelsMatch(const ChannelHandlerList& list);

  // Pixel editing; coordinates are region-relative, except mergeRegion's image coordinates.
  // Takes the overlap of source channel by channel (see the source's coverage source).
  void mergeRegion(QLRegionData* source);
  // Pixels x0..x1 of row y (inclusive, clamped) of a Color or Vector channel become value.
  void fillRowSpan(int x0, int y, int x1, const float value[3], int index);
  void fillColumnSpan(int x, int y0, int y1, const float value[3], int index);
  // Fills [x0, x1) x [y0, y1) of channel A, then of channel B, only when channel A is valid.
  void fillRect2(int x0, int y0, int x1, int y1, const float valueA[3], const float valueB[3], int channelA,
                 int channelB);
  // Modes 1-4 mark the "RGB color" channel (checker, even rows, halved, bluish); 5
  // re-initialises every channel; 0 nothing.
  void markRect(int x0, int y0, int x1, int y1, int mode);

  std::atomic<int> pixelCapacity{0};  // pixels the buffers were sized for; 0 = not sized
  int sizingStamp = 0;
  Table<ChannelRecord, 100> channels;
  int fragmentBytes = 0;  // the last record's fragmentOffset plus fragmentSize
  char hostName[HOST_NAME_SIZE] = {};
  Table<IdListNode*, 100> idLists;
  Table<IdListNode, 100> idNodes;
  FragmentPool fragmentPool;
  ValueBlockPool valuePool;
  unsigned char* templates[3] = {};  // initial value blocks of modes 0, 1, 2
  int templateBytes = 0;             // bytes of one value block, at least 8 once sized
  int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  int width = 0, height = 0;
  void* coverage = nullptr;
  int compareObjectIds = 0, compareNormals = 0, compareDepth = 0;
  float normalThreshold = 0.1f;
  float depthThreshold = 10.0f;
  float spareThreshold = 0.15f;
  int resolveByDepthPerWeight = 0;

 private:
  std::int64_t flatBufferSize() const;
  void drawLabel(int index, const char* name, int w, int h);
  // Columns x0..x1 of rows y0..y1 (inclusive, clamped) of a three-float channel.
  void fillSpan(int index, int x0, int x1, int y0, int y1, const float value[3]);
  void initFields();
  void readHostName();
  // width x height with negative sides as 0.
  std::int64_t rectangleArea() const;
  // The same, or 0 beyond an int.
  int rectanglePixels() const;
  // Deletes every owned buffer, last record first.
  void deleteOwnedBuffers();
  void freeIdLists();
  void updateFragmentBytes();
  void prepareValueBlocks();
  void freeTemplates();
};

}  // namespace QUtils
