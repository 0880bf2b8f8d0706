// ctest-labels: opencl
// ctest-timeout: 300
// The region loop of an OpenCL pass on the system's OpenCL runtime (PoCL in CI) against the CPU
// filter; failing runtime calls (entries of the binding table replaced), the pointer kernel's
// arguments, the buffers freed after a frame, and the engine redoing a failed pass on the CPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "denoise/denoiser.h"
#include "denoisetestsupport.h"
#include "ocl/oclbackendimpl.h"
#include "ocl/openclbinding.h"
#include "qutils/threadmanager.h"
#include "recordingprogress.h"
#include "regionpass_support.h"

namespace {

using kerneltest::PassInputs;

// Skips the test without an OpenCL runtime, or fails it in CI.
#define REQUIRE_RUNTIME()                                                                                            \
  do {                                                                                                               \
    if (loadOpenCLLibrary() != 0 || !openCLDenoiserEntryPointsBound()) {                                             \
      if (!std::getenv("CI")) GTEST_SKIP() << "no OpenCL runtime: scripts/deps installs PoCL";                       \
      FAIL() << "libOpenCL.so.1 did not load";                                                                       \
    }                                                                                                                \
  } while (0)

// The share of pixel components within 2e-3 relative (1e-6 absolute) of the reference.
double closeShare(const DenoiseImage &a, const DenoiseImage &b) {
  int64_t close = 0, all = 0;
  for (int y = 0; y < a.height; y++)
    for (int i = 0; i < a.width * 3; i++) {
      const float u = a.rowPtr(y)[i], v = b.rowPtr(y)[i];
      if (std::fabs(u - v) <= std::max(1e-6f, 2e-3f * std::fabs(v))) close++;
      all++;
    }
  return all ? double(close) / double(all) : 0.0;
}

// Entries of the binding table replaced by the tests; the real ones are kept here.
decltype(openCL.clEnqueueNDRangeKernel) realLaunch = nullptr;
decltype(openCL.clEnqueueWriteBuffer) realWrite = nullptr;
decltype(openCL.clSetKernelArg) realSetArg = nullptr;
decltype(openCL.clCreateBuffer) realCreate = nullptr;
decltype(openCL.clReleaseMemObject) realRelease = nullptr;
int launches = 0, writes = 0;

cl_int thirdLaunchFails(cl_command_queue q, cl_kernel k, cl_uint dims, const size_t *offset, const size_t *global,
                        const size_t *local, cl_uint waits, const cl_event *list, cl_event *event) {
  if (++launches == 3) return CL_OUT_OF_RESOURCES;
  return realLaunch(q, k, dims, offset, global, local, waits, list, event);
}

cl_int readFails(cl_command_queue, cl_mem, cl_bool, size_t, size_t, void *, cl_uint, const cl_event *, cl_event *) {
  return CL_OUT_OF_RESOURCES;
}

// The first region's writes are its output, its colour, then its other elements.
int failingWrite = 3;
cl_int nthWriteFails(cl_command_queue q, cl_mem m, cl_bool blocking, size_t offset, size_t size, const void *data,
                     cl_uint waits, const cl_event *list, cl_event *event) {
  if (++writes == failingWrite) return CL_OUT_OF_RESOURCES;
  return realWrite(q, m, blocking, offset, size, data, waits, list, event);
}

struct ArgCall {
  cl_kernel kernel;
  cl_uint index;
  std::vector<unsigned char> bytes;
};
std::vector<ArgCall> argCalls;

cl_int recordArg(cl_kernel kernel, cl_uint index, size_t size, const void *value) {
  ArgCall call{kernel, index, {}};
  if (value) call.bytes.assign(static_cast<const unsigned char *>(value), static_cast<const unsigned char *>(value) + size);
  argCalls.push_back(call);
  return realSetArg(kernel, index, size, value);
}

uint64_t word(const ArgCall &call) {
  uint64_t v = 0;
  std::memcpy(&v, call.bytes.data(), std::min(call.bytes.size(), sizeof v));
  return v;
}

std::set<cl_mem> liveBuffers;

cl_mem countedCreate(cl_context context, cl_mem_flags flags, size_t size, void *host, cl_int *code) {
  cl_mem m = realCreate(context, flags, size, host, code);
  if (m) liveBuffers.insert(m);
  return m;
}

cl_int countedRelease(cl_mem m) {
  liveBuffers.erase(m);
  return realRelease(m);
}

TEST(RuntimeRegionLoop, PassAgreesWithTheCpuFilter) {
  REQUIRE_RUNTIME();
  unsetenv("QUILON_DENOISE_USE_CPU");
  grainwashtest::RecordingProgress sink;
  OCLDenoiseImpl impl;
  ASSERT_FALSE(impl.init(1, QUtils::CharString(), 0.45f, &sink).isError()) << sink.joined();
  ASSERT_FALSE(impl.devices[0].isEmulated());
  QUtils::ThreadManager *manager = QUtils::newThreadManager();
  struct Case {
    const char *name;
    int frames;
    int autoRadius;
  };
  const Case cases[] = {{"one frame", 1, 0}, {"three frames", 3, 0}, {"auto radius", 1, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PassInputs in(40, 30);
    in.addScene(c.frames, 11u);
    in.params.radius = 4.0f;
    in.params.autoRadius = c.autoRadius;
    in.remap = 1;
    int code = -1;
    auto out = kerneltest::runPass(impl, manager, in, code, &sink);
    EXPECT_EQ(code, 0) << sink.joined();
    EXPECT_EQ(impl.devices[0].regionList.count, 30);
    EXPECT_GE(closeShare(*out, *kerneltest::runFilter(in)), 0.999);
  }

  // A failing launch or read-back fails the pass, so the engine redoes it on the CPU.
  PassInputs in(40, 30);
  in.addScene(1, 3u);
  in.params.radius = 4.0f;
  realLaunch = openCL.clEnqueueNDRangeKernel;
  openCL.clEnqueueNDRangeKernel = thirdLaunchFails;
  launches = 0;
  int code = 0;
  kerneltest::runPass(impl, manager, in, code, &sink);
  openCL.clEnqueueNDRangeKernel = realLaunch;
  EXPECT_EQ(code, CL_OUT_OF_RESOURCES);
  EXPECT_TRUE(sink.has("Grainwash: Hardware acclerated denoising failed with error -5"));

  auto realRead = openCL.clEnqueueReadBuffer;
  openCL.clEnqueueReadBuffer = readFails;
  code = 0;
  auto out = kerneltest::runPass(impl, manager, in, code, &sink);
  openCL.clEnqueueReadBuffer = realRead;
  EXPECT_NE(code, 0);
  // The result image kept its cleared pixels.
  EXPECT_TRUE(kerneltest::sameBits(*out, *in.image([](int, int, int) { return 0.0f; })));

  // A failed upload of the output or the colour ends the pass with -50.
  struct Upload {
    int write;
    const char *message;
  };
  const Upload uploads[] = {{1, "Aborting OpenCL denoising, output RGB not found"},
                            {2, "Aborting OpenCL denoising, input RGB not found"}};
  realWrite = openCL.clEnqueueWriteBuffer;
  for (const Upload &u : uploads) {
    SCOPED_TRACE(u.write);
    grainwashtest::RecordingProgress uploadSink;
    writes = 0;
    failingWrite = u.write;
    openCL.clEnqueueWriteBuffer = nthWriteFails;
    kerneltest::runPass(impl, manager, in, code, &uploadSink);
    openCL.clEnqueueWriteBuffer = realWrite;
    EXPECT_EQ(code, -50) << uploadSink.joined();
    EXPECT_TRUE(uploadSink.has(u.message)) << uploadSink.joined();
  }
  impl.releaseBuffers();
  QUtils::deleteThreadManager(manager);
}

TEST(RuntimeRegionLoop, PointerKernelTakesPresentElementsAndFrameZerosColourElse) {
  REQUIRE_RUNTIME();
  unsetenv("QUILON_DENOISE_USE_CPU");
  grainwashtest::RecordingProgress sink;
  OCLDenoiseImpl impl;
  ASSERT_FALSE(impl.init(1, QUtils::CharString(), 0.45f, &sink).isError()) << sink.joined();
  QUtils::ThreadManager *manager = QUtils::newThreadManager();
  constexpr int positions = 0x10, normals = 0x20, noise = 0x40, defocus = 0x80;
  struct Case {
    const char *name;
    int frames;
    bool guides;
    int singlePass;
    int useNoise;
    int lacksDefocus;  // a frame without the defocus element, -1 none
    int flags;
  };
  const Case cases[] = {{"one frame, no guide, filters off, no noise", 1, false, 0, 0, -1, positions | normals | defocus},
                        {"three frames, the middle one without defocus", 3, true, 1, 1, 1, 0x0f | positions | normals | noise}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PassInputs in(16, 8);
    in.addScene(c.frames, 5u);
    in.params.radius = 2.0f;
    in.params.strips = 0;  // one region
    in.params.singlePass = c.singlePass;
    if (!c.guides) in.guides.clear();
    if (c.lacksDefocus >= 0) in.defocus[size_t(c.lacksDefocus)].reset();
    argCalls.clear();
    realSetArg = openCL.clSetKernelArg;
    openCL.clSetKernelArg = recordArg;
    int code = -1;
    kerneltest::runPass(impl, manager, in, code, &sink, nullptr, c.useNoise);
    openCL.clSetKernelArg = realSetArg;
    ASSERT_EQ(code, 0) << sink.joined();

    // Per frame, the 9 element buffers, the 9 tables and the frame index.
    std::vector<std::vector<uint64_t>> pointerLaunches;
    int regionFlags = -1;
    for (const ArgCall &call : argCalls) {
      if (call.kernel == impl.devices[0].pointerKernel) {
        if (call.index == 0) pointerLaunches.emplace_back();
        pointerLaunches.back().push_back(word(call));
      } else if (call.kernel == impl.devices[0].regionKernel && call.index == 25) {
        regionFlags = int(word(call) & 0xffffffffu);
      }
    }
    EXPECT_EQ(regionFlags, c.flags);
    ASSERT_EQ(int(pointerLaunches.size()), c.frames);
    const uint64_t frameZeroColour = pointerLaunches[0][0];
    for (int f = 0; f < c.frames; f++) {
      const std::vector<uint64_t> &args = pointerLaunches[size_t(f)];
      ASSERT_EQ(args.size(), 19u);
      EXPECT_EQ(args[18] & 0xffffffffu, uint64_t(f));
      for (int kind = 1; kind < KERNEL_TABLE_COUNT; kind++) {
        const bool present = (c.flags & kernelTableFlags[kind]) != 0;
        if (present)
          EXPECT_NE(args[size_t(kind)], frameZeroColour) << "frame " << f << " element " << kind;
        else
          EXPECT_EQ(args[size_t(kind)], frameZeroColour) << "frame " << f << " element " << kind;
      }
      if (f > 0) EXPECT_NE(args[0], frameZeroColour);
    }
  }
  impl.releaseBuffers();
  QUtils::deleteThreadManager(manager);
}

TEST(RuntimeRegionLoop, ReleaseBuffersFreesEveryCachedBuffer) {
  REQUIRE_RUNTIME();
  unsetenv("QUILON_DENOISE_USE_CPU");
  grainwashtest::RecordingProgress sink;
  QUtils::ThreadManager *manager = QUtils::newThreadManager();
  liveBuffers.clear();
  realCreate = openCL.clCreateBuffer;
  realRelease = openCL.clReleaseMemObject;
  openCL.clCreateBuffer = countedCreate;
  openCL.clReleaseMemObject = countedRelease;
  {
    OCLDenoiseImpl impl;
    ASSERT_FALSE(impl.init(1, QUtils::CharString(), 0.45f, &sink).isError()) << sink.joined();
    PassInputs in(16, 12);
    in.addScene(2, 9u);
    in.params.radius = 2.0f;
    in.params.strips = 4;
    for (int pass = 0; pass < 2; pass++) {
      int code = -1;
      kerneltest::runPass(impl, manager, in, code, &sink);
      EXPECT_EQ(code, 0) << sink.joined();
    }
    // The regions' buffers stay for the next pass; the tables go with each call.
    EXPECT_GT(liveBuffers.size(), 1u);
    impl.releaseBuffers();
    ASSERT_EQ(liveBuffers.size(), 1u);
    EXPECT_EQ(*liveBuffers.begin(), impl.devices[0].frameOffsetBuffer.memory);  // lives with the device
    impl.release();
    EXPECT_TRUE(liveBuffers.empty());
  }
  openCL.clCreateBuffer = realCreate;
  openCL.clReleaseMemObject = realRelease;
  QUtils::deleteThreadManager(manager);
}

std::set<cl_command_queue> launchQueues;
cl_int recordQueue(cl_command_queue q, cl_kernel k, cl_uint dims, const size_t *offset, const size_t *global,
                   const size_t *local, cl_uint waits, const cl_event *list, cl_event *event) {
  launchQueues.insert(q);
  return realLaunch(q, k, dims, offset, global, local, waits, list, event);
}
int regionBuffersMade = 0;
cl_mem countRegionBuffers(cl_context context, cl_mem_flags flags, size_t size, void *host, cl_int *code) {
  // Not the address tables (168 bytes) nor the frame offsets (84).
  if (size > 168) regionBuffersMade++;
  return realCreate(context, flags, size, host, code);
}

// Strips overlap on the device when two strips' buffers fit the plan's memory: they give the
// image of one strip at a time, run on two queues and take their buffers from the cache after
// the first strips. A memory limit that holds one strip's buffers but not two keeps one queue.
TEST(RuntimeRegionLoop, StripsInFlightGiveTheImageOfOneStripAtATime) {
  REQUIRE_RUNTIME();
  unsetenv("QUILON_DENOISE_USE_CPU");
  grainwashtest::RecordingProgress sink;
  OCLDenoiseImpl impl;
  ASSERT_FALSE(impl.init(1, QUtils::CharString(), 0.45f, &sink).isError()) << sink.joined();
  QUtils::ThreadManager *manager = QUtils::newThreadManager();
  realLaunch = openCL.clEnqueueNDRangeKernel;
  realCreate = openCL.clCreateBuffer;
  openCL.clEnqueueNDRangeKernel = recordQueue;
  openCL.clCreateBuffer = countRegionBuffers;
  for (int frames : {1, 3}) {
    SCOPED_TRACE(frames);
    PassInputs in(64, 40);
    in.addScene(frames, 21u);
    in.params.radius = 3.0f;
    in.remap = 1;
    std::unique_ptr<DenoiseImage> out[2];
    size_t queues[2];
    int made[2];
    // 30 strips of one row with a border of 5: a strip's buffers take (64 + 10) x 11 x 12 x 10 =
    // 97,680 bytes by the plan's count; a limit of 0.00012 GB (128,849 bytes) holds one strip.
    const float limits[2] = {0.0f, 0.00012f};
    for (int i = 0; i < 2; i++) {
      in.params.memLimit = limits[i];
      impl.releaseBuffers();
      launchQueues.clear();
      regionBuffersMade = 0;
      int code = -1;
      out[i] = kerneltest::runPass(impl, manager, in, code, &sink);
      EXPECT_EQ(code, 0) << sink.joined();
      ASSERT_EQ(impl.devices[0].regionList.count, 40);
      queues[i] = launchQueues.size();
      made[i] = regionBuffersMade;
    }
    // The strips under the border at the top grow row by row and need larger buffers; from then
    // on the cache serves them, with one strip's set more when two are in flight.
    const int perStrip = 1 + frames * 9;
    EXPECT_LE(made[1], 8 * perStrip);
    EXPECT_LE(made[0], made[1] + perStrip);
    EXPECT_EQ(queues[0], 2u);
    EXPECT_EQ(queues[1], 1u);
    EXPECT_TRUE(kerneltest::sameBits(*out[0], *out[1]));
    EXPECT_GE(closeShare(*out[0], *kerneltest::runFilter(in)), 0.999);
  }
  openCL.clEnqueueNDRangeKernel = realLaunch;
  openCL.clCreateBuffer = realCreate;
  impl.releaseBuffers();
  QUtils::deleteThreadManager(manager);
}

std::vector<float> colourFloats(QUtils::QLRegionData &region) {
  std::vector<float> out;
  for (int y = 0; y < region.getHeight(); y++)
    for (int x = 0; x < region.getWidth(); x++)
      for (int c = 0; c < 3; c++) out.push_back(denoisetest::at(region, 0, x, y, c));
  return out;
}

TEST(RuntimeRegionLoop, EngineRedoesAFailedPassOnTheCpu) {
  REQUIRE_RUNTIME();
  unsetenv("QUILON_DENOISE_USE_CPU");
  auto makeFrame = [] {
    auto region = denoisetest::makeRegion(24, 16, {{2, 126, "RGB color"}, {1, 142, "noiseLevel"}});
    denoisetest::fill(*region, 0, [](int x, int y, int c) { return 0.3f + 0.1f * kerneltest::hashNoise(x, y, c, 4u); });
    denoisetest::fill(*region, 1, [](int, int, int) { return 0.02f; });
    return region;
  };
  DenoiseParams params;
  params.resultIntoColour = 1;
  params.radius = 3.0f;
  params.strips = 4;
  auto cpuFrame = makeFrame();
  {
    std::unique_ptr<QUtils::Denoiser> cpu(QUtils::createDenoiser(0, "", nullptr, nullptr));
    QUtils::ErrorChain e;
    cpu->denoiseSingle(e, params, cpuFrame.get());
    ASSERT_FALSE(e.isError());
  }
  const std::vector<float> expected = colourFloats(*cpuFrame);

  struct Case {
    const char *name;
    void (*install)();
    void (*restore)();
    const char *code;
  };
  const Case cases[] = {
      {"third launch",
       [] {
         realLaunch = openCL.clEnqueueNDRangeKernel;
         launches = 0;
         openCL.clEnqueueNDRangeKernel = thirdLaunchFails;
       },
       [] { openCL.clEnqueueNDRangeKernel = realLaunch; }, "-5"},
      {"read-back", [] { openCL.clEnqueueReadBuffer = readFails; }, [] {}, "-5"},
      {"element upload",
       [] {
         realWrite = openCL.clEnqueueWriteBuffer;
         writes = 0;
         failingWrite = 3;
         openCL.clEnqueueWriteBuffer = nthWriteFails;
       },
       [] { openCL.clEnqueueWriteBuffer = realWrite; }, "-4"},
  };
  const auto realRead = openCL.clEnqueueReadBuffer;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    grainwashtest::RecordingProgress sink;
    std::unique_ptr<QUtils::Denoiser> engine(
        QUtils::createDenoiser(1, "", nullptr, &sink, openCLBackendFactory()));
    ASSERT_EQ(engine->getState(), 1) << sink.joined();
    auto frame = makeFrame();
    DenoiseParams withSink = params;
    withSink.progress = &sink;
    c.install();
    QUtils::ErrorChain e;
    engine->denoiseSingle(e, withSink, frame.get());
    c.restore();
    openCL.clEnqueueReadBuffer = realRead;
    EXPECT_FALSE(e.isError());
    EXPECT_TRUE(sink.has(std::string("Grainwash: Hardware acclerated denoising failed with error ") + c.code))
        << sink.joined();
    EXPECT_EQ(sink.count("Falling back to CPU denoising. The denoising might take longer than usual"), 1);
    EXPECT_EQ(engine->getState(), 2);
    EXPECT_EQ(colourFloats(*frame), expected);
  }
}

} // namespace
