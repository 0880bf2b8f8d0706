// Light caches in memory: the 136-byte sample, the byte pools of the channel colours, the
// sampling tables, the cache with its tree and the two filters that search it; .qllmap files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "qutils/criticalsection.h"
#include "qutils/stream.h"
#include "qutils/table.h"
#include "store/kdtree.h"

namespace QUtils {

struct LightMapSample {
  float position[3];
  float normal[3];
  float size;  // 1e18 when a file gave none
  float colour[3];
  std::int32_t count;
  float auxColour[3];
  std::int32_t auxCount;
  float direction[3];
  std::int32_t groupId;  // -1 is a group of its own
  float colour2[3];
  float direction2[3];
  std::uint64_t channelMask;  // bit c: channel c has a colour in channelColours
  float* channelColours;      // channelCount x 3 floats of the cache's pool, or null
  std::uint64_t spare1;
  std::uint64_t spare2;
};
static_assert(sizeof(LightMapSample) == 136);
static_assert(offsetof(LightMapSample, size) == 24 && offsetof(LightMapSample, direction2) == 88);
static_assert(offsetof(LightMapSample, channelMask) == 104 && offsetof(LightMapSample, spare2) == 128);

// Bytes handed out from chained blocks of at least 20000 bytes; freed only all at once.
class LightMapBytePool {
 public:
  static constexpr std::size_t kBlockSize = 20000;

  LightMapBytePool() = default;
  ~LightMapBytePool() { freeMem(); }
  LightMapBytePool(const LightMapBytePool&) = delete;
  LightMapBytePool& operator=(const LightMapBytePool&) = delete;

  // n bytes: from the current block when they fit, else from the next block that holds them,
  // else from a new block of max(20000, n) bytes at the end. Throws ExceptionMsg when no block
  // can be had.
  unsigned char* alloc(std::size_t n);
  // Keeps the blocks for reuse; every array handed out is gone.
  void reset();
  // Frees every block.
  void freeMem();

  std::size_t handedOut() const { return handed; }
  std::size_t memory() const { return held; }

 private:
  struct Block {
    Block* next;
    std::size_t size;
    std::size_t used;
    unsigned char* bytes;
  };
  Block* first = nullptr;
  Block* current = nullptr;
  std::size_t handed = 0;
  std::size_t held = 0;  // block sizes plus 32 bytes a block
  CriticalSection lock;
};

// The optional sampling tables of a light cache: an 80-byte header, rows x columns tables of
// `size` floats each, finalised into normalised running totals before they are written.
class LightMapHashTables {
 public:
  static constexpr int kHeaderBytes = 80;

  LightMapHashTables();
  ~LightMapHashTables();
  LightMapHashTables(const LightMapHashTables&) = delete;
  LightMapHashTables& operator=(const LightMapHashTables&) = delete;

  int rows() const { return headerWord(0); }
  int columns() const { return headerWord(4); }
  int size() const { return headerWord(8); }
  int flags() const { return headerWord(12); }
  void setFlagBits(int bits) { setHeaderWord(12, flags() | bits); }
  void clearFlagBits(int bits) { setHeaderWord(12, flags() & ~bits); }

  // Replaces the tables by count tables of exactly size zero words each.
  void makeTables(int count, int size);
  void freeTables();
  // Finalises once when needed, then writes the header and every table's words. 0 or -5.
  int write(PStream& s);

  unsigned char header[kHeaderBytes];
  Table<float>* tables = nullptr;
  int tableCount = 0;
  CriticalSection lock;
  std::int32_t finalised = 0;
  std::int32_t capCount = 1;

 private:
  int headerWord(int offset) const;
  void setHeaderWord(int offset, int value);
  void finalise();
};

class LightMap {
 public:
  // The save filter: which samples go into the file, and how many they are.
  class SaveCb {
   public:
    virtual bool keep(LightMapSample* sample) = 0;
    virtual std::int32_t count() = 0;

   protected:
    ~SaveCb() = default;
  };

  LightMap();
  ~LightMap();
  LightMap(const LightMap&) = delete;
  LightMap& operator=(const LightMap&) = delete;

  // Empties the samples and the tree for a new load; the blocks, the tables, channelCount and the
  // byte pools stay.
  void clear();
  // Appends a copy of the sample; the tree is not updated.
  void addSample(int slot, const LightMapSample& sample);
  // The tree over every sample (nothing below 2 samples); reorder 1 puts the store in leaf order.
  void rebuildTree(int median, int boundType, int reorder);

  // .qllmap files: 0, -1 no name, -2 cannot open or create, -3 unknown version, -4 read error,
  // -5 write error. save with no name or "" gives 0 and writes nothing.
  int load(const char* fileName);
  // Reads the file as load does and gives load's result, keeping none of its samples: the cache
  // is left without them and without a tree.
  int readThrough(const char* fileName);
  int readFile(PStream& s);
  // One 0xa0000 record with its channel colours. 0 or -4.
  int readSample(PStream& s, LightMapSample& sample);
  int readHashTables(PStream& s);
  LightMapHashTables* newHashTables();
  int save(const char* fileName, SaveCb* filter);
  int writeFile(PStream& s, SaveCb* filter);
  // One 0xa0000 record with its channel colours. 0 or -5.
  int writeSample(PStream& s, const LightMapSample& sample);

  LightMapHashTables* getHashTables() { return hashTables; }
  // channelCount x 3 floats from channelPool or (second 1) channelPool2; null when channelCount is 0.
  float* newChannelArray(int second);
  void emptyChannelPool2() { channelPool2.reset(); }
  // Empties channelPool and clears every sample's mask and array; the number of samples.
  int dropChannelColours();

  // The place of the record whose position is not finite when the last load refused its file
  // for it (-4), else -1.
  std::int64_t nonFiniteRecord = -1;
  // Why the last load failed, in words for the user after the file's name ("record 3 is cut at
  // byte 212"); empty after a success.
  std::string loadFault;
  // Whether the last load that succeeded took every byte of its file as the version lays it out:
  // nothing after the records, or after the tables of the versions that have them.
  bool readWholeFile = false;
  // The errno value of the last failed save (0: none known).
  int saveError = 0;

  KDTree<LightMapSample> tree;
  LightMapHashTables* hashTables = nullptr;
  std::int32_t channelCount = 0;
  LightMapBytePool channelPool;
  LightMapBytePool channelPool2;

 private:
  static constexpr std::int64_t kUnknownEnd = -2;
  std::int64_t readEnd = kUnknownEnd;  // the stream's size during a whole-file read
  bool keepSamples = true;             // false while reading a file through

  void destroyHashTables();
  void empty();
  int readCount(PStream& s, std::int32_t& n);
  int readRecords(PStream& s, std::uint32_t version);
  // readSample's work: 0, the stream's error code, or a negative code for the end of the file met
  // before the record's first byte or after it.
  int readRecord(PStream& s, LightMapSample& sample);
  // Puts the cause of record i of n failing with readRecord's code in loadFault; -4.
  int recordFault(PStream& s, int code, std::int32_t i, std::int32_t n);
};

void deleteLightMap(LightMap* map);

// Accepts a sample whose normal faces `direction` (dot product at least 0.01; NaN accepts).
class LightMapSampleFilter : public KDFilter {
 public:
  bool accept(void* sample) override;

  float direction[3] = {0.0f, 0.0f, 0.0f};
  float boxMin[3] = {0.0f, 0.0f, 0.0f};
  float boxMax[3] = {0.0f, 0.0f, 0.0f};
  std::int32_t counter = 0;
  double radiusSum = 0.0;
};

// Accepts the samples of the reference's group that face its direction and lie on its side.
class LightMapFilter_store : public KDFilter {
 public:
  bool accept(void* sample) override;

  const float* position = nullptr;
  const float* normal = nullptr;
  const float* direction = nullptr;
  std::int32_t groupId = 0;
};

}  // namespace QUtils
