// The light cache store: byte pools, sampling tables, the cache's own operations and its filters.
#include <algorithm>
#include <cstring>
#include <new>

#include "qutils/exception.h"
#include "store/lightmap.h"

namespace QUtils {

// ---- byte pool ----

unsigned char* LightMapBytePool::alloc(std::size_t n) {
  // First fit from current onwards. Moving current past a block gives up the space left in it
  // until reset. Offsets are not rounded up, so sizes must be multiples of the alignment the
  // callers need; newChannelArray asks for multiples of 12 bytes, which keeps its floats aligned.
  CriticalSectionLock guard(&lock);
  Block* last = nullptr;
  for (Block* b = current; b; b = b->next) {
    if (b->size - b->used >= n) {
      current = b;
      unsigned char* at = b->bytes + b->used;
      b->used += n;
      handed += n;
      return at;
    }
    last = b;
  }
  // A request larger than kBlockSize gets a block of exactly its own size.
  const std::size_t size = std::max(kBlockSize, n);
  auto* block = new (std::nothrow) Block{nullptr, size, 0, nullptr};
  if (block) block->bytes = new (std::nothrow) unsigned char[size];
  if (!block || !block->bytes) {
    delete block;
    throw ExceptionMsg("[_SequenceBlock] Could not allocate memory");
  }
  // last is null only when the pool has no blocks, because current is null only while first is.
  if (last)
    last->next = block;
  else
    first = block;
  current = block;
  held += size + 32;
  block->used = n;
  handed += n;
  return block->bytes;
}

// Keeps the blocks for reuse, so every pointer handed out before must be dropped: the next alloc
// gives the same bytes out again.
void LightMapBytePool::reset() {
  CriticalSectionLock guard(&lock);
  for (Block* b = first; b; b = b->next) b->used = 0;
  current = first;
  handed = 0;
}

void LightMapBytePool::freeMem() {
  CriticalSectionLock guard(&lock);
  for (Block* b = first; b;) {
    Block* next = b->next;
    delete[] b->bytes;
    delete b;
    b = next;
  }
  first = current = nullptr;
  handed = held = 0;
}

// ---- sampling tables ----

LightMapHashTables::LightMapHashTables() { std::memset(header, 0, sizeof header); }

LightMapHashTables::~LightMapHashTables() {
  freeTables();
  std::memset(header, 0, sizeof header);
  finalised = 0;
}

int LightMapHashTables::headerWord(int offset) const {
  std::int32_t v;
  std::memcpy(&v, header + offset, 4);
  return v;
}

void LightMapHashTables::setHeaderWord(int offset, int value) {
  // The offset counts bytes, not words; memcpy avoids reading or writing the byte array through an
  // int pointer.
  const std::int32_t v = value;
  std::memcpy(header + offset, &v, 4);
}

void LightMapHashTables::freeTables() {
  delete[] tables;
  tables = nullptr;
  tableCount = 0;
}

void LightMapHashTables::makeTables(int count, int words) {
  freeTables();
  if (count <= 0) return;
  tables = new Table<float>[static_cast<std::size_t>(count)];
  tableCount = count;
  for (int i = 0; i < count; ++i) {
    tables[i].reserve(words, true);
    if (tables[i].count > 0) std::memset(tables[i].data, 0, sizeof(float) * std::size_t(tables[i].count));
  }
}

// Turns each table into running sums scaled to end at 1: 1, 3, 4 becomes 1, 4, 8 and then 0.125,
// 0.5, 1. It must run once per filling, since a second pass would sum the sums; the finalised
// flag, set by the callers, guards that. A table whose total is not positive keeps its unscaled
// sums.
void LightMapHashTables::finalise() {
  for (int t = 0; t < tableCount; ++t) {
    Table<float>& table = tables[t];
    double total = 0.0;
    for (int k = 0; k < table.count; ++k) {
      total += table[k];
      table[k] = static_cast<float>(total);
    }
    if (total > 0.0)
      for (int k = 0; k < table.count; ++k) table[k] = static_cast<float>(table[k] / total);
  }
}

// ---- the cache ----

LightMap::LightMap() = default;

LightMap::~LightMap() {
  destroyHashTables();
  channelPool2.freeMem();
  channelPool.freeMem();
}

void deleteLightMap(LightMap* map) { delete map; }

void LightMap::destroyHashTables() {
  delete hashTables;
  hashTables = nullptr;
}

LightMapHashTables* LightMap::newHashTables() {
  // The map owns the tables, and existing ones are returned with their contents.
  if (!hashTables) hashTables = new LightMapHashTables;
  return hashTables;
}

void LightMap::clear() {
  {
    // Each pool is reset under its own lock, one at a time. The channel pools and the sampling
    // tables are left as they are, unlike in empty, which frees the channel pools too.
    CriticalSectionLock guard(&tree.samples.lock);
    tree.samples.reset();
  }
  {
    CriticalSectionLock guard(&tree.nodes.lock);
    tree.nodes.reset();
  }
  {
    CriticalSectionLock guard(&tree.leaves.lock);
    tree.leaves.reset();
  }
  tree.root = nullptr;
  tree.rootKind = 0;
  tree.idsChanged();
  tree.rebuildThreshold = 500;
  tree.depth = 1;
  tree.smallPool.freeMem();
  tree.smallCount0 = tree.smallCount1 = 0;
}

// Everything goes, blocks included: what a 0xa0000 load starts with.
void LightMap::empty() {
  // The sampling tables are not touched here; readFile drops them beforehand with
  // destroyHashTables.
  channelPool.freeMem();
  channelPool2.freeMem();
  tree.clear();
  tree.smallPool.freeMem();
  tree.smallCount0 = tree.smallCount1 = 0;
}

void LightMap::addSample(int slot, const LightMapSample& sample) { tree.appendSample(slot, sample); }

void LightMap::rebuildTree(int median, int boundType, int reorder) { tree.rebuildTree(median, boundType, reorder); }

float* LightMap::newChannelArray(int second) {
  // Three floats per channel, uninitialised and owned by the pool: 4 channels take 48 bytes. With
  // no channels the result is null.
  if (channelCount <= 0) return nullptr;
  LightMapBytePool& pool = second ? channelPool2 : channelPool;
  return reinterpret_cast<float*>(pool.alloc(std::size_t(channelCount) * 3 * sizeof(float)));
}

int LightMap::dropChannelColours() {
  // After the reset the samples' pointers lead into memory that will be handed out again, so each
  // one is cleared. The mask goes with it, because writeSample reads channelColours whenever the
  // mask is not 0.
  channelPool.reset();
  int touched = 0;
  for (auto* block = tree.samples.firstBlock; block; block = block->next)
    for (int i = 0; i < block->used; ++i, ++touched) {
      block->elements[i].channelMask = 0;
      block->elements[i].channelColours = nullptr;
    }
  return touched;
}

// ---- filters ----

bool LightMapSampleFilter::accept(void* sample) {
  const auto* s = static_cast<const LightMapSample*>(sample);
  // The negated test lets a NaN product through. For unit vectors the limit is about 89.4 degrees.
  return !(kd::dot(s->normal, direction) < 0.01);
}

bool LightMapFilter_store::accept(void* sample) {
  const auto* c = static_cast<const LightMapSample*>(sample);
  if (c->groupId != groupId) return false;
  // Samples of group -1 match one another with no test of direction or position.
  if (groupId == -1) return true;
  // For unit vectors this admits directions up to about 37 degrees apart.
  if (kd::dot(c->direction, direction) < static_cast<double>(0.8f)) return false;
  const float d[3] = {position[0] - c->position[0], position[1] - c->position[1], position[2] - c->position[2]};
  const float a = static_cast<float>(kd::dot(c->normal, d));
  const float b = static_cast<float>(kd::dot(d, normal));
  // Rejects a pair in which each point rises above the other's tangent plane in the same sense. On
  // a flat surface a and b are 0 and the pair passes; with both normals along z and d = (0, 0, 1)
  // the product 1 exceeds 0.01 and it fails. Opposed normals give a negative product, which
  // passes.
  return a * b <= 0.01f * (d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

}  // namespace QUtils
