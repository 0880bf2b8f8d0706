// The buffers the OpenCL denoiser hands to its kernels: a record per buffer, holding an OpenCL
// memory object on a device or plain host memory on the emulated device, and each device's cache
// of records that are handed out during a region and taken back for the next one.
#pragma once

#include <cstdint>

#include "ocl/openclapi.h"
#include "ocl/regionrect.h"
#include "qutils/table.h"

class OCLDevice;
class DenoiseImage;

struct BufferRecord {
  enum { OWNS_HOST_MEMORY = 1 };
  enum AccessMode { READ_WRITE = 0, WRITE_ONLY = 1, READ_ONLY = 2, NO_BUFFER = 3 };

  char name[32] = {};  // diagnostic name, at most 31 characters
  cl_mem memory = nullptr;  // null on the emulated device
  void *hostMemory = nullptr;  // the bytes on the emulated device (std::malloc)
  uint64_t size = 0;
  int accessMode = NO_BUFFER;
  int zeroFlag = 0;  // 1 when the last upload wrote a single 4-byte 0
  uint8_t flags = 0;
};

// Releases the record's buffer: its own host memory is freed, else its memory object released.
// Afterwards the record holds no buffer. Returns clReleaseMemObject's result, or 0.
int releaseBufferRecord(BufferRecord &record);

// The cache's key: a region's eight integers, then the source image's address.
struct BufferKey {
  int32_t rect[8];
  uint64_t image;

  BufferKey() : rect{}, image(0) {}
  BufferKey(const RegionRect &region, const DenoiseImage *source);
  bool operator==(const BufferKey &other) const;
};
static_assert(sizeof(BufferKey) == 40, "the key is hashed as 40 bytes");

// Hash map from keys to records: chained buckets over a node pool with a free list. The bucket
// count follows a fixed ladder of sizes, growing above 75 entries per 100 buckets and shrinking
// below 20.
class BufferMap {
public:
  BufferMap() { clear(); }

  BufferRecord *find(const BufferKey &key) const;
  // An existing key keeps its record.
  void insert(const BufferKey &key, BufferRecord *record);
  // The removed key's record, or null when the key was not there.
  BufferRecord *remove(const BufferKey &key);
  // Every node back to the pool; 13 empty buckets.
  void clear();

  int count() const { return entries; }
  int bucketCount() const { return buckets.count; }

private:
  struct Node {
    BufferKey key;
    BufferRecord *record;
    int next;  // index of the next node of the chain or the pool's free list; -1 ends it
  };

  void resizeIfNeeded();
  void rehash(int newBucketCount);
  int bucketOf(const BufferKey &key) const;

  QUtils::Table<int> buckets;  // first node of each chain, -1 when empty
  QUtils::Table<Node> nodes;
  int freeNode = -1;
  int entries = 0;
  int sizeIndex = 0;
};

class DeviceBufferCache {
public:
  explicit DeviceBufferCache(OCLDevice *owner) : owner(owner) {}
  // Deletes the records without releasing their buffers: OCLDevice::releaseCacheBuffers does that.
  ~DeviceBufferCache();
  DeviceBufferCache(const DeviceBufferCache &) = delete;
  DeviceBufferCache &operator=(const DeviceBufferCache &) = delete;

  // The record of the pair (region, image). Without one: null unless create is set, else a free
  // record large enough (the most recently freed first) or a new one. Null for a null or empty
  // image, and when a new buffer cannot be made.
  BufferRecord *acquire(const RegionRect &region, const DenoiseImage *image, int create);
  BufferRecord *find(const BufferKey &key) const { return map.find(key); }
  void insert(const BufferKey &key, BufferRecord *record) { map.insert(key, record); }
  // The removed key's record joins the free list unless it is there already.
  void remove(const BufferKey &key);

  // Every record in use becomes free; no buffer is released.
  void recycleAll();
  // The key's record alone becomes free (the others stay in use); nothing without the key.
  void recycle(const BufferKey &key);

  QUtils::Table<BufferRecord *> freeList;  // records not in use, each holding a buffer
  QUtils::Table<BufferRecord *> inUse;  // records handed out since the last recycle
  BufferMap map;
  OCLDevice *owner;
};
