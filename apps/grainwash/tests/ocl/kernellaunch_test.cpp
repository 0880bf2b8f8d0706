// The launch interface: argument indices and values on their way to clSetKernelArg (recorded
// through the binding table, no runtime needed), the emulator's argument list, the launch sizes,
// the host kernels' work-item layout and the status-name table.
// ctest-labels: threads
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernelrun_support.h"
#include "ocl/denoisekernel.h"
#include "ocl/devicebuffers.h"
#include "ocl/ocldevice.h"
#include "ocl/openclbinding.h"
#include "qutils/threadmanager.h"

namespace {

// One recorded clSetKernelArg call. The bytes are copied during the call, because the pointer may
// lead to a temporary of the setter that is gone when the test looks.
struct SetCall {
  cl_uint index;
  size_t size;
  std::vector<unsigned char> value;  // empty for a null value
};
std::vector<SetCall> setCalls;
// The index at which recordSetArg reports a failure. ~0u is out of reach of the argument indices
// used here and means that none fails.
cl_uint failingIndex = ~0u;

// The call is stored before its result is chosen, so a failing argument shows up in setCalls like
// the others.
cl_int recordSetArg(cl_kernel, cl_uint index, size_t size, const void *value) {
  SetCall call{index, size, {}};
  if (value) call.value.assign(static_cast<const unsigned char *>(value), static_cast<const unsigned char *>(value) + size);
  setCalls.push_back(call);
  return index == failingIndex ? CL_INVALID_ARG_VALUE : CL_SUCCESS;
}

// Keeps the pointers as they were passed, not what they point to. The test compares addresses,
// which shows that the caller's size arrays and event reach OpenCL directly.
struct EnqueueCall {
  cl_command_queue queue;
  cl_kernel kernel;
  cl_uint dimensions;
  const size_t *offset, *global, *local;
  cl_event *event;
};
EnqueueCall enqueued;

cl_int recordEnqueue(cl_command_queue queue, cl_kernel kernel, cl_uint dimensions, const size_t *offset,
                     const size_t *global, const size_t *local, cl_uint, const cl_event *, cl_event *event) {
  enqueued = {queue, kernel, dimensions, offset, global, local, event};
  // An error code on purpose: a launch that swallowed the result and returned 0 would be noticed.
  return CL_OUT_OF_RESOURCES;
}

// Reads a recorded value back as T. On a size mismatch the expectation fails and a zero comes
// back, so no bytes are read past the end of the recording. memcpy avoids any demand on the
// alignment of the byte vector.
template <class T> T valueOf(const SetCall &call) {
  T v{};
  EXPECT_EQ(call.value.size(), sizeof v);
  if (call.value.size() == sizeof v) std::memcpy(&v, call.value.data(), sizeof v);
  return v;
}

// Region arguments whose every value can be told apart, over records that look like buffers.
struct Arguments {
  // The region arguments point into this object, so a copy of it would still refer to the records
  // of the original. Use it in place.
  BufferRecord output, offsets, tables[KERNEL_TABLE_COUNT];
  DenoiseRegionArguments a;
  Arguments() {
    // The addresses are made up and serve for comparison only; nothing may follow them. Device and
    // host addresses differ, so a launch that passes the wrong one of the two is caught.
    output.memory = reinterpret_cast<cl_mem>(0x1000);
    output.hostMemory = reinterpret_cast<void *>(0x2000);
    offsets.memory = reinterpret_cast<cl_mem>(0x1100);
    offsets.hostMemory = reinterpret_cast<void *>(0x2100);
    for (int i = 0; i < KERNEL_TABLE_COUNT; i++) {
      // Spaced by 0x10, so swapped tables are noticed: table 3 has device address 0x1230 and host
      // address 0x2230.
      tables[i].memory = reinterpret_cast<cl_mem>(0x1200 + 0x10 * i);
      tables[i].hostMemory = reinterpret_cast<void *>(0x2200 + 0x10 * i);
      a.tables[i] = &tables[i];
    }
    // Each number is its argument index plus one, and floats add a half: regionX at index 0 is 1,
    // threshold at index 17 is 18.5. The loops below can then compute what they expect from the
    // index alone. Index 11 is the output buffer, which is why 12 is left out.
    a.regionX = 1, a.regionY = 2, a.regionWidth = 3, a.regionHeight = 4, a.innerX0 = 5, a.innerY0 = 6;
    a.innerX1 = 7, a.innerY1 = 8, a.frameCount = 9, a.imageWidth = 10, a.imageHeight = 11;
    a.output = &output;
    // The 4080 bytes are passed twice, at indices 13 and 14, as the sizes of two local memory
    // arguments. They do not follow the index rule.
    a.useLocalMemory = 13, a.localBytes = 4080, a.tileWidth = 16, a.tileHeight = 17;
    a.threshold = 18.5f, a.radius = 19.5f, a.useNoise = 20, a.strength = 21.5f, a.autoRadius = 22;
    a.singlePass = 23, a.remap = 24, a.transformConstant = 25.5f, a.inputFlags = 26;
    a.frameOffsets = &offsets;
  }
};

// Argument index -> kind: 'i' int, 'f' float, 'b' buffer, 'l' local.
const char kinds[] = "iiiiiiiiiiib" "illii" "ffifiiif" "ibb" "bbbbbbbbb";

// Swaps two entries of the global binding table for the recorders. The whole table is saved first
// and put back afterwards, since later tests use the same global.
class LaunchInterface : public ::testing::Test {
protected:
  void SetUp() override {
    saved = openCL;
    openCL.clSetKernelArg = recordSetArg;
    openCL.clEnqueueNDRangeKernel = recordEnqueue;
    setCalls.clear();
    failingIndex = ~0u;
  }
  void TearDown() override { openCL = saved; }
  OpenCLEntryPoints saved;
};

TEST_F(LaunchInterface, OpenCLRegionArgumentsTakeIndices0To36WithTheirSizesAndValues) {
  // The array ends in a terminating zero, which sizeof counts, hence the minus one.
  static_assert(sizeof kinds - 1 == 37, "one kind per argument");
  Arguments args;
  cl_kernel kernel = reinterpret_cast<cl_kernel>(0x77);
  KernelLaunchOpenCL launch(&kernel);
  EXPECT_EQ(setDenoiseRegionArguments(launch, args.a), 0);
  ASSERT_EQ(setCalls.size(), 37u);
  EXPECT_EQ(launch.nextIndex, 37u);
  // The buffers in the order of the 'b' entries. The offsets appear twice because indices 26 and
  // 27 carry the same record; the nine tables follow from index 28.
  const BufferRecord *buffers[] = {&args.output,    &args.offsets,   &args.offsets,   &args.tables[0],
                                   &args.tables[1], &args.tables[2], &args.tables[3], &args.tables[4],
                                   &args.tables[5], &args.tables[6], &args.tables[7], &args.tables[8]};
  int nextBuffer = 0;
  for (cl_uint i = 0; i < 37; i++) {
    const SetCall &call = setCalls[i];
    EXPECT_EQ(call.index, i);
    switch (kinds[i]) {
      case 'i': EXPECT_EQ(valueOf<int32_t>(call), int32_t(i + 1)) << i; break;
      case 'f': EXPECT_EQ(valueOf<float>(call), float(i + 1) + 0.5f) << i; break;
      // Local memory is requested with a size and a null value, so there are no bytes to compare.
      case 'l':
        EXPECT_EQ(call.size, 4080u) << i;
        EXPECT_TRUE(call.value.empty()) << i;
        break;
      case 'b': EXPECT_EQ(valueOf<cl_mem>(call), buffers[nextBuffer++]->memory) << i; break;
    }
  }
  // Guards the comparison itself: one output, two offsets and nine tables must all have been used
  // up.
  EXPECT_EQ(nextBuffer, 12);
}

// A failing argument does not stop the ones after it. All 37 are still set at their own indices,
// and the error comes out as the result of the whole call.
TEST_F(LaunchInterface, FailingSetterReturnsItsCodeAndTheIndexStillAdvances) {
  Arguments args;
  cl_kernel kernel = nullptr;
  KernelLaunchOpenCL launch(&kernel);
  failingIndex = 13;  // the first local tile
  EXPECT_EQ(setDenoiseRegionArguments(launch, args.a), CL_INVALID_ARG_VALUE);
  ASSERT_EQ(setCalls.size(), 37u);
  for (cl_uint i = 0; i < 37; i++) EXPECT_EQ(setCalls[i].index, i);

  // The failure belongs to the one call: the next setter returns 0 again, yet it uses index 1 and
  // not the index that failed.
  setCalls.clear();
  KernelLaunchOpenCL single(&kernel);
  failingIndex = 0;
  EXPECT_EQ(single.addArgInt(5), CL_INVALID_ARG_VALUE);
  EXPECT_EQ(single.addArgInt(6), 0);
  EXPECT_EQ(single.nextIndex, 2u);
}

// addArgBufferAgain must behave just like addArgBuffer, for the OpenCL launch and for the
// emulator.
TEST_F(LaunchInterface, EverySetterSizeAndSlot8LikeSlot5) {
  cl_kernel kernel = nullptr;
  KernelLaunchOpenCL launch(&kernel);
  BufferRecord record;
  record.memory = reinterpret_cast<cl_mem>(0x4242);
  // Eight different bytes, so a value cut to 32 bits or copied in the wrong order does not compare
  // equal.
  const uint64_t eight = 0x0102030405060708ull;
  const uint32_t array[3] = {7, 8, 9};
  launch.addArgValue(eight);
  launch.addArgByPointer(&eight);
  launch.addArgArray(array, 3);
  launch.addArgBuffer(record);
  launch.addArgBufferAgain(record);
  ASSERT_EQ(setCalls.size(), 5u);
  EXPECT_EQ(valueOf<uint64_t>(setCalls[0]), eight);
  EXPECT_EQ(valueOf<uint64_t>(setCalls[1]), eight);
  // Three elements of four bytes: the setter takes a count of elements, while clSetKernelArg is
  // given a size in bytes.
  EXPECT_EQ(setCalls[2].size, 12u);
  EXPECT_EQ(std::memcmp(setCalls[2].value.data(), array, 12), 0);
  EXPECT_EQ(setCalls[3].size, setCalls[4].size);
  EXPECT_EQ(setCalls[3].value, setCalls[4].value);
  EXPECT_EQ(valueOf<cl_mem>(setCalls[4]), record.memory);

  KernelLaunchEmulator *emulator = new RealPtrKernel;
  emulator->addArgBuffer(record);
  // The host address is taken when the argument is added. Setting it now leaves entry 0 at null
  // and shows in entries 1 and 2.
  record.hostMemory = &record;
  emulator->addArgBuffer(record);
  emulator->addArgBufferAgain(record);
  ASSERT_EQ(emulator->arguments.count, 3);
  EXPECT_EQ(emulator->pointerArg(0), nullptr);
  EXPECT_EQ(emulator->pointerArg(1), &record);
  EXPECT_EQ(emulator->pointerArg(2), &record);
  delete emulator;
}

// The kernel and the queue are handed over as pointers to their handles, and the handles
// themselves must arrive at OpenCL. The work offset stays null.
TEST_F(LaunchInterface, LaunchPassesDimensionsSizesQueueAndEvent) {
  cl_kernel kernel = reinterpret_cast<cl_kernel>(0x99);
  cl_command_queue queue = reinterpret_cast<cl_command_queue>(0x55);
  cl_event event = nullptr;
  KernelLaunchOpenCL launch(&kernel);
  const size_t local[2] = {64, 1}, global[2] = {5120, 1};
  // launch takes the local sizes before the global ones, the reverse of clEnqueueNDRangeKernel.
  // Swapping them would compile without a complaint, as both are size_t pointers.
  EXPECT_EQ(launch.launch(2, local, global, &queue, &event), CL_OUT_OF_RESOURCES);
  EXPECT_EQ(enqueued.queue, queue);
  EXPECT_EQ(enqueued.kernel, kernel);
  EXPECT_EQ(enqueued.dimensions, 2u);
  EXPECT_EQ(enqueued.offset, nullptr);
  EXPECT_EQ(enqueued.global, global);
  EXPECT_EQ(enqueued.local, local);
  EXPECT_EQ(enqueued.event, &event);
}

// The emulator receives the same 37 arguments as OpenCL, but buffers arrive as host addresses.
// Local arguments still take up an entry, holding null, so that the indices agree on both sides.
TEST(KernelLaunchEmulator, HoldsOneEntryPerCallAndCopiesOfTheValues) {
  Arguments args;
  DenoiseKernel emulator(nullptr, 1);
  EXPECT_EQ(setDenoiseRegionArguments(emulator, args.a), 0);
  ASSERT_EQ(emulator.arguments.count, 37);
  int nextBuffer = 0;
  const void *buffers[] = {args.output.hostMemory, args.offsets.hostMemory, args.offsets.hostMemory};
  for (int i = 0; i < 37; i++) {
    switch (kinds[i]) {
      case 'i': EXPECT_EQ(emulator.intArg(i), i + 1) << i; break;
      case 'f': EXPECT_EQ(emulator.floatArg(i), float(i + 1) + 0.5f) << i; break;
      case 'l': EXPECT_EQ(emulator.pointerArg(i), nullptr) << i; break;
      case 'b': {
        // The first three are the output and the offsets twice; from there nextBuffer - 3 is the
        // table number, so the fourth buffer is table 0.
        const void *expected = nextBuffer < 3 ? buffers[nextBuffer] : args.tables[nextBuffer - 3].hostMemory;
        EXPECT_EQ(emulator.pointerArg(i), expected) << i;
        nextBuffer++;
        break;
      }
    }
  }
  // The values are the emulator's copies, not the caller's variables.
  int32_t value = 41;
  // Becomes entry 37, right behind the kernel's own arguments at 0 to 36.
  emulator.addArgInt(value);
  value = 0;
  EXPECT_EQ(emulator.intArg(37), 41);
  const uint32_t array[2] = {3, 4};
  emulator.addArgArray(array, 2);
  // A different address with equal contents proves that the array was copied rather than referred
  // to.
  EXPECT_NE(emulator.pointerArg(38), array);
  EXPECT_EQ(static_cast<const uint32_t *>(emulator.pointerArg(38))[1], 4u);
  // The list now holds 40 entries instead of 37, which is what makes the launch below refuse it.
  // That launch also passes null sizes, so the refusal must not depend on them.
  emulator.addArgValue(0x1122334455667788ull);
  EXPECT_EQ(*static_cast<const uint64_t *>(emulator.pointerArg(39)), 0x1122334455667788ull);
  // A list that is not the kernel's is refused rather than read past its end.
  EXPECT_EQ(emulator.launch(1, nullptr, nullptr, nullptr, nullptr), CL_INVALID_KERNEL_ARGS);
}

// A code without a name gives an empty string, not null, so the result can be printed as it is.
// The names end at -68.
TEST(KernelStatusNames, StandardNamesWithAGapFrom20To29) {
  EXPECT_STREQ(openCLStatusName(0), "CL_SUCCESS");
  EXPECT_STREQ(openCLStatusName(-1), "CL_DEVICE_NOT_FOUND");
  EXPECT_STREQ(openCLStatusName(-19), "CL_KERNEL_ARG_INFO_NOT_AVAILABLE");
  for (int code = -20; code >= -29; code--) EXPECT_STREQ(openCLStatusName(code), "") << code;
  EXPECT_STREQ(openCLStatusName(-30), "CL_INVALID_VALUE");
  EXPECT_STREQ(openCLStatusName(-52), "CL_INVALID_KERNEL_ARGS");
  EXPECT_STREQ(openCLStatusName(-68), "CL_INVALID_DEVICE_PARTITION_COUNT");
  EXPECT_STREQ(openCLStatusName(-69), "");
  EXPECT_STREQ(openCLStatusName(1), "");
}

// The size is the rounded width times the height: 100 becomes 128, and 128 * 40 = 5120. A width of
// 64 stays as it is, while 65 already needs 128.
TEST(RegionLaunchLayout, GlobalSizeRoundsTheWidthUpToGroupsOf64) {
  struct Case {
    int width, height;
    size_t global;
  } cases[] = {{100, 40, 5120}, {64, 3, 192}, {1, 1, 64}, {65, 1, 128}, {1920, 60, 115200}};
  for (const Case &c : cases) {
    RegionRect r;
    r.outerWidth = c.width, r.outerHeight = c.height;
    EXPECT_EQ(regionGlobalSize(r), c.global) << c.width << "x" << c.height;
  }
}

// Host work items over a 100 x 40 region of constant colour, output pre-filled with a marker.
struct ConstantRegion {
  // The colour is 0.25 and the marker 100, so a pixel visited once reads 100.25, an untouched one
  // 100 and one visited twice 100.5. These are exact in a float, which allows comparison without a
  // tolerance.
  static constexpr int W = 100, H = 40;
  std::vector<float> colour = std::vector<float>(W * H * 3, 0.25f);
  std::vector<float> output = std::vector<float>(W * H * 3, 100.0f);
  uint64_t tables[KERNEL_TABLE_COUNT][KERNEL_FRAME_SLOTS] = {};
  float offsets[KERNEL_FRAME_SLOTS] = {};
  ConstantRegion() {
    // The tables hold plain addresses into the colour vector. Neither resize that vector nor copy
    // the object, or the entries would point to the wrong memory.
    for (auto &table : tables)
      for (uint64_t &entry : table) entry = uint64_t(uintptr_t(colour.data()));
  }
  // Runs a single work item without local memory and with no input flags set, so the colour is the
  // one input that counts, over one frame.
  void item(int globalId, int innerX0, int innerY0, int innerX1, int innerY1) {
    denoiseRegion(0, 0, W, H, innerX0, innerY0, innerX1, innerY1, 1, W, H, output.data(), 0, nullptr, nullptr, 0, 0,
                  0.02f, 3.0f, 0, 1.0f, 0, 0, 0, 0.45f, 0, offsets, globalId, 0, 64, tables[0], tables[1], tables[2],
                  tables[3], tables[4], tables[5], tables[6], tables[7], tables[8]);
  }
  // Reads the first of the three channels of a pixel.
  float at(int x, int y) const { return output[size_t(3 * (y * W + x))]; }
};

TEST(RegionLaunchLayout, ItemsPastTheRegionWidthOrOutsideTheInnerRectangleDoNothing) {
  // Rows are 128 items wide but only 100 pixels. If the items at 100 to 127 did not stop, they
  // could write into the next row, and its first pixels would no longer be 100.25.
  ConstantRegion region;
  // Every item of the 128 x 40 launch, inner rectangle the whole region.
  for (int g = 0; g < 128 * ConstantRegion::H; g++) region.item(g, 0, 0, ConstantRegion::W, ConstantRegion::H);
  for (int y = 0; y < ConstantRegion::H; y++)
    for (int x = 0; x < ConstantRegion::W; x++) ASSERT_EQ(region.at(x, y), 100.25f) << x << "," << y;

  ConstantRegion bordered;
  // The inner rectangle is half open: columns 10 to 89 and rows 5 to 34 are written, column 90 and
  // row 35 are not.
  for (int g = 0; g < 128 * ConstantRegion::H; g++) bordered.item(g, 10, 5, 90, 35);
  for (int y = 0; y < ConstantRegion::H; y++)
    for (int x = 0; x < ConstantRegion::W; x++) {
      const bool inner = x >= 10 && x < 90 && y >= 5 && y < 35;
      ASSERT_EQ(bordered.at(x, y), inner ? 100.25f : 100.0f) << x << "," << y;
    }
}

// The emulated launch over regions of constant colour: each inner pixel gains the colour once,
// the border keeps the marker; one or all threads give the same bits on a noisy scene.
TEST(RegionLaunchLayout, EmulationVisitsEveryInnerPixelOnceOnAnyThreadCount) {
  OCLDevice device;
  device.emulationMode = -1;
  device.createContext(nullptr, 0.45f, nullptr);
  QUtils::ThreadManager *manager = QUtils::newThreadManager();

  // The cases include heights that do not divide evenly: 40 rows in strips of 7 end with one of 5
  // rows. The widths 1 and 70 leave a group of 64 partly unused.
  struct Case {
    int width, height, stripHeight;
  } cases[] = {{100, 40, 40}, {100, 40, 7}, {1, 9, 4}, {70, 1, 1}};
  for (const Case &c : cases) {
    kerneltest::PassInputs in(c.width, c.height);
    in.colours.push_back(in.image([](int, int, int) { return 0.25f; }));
    // runRegions reads one offset per frame, so a hand-made frame needs its entry here.
    in.offsets.push_back(0.0f);
    in.params.radius = 3.0f;
    kerneltest::KernelRun run;
    // The border of 5 is wider than the radius of 3. Neighbouring regions therefore overlap, but
    // their inner rectangles do not, and each pixel is still raised once.
    const auto regions = kerneltest::cutRegions(c.width, c.height, 0, c.stripHeight, 5);
    auto out = kerneltest::runRegions(device, manager, in, regions, run, 100.0f);
    EXPECT_EQ(run.code, 0);
    for (int y = 0; y < c.height; y++)
      for (int x = 0; x < c.width; x++)
        ASSERT_EQ(out->rowPtr(y)[3 * x + 1], 100.25f) << c.width << "x" << c.height << " at " << x << "," << y;
  }

  // Constant colour would hide a wrong neighbour, so the thread comparison uses a noisy scene of
  // two frames. 23 rows in strips of 8 give three regions, the last with 7 rows.
  kerneltest::PassInputs scene(37, 23);
  scene.addScene(2, 5);
  scene.params.radius = 4.0f;
  const auto regions = kerneltest::cutRegions(37, 23, 0, 8, 6);
  kerneltest::KernelRun run;
  auto all = kerneltest::runRegions(device, manager, scene, regions, run);
  // Changed on the live device, without a new context. The KernelRun is reused as well and
  // collects its codes, so the check below covers both runs.
  device.emulationMode = 1;
  auto one = kerneltest::runRegions(device, manager, scene, regions, run);
  EXPECT_EQ(run.code, 0);
  EXPECT_TRUE(kerneltest::sameBits(*all, *one));
  device.release();
  QUtils::deleteThreadManager(manager);
}

// The pointer kernel fills one frame slot in each table with the address of that table's input
// buffer. The other slots must keep what they held.
TEST(PointerKernel, EmulatedSlotKChangesOnlyEntryKOfEachTable) {
  float buffers[KERNEL_TABLE_COUNT][3] = {};
  uint64_t tables[KERNEL_TABLE_COUNT][KERNEL_FRAME_SLOTS];
  BufferRecord inputRecords[KERNEL_TABLE_COUNT], tableRecords[KERNEL_TABLE_COUNT];
  const BufferRecord *inputs[KERNEL_TABLE_COUNT], *tablePointers[KERNEL_TABLE_COUNT];
  for (int i = 0; i < KERNEL_TABLE_COUNT; i++) {
    inputRecords[i].hostMemory = buffers[i];
    tableRecords[i].hostMemory = tables[i];
    inputs[i] = &inputRecords[i];
    tablePointers[i] = &tableRecords[i];
  }
  for (int k : {0, 7, 20}) {
    // Filled anew for each k, because a slot written in an earlier round would otherwise look like
    // a stray write. Every byte being 0xab gives the 64-bit pattern compared below.
    std::memset(tables, 0xab, sizeof tables);
    RealPtrKernel kernel;
    EXPECT_EQ(setPointerKernelArguments(kernel, inputs, tablePointers, k), 0);
    // One work item is enough, as a single launch writes slot k of every table.
    const size_t one = 1;
    EXPECT_EQ(kernel.launch(1, &one, &one, nullptr, nullptr), 0);
    for (int i = 0; i < KERNEL_TABLE_COUNT; i++)
      for (int slot = 0; slot < KERNEL_FRAME_SLOTS; slot++)
        EXPECT_EQ(tables[i][slot], slot == k ? uint64_t(uintptr_t(buffers[i])) : 0xababababababababull)
            << "table " << i << " slot " << slot << " k " << k;
  }
}

} // namespace
