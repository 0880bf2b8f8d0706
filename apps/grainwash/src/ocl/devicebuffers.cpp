/*
 * Keeps a record for a pair of region and image, so that the same request gets the same buffer
 * again, and reuses buffers between regions. A request first looks in the map, then takes a large
 * enough record from the free list, and only then has the owning device make a buffer. Records
 * leave the map by key or all at once and go to the free list still holding their memory. A record
 * can sit on both lists, so each step onto the free list checks for it first; the destructor
 * depends on that to delete a record once.
 */
#include "ocl/devicebuffers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "denoise/denoiseimage.h"
#include "ocl/ocldevice.h"
#include "ocl/openclbinding.h"
#include "qutils/hash.h"

int releaseBufferRecord(BufferRecord &record) {
  int result = 0;
  if (record.hostMemory) {
    if (record.flags & BufferRecord::OWNS_HOST_MEMORY) std::free(record.hostMemory);
    record.hostMemory = nullptr;
    record.flags &= uint8_t(~BufferRecord::OWNS_HOST_MEMORY);
  } else if (record.memory) {
    // The record is cleared whatever this call returns, so a failed release is reported once and
    // not tried again.
    result = openCL.clReleaseMemObject ? openCL.clReleaseMemObject(record.memory) : 0;
    record.memory = nullptr;
  }
  record.size = 0;
  record.accessMode = BufferRecord::NO_BUFFER;
  record.zeroFlag = 0;
  return result;
}

namespace {

void append(QUtils::Table<BufferRecord *> &list, BufferRecord *record) {
  list.setCount(list.count + 1);
  list[list.count - 1] = record;
}

bool contains(const QUtils::Table<BufferRecord *> &list, const BufferRecord *record) {
  for (int i = 0; i < list.count; i++)
    if (list[i] == record) return true;
  return false;
}

} // namespace

DeviceBufferCache::~DeviceBufferCache() {
  recycleAll();
  for (int i = 0; i < freeList.count; i++)
    delete freeList[i];
  freeList.freeMem();
}

void DeviceBufferCache::recycleAll() {
  map.clear();
  // remove() puts its record on freeList but leaves it on inUse, so the check keeps such a record
  // from being listed twice.
  for (int i = 0; i < inUse.count; i++)
    if (!contains(freeList, inUse[i])) append(freeList, inUse[i]);
  inUse.freeMem();
}

namespace {

// Each size is a little over twice the one before, and the last still fits an int.
const int kBucketSizes[] = {13,       29,       59,       127,      257,       521,       1049,      2099,      4201,
                            8419,     16843,    33703,    67409,    134837,    269683,    539389,    1078787,   2157587,
                            4315183,  8630387,  17260781, 34521589, 69043189,  138086407, 276172823, 552345671,
                            1104691373};
const int kBucketSizeCount = int(sizeof kBucketSizes / sizeof kBucketSizes[0]);

} // namespace

BufferKey::BufferKey(const RegionRect &region, const DenoiseImage *source)
    : rect{region.outerX,  region.outerY,  region.outerWidth, region.outerHeight,
           region.innerX0, region.innerX1, region.innerY0,    region.innerY1},
      image(uint64_t(uintptr_t(source))) {}

bool BufferKey::operator==(const BufferKey &other) const { return std::memcmp(this, &other, sizeof *this) == 0; }

int BufferMap::bucketOf(const BufferKey &key) const {
  return int(QUtils::hashBytes(&key, sizeof key) % uint32_t(buckets.count));
}

BufferRecord *BufferMap::find(const BufferKey &key) const {
  for (int i = buckets[bucketOf(key)]; i >= 0; i = nodes[i].next)
    if (nodes[i].key == key) return nodes[i].record;
  return nullptr;
}

void BufferMap::insert(const BufferKey &key, BufferRecord *record) {
  if (find(key)) return;
  // Must come before bucketOf, since a new bucket count changes the bucket. The load counts the
  // entries already there: with 13 buckets the 11th insert sees 10 * 100 / 13 = 76 and grows the
  // table to 29.
  resizeIfNeeded();
  int node = freeNode;
  if (node >= 0) {
    freeNode = nodes[node].next;
  } else {
    node = nodes.count;
    nodes.setCount(nodes.count + 1);
  }
  const int bucket = bucketOf(key);
  nodes[node].key = key;
  nodes[node].record = record;
  nodes[node].next = buckets[bucket];
  buckets[bucket] = node;
  entries++;
}

BufferRecord *BufferMap::remove(const BufferKey &key) {
  // link points at the index that leads to the node, in the bucket or in the node before it, so
  // the head and the middle of a chain are unlinked alike.
  int *link = &buckets[bucketOf(key)];
  while (*link >= 0 && !(nodes[*link].key == key)) link = &nodes[*link].next;
  if (*link < 0) return nullptr;
  const int node = *link;
  BufferRecord *record = nodes[node].record;
  *link = nodes[node].next;
  nodes[node].next = freeNode;
  freeNode = node;
  entries--;
  resizeIfNeeded();
  return record;
}

void BufferMap::clear() {
  nodes.setCount(0);
  freeNode = -1;
  entries = 0;
  sizeIndex = 0;
  buckets.setCount(kBucketSizes[0]);
  for (int i = 0; i < buckets.count; i++) buckets[i] = -1;
}

// The gap between the two limits keeps the table from switching back and forth: 29 buckets,
// reached with 10 entries, fall back to 13 only at 5 (5 * 100 / 29 = 17).
void BufferMap::resizeIfNeeded() {
  const long long load = (long long)entries * 100 / buckets.count;
  if (load > 75 && sizeIndex + 1 < kBucketSizeCount)
    rehash(++sizeIndex);
  else if (load < 20 && buckets.count >= 14 && sizeIndex > 0)
    rehash(--sizeIndex);
}

// index is a position in kBucketSizes, not a bucket count. Nodes keep their places in the pool and
// only their next links change, so free nodes are not touched.
void BufferMap::rehash(int index) {
  QUtils::Table<int> fresh;
  fresh.setCount(kBucketSizes[index]);
  for (int i = 0; i < fresh.count; i++) fresh[i] = -1;
  for (int b = 0; b < buckets.count; b++) {
    for (int i = buckets[b]; i >= 0;) {
      const int next = nodes[i].next;
      const int bucket = int(QUtils::hashBytes(&nodes[i].key, sizeof(BufferKey)) % uint32_t(fresh.count));
      nodes[i].next = fresh[bucket];
      fresh[bucket] = i;
      i = next;
    }
  }
  buckets.swap(fresh);
}

BufferRecord *DeviceBufferCache::acquire(const RegionRect &region, const DenoiseImage *image, int create) {
  if (!image || image->width == 0 || image->height == 0) return nullptr;
  const BufferKey key(region, image);
  if (BufferRecord *record = map.find(key)) return record;
  if (!create) return nullptr;

  // Three 4-byte floats a pixel: a 100 x 50 region needs 60000 bytes.
  const uint64_t needed = uint64_t(int64_t(region.outerWidth)) * uint64_t(int64_t(region.outerHeight)) * 12ull;
  BufferRecord *record = nullptr;
  for (int i = freeList.count - 1; i >= 0; i--)
    if (freeList[i]->size >= needed) {
      record = freeList[i];
      freeList[i] = freeList[freeList.count - 1];
      freeList.setCount(freeList.count - 1);
      break;
    }
  if (!record) {
    record = new BufferRecord;
    char name[32];
    std::snprintf(name, sizeof name, "%i", region.innerY0);
    if (owner->uploadBuffer(name, *record, BufferRecord::READ_WRITE, needed, nullptr) != 0) {
      delete record;
      return nullptr;
    }
  }
  map.insert(key, record);
  append(inUse, record);
  return record;
}

void DeviceBufferCache::remove(const BufferKey &key) {
  BufferRecord *record = map.remove(key);
  if (record && !contains(freeList, record)) append(freeList, record);
}

void DeviceBufferCache::recycle(const BufferKey &key) {
  BufferRecord *record = map.remove(key);
  if (!record) return;
  for (int i = 0; i < inUse.count; i++)
    if (inUse[i] == record) {
      inUse[i] = inUse[inUse.count - 1];
      inUse.setCount(inUse.count - 1);
      break;
    }
  if (!contains(freeList, record)) append(freeList, record);
}
