// The buffer cache and its map, buffer creation and the region transfers, on the emulated device
// and on an OpenCL device whose buffer calls are scripted fakes counting what is made and written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "denoise/denoiseimage.h"
#include "denoise/denoiseparams.h"
#include "ocl/memoryplan.h"
#include "ocl/devicebuffers.h"
#include "ocl/ocldevice.h"
#include "ocl/openclbinding.h"
#include "qutils/hash.h"
#include "recordingprogress.h"

namespace {

// lookup3's word form (hashword), written out here as the reference for the byte hash.
uint32_t rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }
// The length counts words, but the seed takes it in bytes (10 words give 40), as the byte hash
// does; without the shift the two forms would start from different states. They agree only where
// words are stored little-endian.
uint32_t lookup3Words(const uint32_t *k, size_t length, uint32_t initval) {
  uint32_t a, b, c;
  a = b = c = 0xdeadbeefu + (uint32_t(length) << 2) + initval;
  // The loop stops with one to three words left, because the last block gets the final mixing
  // below instead of this one. Ten words go 10, 7, 4, 1, so the key test ends in case 1.
  while (length > 3) {
    a += k[0], b += k[1], c += k[2];
    a -= c, a ^= rot(c, 4), c += b;
    b -= a, b ^= rot(a, 6), a += c;
    c -= b, c ^= rot(b, 8), b += a;
    a -= c, a ^= rot(c, 16), c += b;
    b -= a, b ^= rot(a, 19), a += c;
    c -= b, c ^= rot(b, 4), b += a;
    length -= 3, k += 3;
  }
  // The cases fall through so that each remaining word is added before the final mixing. A length
  // of 0 skips the mixing and returns the seed.
  switch (length) {
  case 3: c += k[2]; [[fallthrough]];
  case 2: b += k[1]; [[fallthrough]];
  case 1:
    a += k[0];
    c ^= b, c -= rot(b, 14);
    a ^= c, a -= rot(c, 11);
    b ^= a, b -= rot(a, 25);
    c ^= b, c -= rot(b, 16);
    a ^= c, a -= rot(c, 4);
    b ^= a, b -= rot(a, 14);
    c ^= b, c -= rot(b, 24);
    break;
  default: break;
  }
  return c;
}

// A region without a border: the inner rectangle covers the outer one, from column 0 to the width.
// strip(4, 4) is rows 4 to 7, with innerY1 = 8 exclusive. Members not assigned here keep the
// defaults of RegionRect.
RegionRect strip(int y, int rows, int width = 8) {
  RegionRect r;
  r.outerY = y;
  r.outerWidth = width;
  r.outerHeight = rows;
  r.innerX1 = width;
  r.innerY0 = y;
  r.innerY1 = y + rows;
  return r;
}

TEST(BufferMap, KeysHashAsLookup3WordsOverTheirTenWords) {
  std::mt19937 random(7);
  for (int i = 0; i < 50; i++) {
    BufferKey key;
    for (int &v : key.rect) v = int(random());
    // Two 32-bit draws fill the upper and lower half, so the whole 64-bit image field takes part
    // in the hash.
    key.image = (uint64_t(random()) << 32) | random();
    uint32_t words[10];
    std::memcpy(words, &key, 40);
    EXPECT_EQ(QUtils::hashBytes(&key, 40), lookup3Words(words, 10, 0));
  }
}

// Growing and shrinking have different limits: the 11th key moves the map from 13 to 29 buckets,
// but it returns to 13 only when 5 keys are left. The finds after each move show that rehashing
// loses no key.
TEST(BufferMap, BucketsGrowAndShrinkOnTheLadder) {
  BufferMap map;
  // The map holds plain pointers to these records and does not own them, so the vector gets its
  // full size at once and its elements never move.
  std::vector<BufferRecord> records(11);
  std::vector<BufferKey> keys(11);
  for (int i = 0; i < 11; i++) {
    // The image address is a made-up number that serves only as part of the key; nothing may
    // dereference it.
    keys[i] = BufferKey(strip(i * 3, 3), reinterpret_cast<DenoiseImage *>(uintptr_t(0x1000 + i)));
    map.insert(keys[i], &records[i]);
    EXPECT_EQ(map.bucketCount(), i < 10 ? 13 : 29) << i;
  }
  EXPECT_EQ(map.count(), 11);
  // An existing key keeps its record.
  BufferRecord other;
  map.insert(keys[3], &other);
  EXPECT_EQ(map.find(keys[3]), &records[3]);
  EXPECT_EQ(map.count(), 11);
  for (int i = 0; i < 11; i++) EXPECT_EQ(map.find(keys[i]), &records[i]);

  // After the removal of key i, exactly i keys remain, so the expected bucket count can be read
  // from i itself.
  for (int i = 10; i >= 5; i--) {
    EXPECT_EQ(map.remove(keys[i]), &records[i]);
    EXPECT_EQ(map.bucketCount(), i > 5 ? 29 : 13) << "after removing down to " << i << " keys";
  }
  // Key 7 went in the loop above; removing an absent key answers null and leaves the map as it
  // was.
  EXPECT_EQ(map.remove(keys[7]), nullptr);
  for (int i = 0; i < 5; i++) EXPECT_EQ(map.find(keys[i]), &records[i]);
  EXPECT_EQ(map.find(keys[5]), nullptr);
}

// An emulated device with its cache; the images are colour images of 8 x 40.
struct EmulatedDevice : ::testing::Test {
  // Type 2 stores three floats per pixel, hence the 12 bytes per pixel in the sizes expected
  // below.
  void SetUp() override {
    device.emulationMode = 1;
    device.createContext(nullptr, 0.45f, nullptr);
    for (DenoiseImage *image : {&a, &b, &c}) ASSERT_TRUE(image->allocate(8, 40, 2));
  }
  DeviceBufferCache &cache() { return *device.bufferCache; }

  OCLDevice device;
  DenoiseImage a, b, c;
};

// The last argument of acquire decides what a miss does: 1 takes a fitting free record or makes a
// new one, 0 only looks the pair up. The pointers compared below depend on the order in which
// records were acquired, since recycling passes them to the free list in that order.
TEST_F(EmulatedDevice, FreeBuffersAreReusedBySizeMostRecentlyFreedFirst) {
  // Two regions of one size: the second takes the first one's records.
  BufferRecord *ra = cache().acquire(strip(0, 4), &a, 1);
  BufferRecord *rb = cache().acquire(strip(0, 4), &b, 1);
  ASSERT_TRUE(ra && rb && ra != rb);
  EXPECT_EQ(ra->size, 8u * 4 * 12);
  EXPECT_EQ(std::string(ra->name), "0");
  EXPECT_EQ(cache().acquire(strip(0, 4), &a, 1), ra);
  EXPECT_EQ(cache().inUse.count, 2);
  cache().recycleAll();
  EXPECT_EQ(cache().freeList.count, 2);
  // Recycling drops the pairs along with the use, so the old key finds nothing even though two
  // records of the right size are free.
  EXPECT_EQ(cache().acquire(strip(0, 4), &a, 0), nullptr);
  BufferRecord *next1 = cache().acquire(strip(4, 4), &a, 1);
  BufferRecord *next2 = cache().acquire(strip(4, 4), &b, 1);
  EXPECT_EQ(std::set<BufferRecord *>({next1, next2}), std::set<BufferRecord *>({ra, rb}));
  EXPECT_EQ(next1, rb);  // searched from the end of the free list
  EXPECT_EQ(cache().freeList.count, 0);
  // rb was acquired before ra this time, so the free list now ends with ra. That is why ra comes
  // before rb in the later requests.
  cache().recycleAll();

  // A larger region gets a new record; a smaller one after it takes that one first.
  BufferRecord *large = cache().acquire(strip(8, 10), &a, 1);
  EXPECT_TRUE(large != ra && large != rb);
  EXPECT_EQ(std::string(large->name), "8");
  cache().recycleAll();
  ASSERT_EQ(cache().freeList.count, 3);
  // The two rows need 8 * 2 * 12 = 192 bytes. The 960-byte record is taken although the 384-byte
  // ones would fit more closely: the search from the end stops at the first record that is large
  // enough.
  EXPECT_EQ(cache().acquire(strip(20, 2), &a, 1), large);
  EXPECT_EQ(large->size, 8u * 10 * 12);  // keeps its size
  // The last entry moved into the taken one's place.
  EXPECT_EQ(cache().freeList.count, 2);
  EXPECT_EQ(cache().acquire(strip(20, 2), &b, 1), ra);
  EXPECT_EQ(cache().acquire(strip(20, 2), &c, 1), rb);

  // Null and empty images have no record.
  DenoiseImage empty;
  EXPECT_EQ(cache().acquire(strip(0, 4), nullptr, 1), nullptr);
  EXPECT_EQ(cache().acquire(strip(0, 4), &empty, 1), nullptr);

  // Removing a key frees its record once.
  cache().remove(BufferKey(strip(20, 2), &c));
  // The key is already gone, so this second call must do nothing. If it freed the record again,
  // the free list would count 2 and could hand one buffer to two regions.
  cache().remove(BufferKey(strip(20, 2), &c));
  EXPECT_EQ(cache().freeList.count, 1);
  EXPECT_EQ(cache().acquire(strip(20, 2), &c, 0), nullptr);
  cache().recycleAll();
  EXPECT_EQ(cache().freeList.count, 3);
  device.releaseCacheBuffers();  // ASan: every record and its memory freed once
  EXPECT_EQ(cache().freeList.count, 0);
}

TEST_F(EmulatedDevice, PlansWithSixGigabytesAndGlobalMemory) {
  grainwashtest::RecordingProgress sink;
  device.progress = &sink;
  DenoiseParams params;
  params.progress = &sink;
  QUtils::Table<RegionRect> list;
  // No result image: no frame to plan.
  EXPECT_EQ(device.planMemory(params, 10, list, 0.0f), 0);
  DenoiseImage result;
  ASSERT_TRUE(result.allocate(1920, 1080, 2));
  device.setResultImage(&result);
  // Drops the lines of the refused plan, so that the checks below see only what the successful one
  // reports.
  sink.lines.clear();
  ASSERT_EQ(device.planMemory(params, 10, list, 0.0f), 1) << sink.joined();
  EXPECT_EQ(list.count, 30);
  EXPECT_EQ(device.useSharedMemory, 0);
  // With no local memory in use the size is 1, not 0; OpenCL rejects a __local kernel argument of
  // size 0.
  EXPECT_EQ(device.localBytes, 1);
  EXPECT_TRUE(sink.has("Grainwash: Device has 6.00 gb global mem"));
  EXPECT_TRUE(sink.has("Grainwash: Device has 0.00 kb local mem"));
  EXPECT_TRUE(sink.has("Grainwash: Device has 0 MCU"));
  // The missing first letter lets the search match the word with either a capital or a small s.
  EXPECT_FALSE(sink.has("hared memory")) << sink.joined();
  // The sink and the result image are locals that die before the fixture's device, so the device
  // must let go of both pointers here.
  device.progress = nullptr;
  device.setResultImage(nullptr);
}

// Each value names its own place: row 6, column 4, channel 1 gives 6041. For the 8 x 40 images the
// values are distinct and small enough to be exact in a float, so they can be compared with ==.
void fillPattern(DenoiseImage &image) {
  for (int y = 0; y < image.height; y++)
    for (int x = 0; x < image.width; x++) {
      float *p = image.rowPtr(y) + x * image.floatsPerPixel();
      for (int ch = 0; ch < image.floatsPerPixel(); ch++) p[ch] = float(y * 1000 + x * 10 + ch);
    }
}

TEST_F(EmulatedDevice, UploadLaysOutTheOuterRectangleAndReadBackWritesInnerPixels) {
  fillPattern(a);
  // The outer rectangle spans columns 2 to 6 and rows 5 to 11, the inner one columns 3 to 5 and
  // rows 7 to 9. The border differs between the sides, so mixing up the two origins would show.
  RegionRect r;
  r.outerX = 2, r.outerY = 5, r.outerWidth = 5, r.outerHeight = 7;
  r.innerX0 = 3, r.innerX1 = 6, r.innerY0 = 7, r.innerY1 = 10;
  BufferRecord *record = device.uploadRegion(r, &a);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(device.uploadRegion(r, &a), record);  // one record per pair
  EXPECT_EQ(cache().inUse.count, 1);
  // In emulation the buffer is plain host memory, so its layout can be checked directly: rows of
  // outerWidth pixels without padding, three floats each.
  const float *px = static_cast<const float *>(record->hostMemory);
  for (int j = 0; j < r.outerHeight; j++)
    for (int i = 0; i < r.outerWidth; i++)
      for (int ch = 0; ch < 3; ch++)
        ASSERT_EQ(px[(j * r.outerWidth + i) * 3 + ch], float((r.outerY + j) * 1000 + (r.outerX + i) * 10 + ch));

  // A Float image gives its value three times; Vector its three floats.
  DenoiseImage single, vector;
  ASSERT_TRUE(single.allocate(8, 40, 1) && vector.allocate(8, 40, 5));
  fillPattern(single);
  fillPattern(vector);
  const float *s = static_cast<const float *>(device.uploadRegion(r, &single)->hostMemory);
  const float *v = static_cast<const float *>(device.uploadRegion(r, &vector)->hostMemory);
  // Column 2 of row 1 in the buffer is image pixel (4, 6), so the value is 6040 and its first
  // float lies at (1 * 5 + 2) * 3 = 21.
  const float expect = float((r.outerY + 1) * 1000 + (r.outerX + 2) * 10);
  const int at = (1 * r.outerWidth + 2) * 3;
  EXPECT_EQ(std::vector<float>(s + at, s + at + 3), std::vector<float>(3, expect));
  EXPECT_EQ(std::vector<float>(v + at, v + at + 3), std::vector<float>({expect, expect + 1, expect + 2}));

  // The device changes the buffer; the read-back writes only the inner pixels.
  float *device_px = static_cast<float *>(record->hostMemory);
  // Every float gets its own negative value, which tells where a pixel was read from. Inner pixel
  // (3, 7) is buffer pixel 2 * 5 + 1 = 11, float 33, and must come back as -34.
  for (int k = 0; k < r.outerWidth * r.outerHeight * 3; k++) device_px[k] = -1.0f - float(k);
  // Clearing the image makes each pixel that the read-back leaves alone show as 0.
  a.clear();
  ASSERT_EQ(device.readRegion(r, &a), record);
  for (int y = 0; y < a.height; y++)
    for (int x = 0; x < a.width; x++) {
      const bool inner = x >= r.innerX0 && x < r.innerX1 && y >= r.innerY0 && y < r.innerY1;
      const float *p = a.rowPtr(y) + 3 * x;
      const float want = inner ? -1.0f - float(((y - r.outerY) * r.outerWidth + (x - r.outerX)) * 3) : 0.0f;
      ASSERT_EQ(p[0], want) << x << "," << y;
    }
  // No buffer for the pair: nothing read.
  EXPECT_EQ(device.readRegion(strip(0, 3), &a), nullptr);
}

// The cases cover three unsupported types, an image without storage and one of width 0. A refusal
// must also leave no record in use, which the last check shows for all of them together.
TEST_F(EmulatedDevice, UploadRefusesImagesItCannotRead) {
  struct Case {
    int type, width;
    bool storage;
  } cases[] = {{3, 8, true}, {4, 8, true}, {6, 8, true}, {2, 8, false}, {2, 0, true}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.type);
    DenoiseImage image;
    if (k.storage) ASSERT_TRUE(image.allocate(8, 40, k.type));
    // The fields are set by hand after the allocation, so that the case without storage still
    // claims a valid size and the last case has storage but no width.
    image.type = k.type;
    image.width = k.width;
    image.height = 40;
    EXPECT_EQ(device.uploadRegion(strip(0, 4), &image), nullptr);
  }
  EXPECT_EQ(device.uploadRegion(strip(0, 4), nullptr), nullptr);
  // A region reaching past the image.
  EXPECT_EQ(device.uploadRegion(strip(38, 4), &a), nullptr);
  EXPECT_EQ(cache().inUse.count, 0);
}

// A smaller request keeps the block and its address; a larger one grows to exactly the requested
// size, 101 and not some rounded step. Freeing the staging memory also empties the region list,
// which is filled beforehand to make that visible.
TEST_F(EmulatedDevice, StagingGrowsOnlyAndDirectTransfersCopy) {
  device.ensureStaging(100);
  float *first = device.staging;
  EXPECT_EQ(device.stagingCapacity, 100);
  device.ensureStaging(50);
  EXPECT_EQ(device.staging, first);
  EXPECT_EQ(device.stagingCapacity, 100);
  device.ensureStaging(101);
  EXPECT_EQ(device.stagingCapacity, 101);
  device.regionList.setCount(2);
  device.freeStaging();
  EXPECT_EQ(device.staging, nullptr);
  EXPECT_EQ(device.stagingCapacity, 0);
  EXPECT_EQ(device.regionList.count, 0);

  // This record lies outside the cache, so neither recycling nor the release of the cache reaches
  // it; it is released by hand at the end of the test.
  BufferRecord record;
  const uint32_t words[4] = {1, 2, 3, 4};
  ASSERT_EQ(device.uploadBuffer("w", record, BufferRecord::READ_ONLY, 16, words), 0);
  uint32_t back[2] = {};
  // Offset and size are in bytes: 8 bytes from offset 8 are the third and fourth word.
  EXPECT_EQ(device.readBuffer(record, 1, 8, 8, back), 0);
  EXPECT_EQ(back[0], 3u);
  EXPECT_EQ(back[1], 4u);
  const uint32_t nine = 9;
  EXPECT_EQ(device.writeBuffer(record, 1, 4, 4, &nine), 0);
  EXPECT_EQ(static_cast<uint32_t *>(record.hostMemory)[1], 9u);
  // Source and destination are the same memory here, which the write has to accept. The null
  // pointers after it count as success too.
  EXPECT_EQ(device.writeBuffer(record, 1, 0, 16, record.hostMemory), 0);
  EXPECT_EQ(device.readBuffer(record, 1, 0, 4, nullptr), 0);
  EXPECT_EQ(device.writeBuffer(record, 1, 0, 4, nullptr), 0);
  EXPECT_NE(device.readBuffer(record, 1, 12, 8, back), 0);  // past the end
  releaseBufferRecord(record);
}

// Fake OpenCL buffers: host memory behind every handle, counted.
struct FakeBuffers {
  // Writes, reads and releases count every call, including those that fail; created counts only
  // the buffers really made.
  int created = 0, writes = 0, reads = 0, released = 0;
  int failCreate = 0, failWrite = 0;
  // These three lists get an entry for each creation request, even a refused one, so their indexes
  // run ahead of created once a creation has failed.
  std::vector<cl_mem_flags> flags;
  std::vector<size_t> sizes;
  std::vector<void *> hostPointers;
  std::set<cl_mem> live;
};
// The fakes are plain functions called through the entry point table and have no object to hold
// state, so they share this global. The fixture resets it before each test.
FakeBuffers fake;

// The handle is the address of a heap vector, which stands for the device memory. The host pointer
// is recorded but its contents are not copied, so only a write can bring data into the buffer.
cl_mem fakeCreateBuffer(cl_context, cl_mem_flags flags, size_t size, void *host, cl_int *code) {
  fake.flags.push_back(flags);
  fake.sizes.push_back(size);
  fake.hostPointers.push_back(host);
  if (fake.failCreate) {
    *code = CL_MEM_OBJECT_ALLOCATION_FAILURE;
    return nullptr;
  }
  fake.created++;
  cl_mem handle = reinterpret_cast<cl_mem>(new std::vector<char>(size));
  fake.live.insert(handle);
  *code = CL_SUCCESS;
  return handle;
}
// The call is counted before the forced failure, so a test can tell a skipped write from a failed
// one. A range past the end of the vector is refused rather than copied.
cl_int fakeWrite(cl_command_queue, cl_mem memory, cl_bool, size_t offset, size_t size, const void *host, cl_uint,
                 const cl_event *, cl_event *) {
  fake.writes++;
  if (fake.failWrite) return CL_OUT_OF_RESOURCES;
  auto *bytes = reinterpret_cast<std::vector<char> *>(memory);
  if (offset + size > bytes->size()) return CL_INVALID_VALUE;
  std::memcpy(bytes->data() + offset, host, size);
  return CL_SUCCESS;
}
cl_int fakeRead(cl_command_queue, cl_mem memory, cl_bool, size_t offset, size_t size, void *host, cl_uint,
                const cl_event *, cl_event *) {
  fake.reads++;
  auto *bytes = reinterpret_cast<std::vector<char> *>(memory);
  if (offset + size > bytes->size()) return CL_INVALID_VALUE;
  std::memcpy(host, bytes->data() + offset, size);
  return CL_SUCCESS;
}
// The handle leaves the live set before the memory is deleted, so a second release of the same
// handle is answered with an error instead of deleting twice.
cl_int fakeRelease(cl_mem memory) {
  fake.released++;
  if (!fake.live.erase(memory)) return CL_INVALID_MEM_OBJECT;
  delete reinterpret_cast<std::vector<char> *>(memory);
  return CL_SUCCESS;
}

struct FakeDevice : ::testing::Test {
  void SetUp() override {
    // The whole table is copied before any entry is replaced, so a test may replace further
    // entries, as the failing device query does, and they are restored as well.
    saved = openCL;
    fake = FakeBuffers();
    openCL.clCreateBuffer = fakeCreateBuffer;
    openCL.clEnqueueWriteBuffer = fakeWrite;
    openCL.clEnqueueReadBuffer = fakeRead;
    openCL.clReleaseMemObject = fakeRelease;
    // The device is on the heap because its end must come at a chosen moment: TearDown deletes it
    // while the fakes are still installed, then checks for leftover buffers, and only then
    // restores the table. In another order its releases would miss the fakes or the check would
    // run too early.
    device = new OCLDevice;
    device->emulationMode = 0;
    device->createContext(nullptr, 0.45f, nullptr);
    ASSERT_TRUE(image.allocate(8, 40, 2));
  }
  void TearDown() override {
    delete device;
    EXPECT_TRUE(fake.live.empty()) << fake.live.size() << " buffers not released";
    openCL = saved;
  }
  DeviceBufferCache &cache() { return *device->bufferCache; }

  OpenCLEntryPoints saved;
  OCLDevice *device = nullptr;
  DenoiseImage image;
};

TEST_F(FakeDevice, CreationFlagsEmptyBuffersAndTheSkippedZeroWrite) {
  BufferRecord record;
  ASSERT_EQ(device->uploadBuffer("empty", record, BufferRecord::READ_ONLY, 0, nullptr), 0);
  ASSERT_EQ(fake.created, 1);
  EXPECT_EQ(fake.flags[0], cl_mem_flags(CL_MEM_READ_ONLY | CL_MEM_USE_HOST_PTR));
  // OpenCL refuses buffers of size 0, so an empty upload makes one of a single byte, while the
  // record keeps the size asked for. The same empty upload repeated finds size and mode unchanged
  // and creates nothing.
  EXPECT_EQ(fake.sizes[0], 1u);
  EXPECT_NE(fake.hostPointers[0], nullptr);
  EXPECT_EQ(record.size, 0u);
  EXPECT_EQ(record.accessMode, BufferRecord::READ_ONLY);
  EXPECT_EQ(device->uploadBuffer("empty", record, BufferRecord::READ_ONLY, 0, nullptr), 0);
  EXPECT_EQ(fake.created, 1);

  // A 4-byte 0 is written once; any other value is written every time.
  const uint32_t zero = 0, one = 1;
  // The writes are running totals. The second 0 is skipped because zeroFlag says the buffer
  // already holds one; a 1 clears the flag, so the next 0 is written again as write 4 and the last
  // one skipped.
  struct Step {
    const uint32_t *value;
    int writes;
  } steps[] = {{&zero, 1}, {&zero, 1}, {&one, 2}, {&one, 3}, {&zero, 4}, {&zero, 4}};
  for (const Step &s : steps) {
    ASSERT_EQ(device->uploadBuffer("flag", record, BufferRecord::READ_WRITE, 4, s.value), 0);
    EXPECT_EQ(fake.writes, s.writes);
    EXPECT_EQ(record.zeroFlag, *s.value == 0 ? 1 : 0);
  }
  // The old 1-byte buffer was released when the 4-byte one was made.
  EXPECT_EQ(fake.created, 2);
  EXPECT_EQ(fake.released, 1);
  EXPECT_EQ(fake.flags[1], cl_mem_flags(CL_MEM_READ_WRITE));
  // Another mode makes a new buffer, which is written even for a 0.
  ASSERT_EQ(device->uploadBuffer("flag", record, BufferRecord::WRITE_ONLY, 4, &zero), 0);
  EXPECT_EQ(fake.flags[2], cl_mem_flags(CL_MEM_WRITE_ONLY));
  EXPECT_EQ(fake.writes, 5);
  EXPECT_EQ(releaseBufferRecord(record), 0);
  EXPECT_EQ(record.memory, nullptr);
}

TEST_F(FakeDevice, FailedCreationOrWriteLeavesNoBuffer) {
  for (int failWrite : {0, 1}) {
    SCOPED_TRACE(failWrite);
    // Exactly one of the two calls fails in each round: first the creation, then the write that
    // follows a successful creation. In the second round the buffer already exists and has to be
    // released again, which TearDown checks through the live set.
    fake.failCreate = !failWrite;
    fake.failWrite = failWrite;
    BufferRecord record;
    const float data[4] = {1, 2, 3, 4};
    const int code = device->uploadBuffer("x", record, BufferRecord::READ_WRITE, 16, data);
    EXPECT_EQ(code, failWrite ? CL_OUT_OF_RESOURCES : CL_MEM_OBJECT_ALLOCATION_FAILURE);
    EXPECT_EQ(record.memory, nullptr);
    EXPECT_EQ(record.size, 0u);
    EXPECT_EQ(record.accessMode, BufferRecord::NO_BUFFER);
  }
  // A failed creation in the cache deletes the new record (ASan) and answers null.
  fake.failWrite = 0;
  fake.failCreate = 1;
  EXPECT_EQ(cache().acquire(strip(0, 4), &image, 1), nullptr);
  EXPECT_EQ(cache().inUse.count, 0);
  EXPECT_EQ(device->uploadRegion(strip(0, 4), &image), nullptr);
  // A failed upload keeps its record in use, to be recycled.
  fake.failCreate = 0;
  fake.failWrite = 1;
  EXPECT_EQ(device->uploadRegion(strip(0, 4), &image), nullptr);
  // Unlike a failed creation, a failed write comes after the record has joined the cache, so it
  // stays there with its buffer until the next recycling.
  EXPECT_EQ(cache().inUse.count, 1);
}

// Fails without touching the output, so a zero in the figures must come from the caller's own
// handling of the error. CL_INVALID_DEVICE is the -33 looked for in the printed text.
cl_int failDeviceInfo(cl_device_id, cl_device_info, size_t, void *, size_t *) { return CL_INVALID_DEVICE; }

TEST_F(FakeDevice, FailedDeviceQueriesCountAsZeroAndThePlanFails) {
  openCL.clGetDeviceInfo = failDeviceInfo;
  const DeviceFigures f = device->queryFigures();
  EXPECT_EQ(f.maxAllocSize, 0u);
  EXPECT_EQ(f.globalMemSize, 0u);
  EXPECT_EQ(f.localMemSize, 0u);
  DenoiseImage result;
  ASSERT_TRUE(result.allocate(64, 64, 2));
  device->setResultImage(&result);
  grainwashtest::RecordingProgress sink;
  DenoiseParams params;
  params.progress = &sink;
  QUtils::Table<RegionRect> list;
  // The capture must start before the plan, since the error line goes to stdout while the plan's
  // own message goes to the progress sink.
  testing::internal::CaptureStdout();
  EXPECT_EQ(device->planMemory(params, 7, list, 0.0f), 0);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("error -33 in file apps/grainwash/src/ocl/devicetransfers.cpp"), std::string::npos)
      << printed;
  EXPECT_TRUE(sink.has("Grainwash: Cannot fit any region in memory!"));
  device->setResultImage(nullptr);
}

TEST_F(FakeDevice, RecycleKeepsBuffersAndReleaseGivesEachBackOnce) {
  fillPattern(image);
  DenoiseImage result;
  ASSERT_TRUE(result.allocate(8, 40, 2));
  for (int region = 0; region < 3; region++) {
    const RegionRect r = strip(region * 4, 4);
    ASSERT_NE(device->uploadRegion(r, &image), nullptr);
    // From the second region on, this takes the buffer that held the image's pattern one region
    // earlier. If the upload did not overwrite it, the read-back would put pattern values such as
    // 1000 into the result, where zeros are expected.
    ASSERT_NE(device->uploadRegion(r, &result), nullptr);
    ASSERT_NE(device->readRegion(r, &result), nullptr);
    // Without this step the pairs of each region would stay in use and the three regions would
    // need six buffers instead of two.
    cache().recycleAll();
  }
  EXPECT_EQ(fake.created, 2);  // the later regions reuse the first one's buffers
  EXPECT_EQ(fake.released, 0);
  EXPECT_EQ(fake.reads, 3);
  // The read-back of the result's own buffer restores what was uploaded.
  for (int y = 0; y < 12; y++) EXPECT_EQ(result.rowPtr(y)[0], 0.0f);
  device->releaseCacheBuffers();
  EXPECT_EQ(fake.released, 2);
  EXPECT_TRUE(fake.live.empty());
  EXPECT_EQ(cache().freeList.count, 0);
}

} // namespace
