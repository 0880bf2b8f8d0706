// One device the OpenCL denoiser works on: its context, command queue, kernel program and the two
// kernels, its buffers and staging memory; or the emulated device, which has none of the OpenCL
// objects and runs the kernels' host forms on buffers in host memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ocl/devicebuffers.h"
#include "ocl/memoryplan.h"
#include "ocl/openclapi.h"
#include "ocl/regionrect.h"
#include "qutils/charstring.h"
#include "qutils/criticalsection.h"
#include "qutils/errorchain.h"
#include "qutils/table.h"

namespace QUtils {
class ProgressCallback;
}
class DenoiseImage;
struct DenoiseCallContext;
struct DenoiseFrame;
struct DenoiseParams;
struct PreviewTarget;
namespace QUtils {
class ThreadManager;
}
struct DeviceFigures;
struct RegionPassSetup;
struct OpenCLDeviceEntry;

// The inputs of one OpenCL pass, shared by every device that denoises regions of it.
struct OCLPassInputs {
  QUtils::ThreadManager *manager = nullptr;
  int frameCount = 0;
  DenoiseFrame *frames = nullptr;
  // One per frame; entry 0 must be set, a later null entry leaves that frame out of the pass.
  DenoiseImage **passImages = nullptr;
  DenoiseCallContext *context = nullptr;
  int useNoise = 0;
  // May be null; entries may be null.
  DenoiseImage **guides = nullptr;
  int remap = 0;
  PreviewTarget *preview = nullptr;
  // The sink of this pass on this device (the call context's, or a serialising adapter over it).
  QUtils::ProgressCallback *sink = nullptr;
  // Held around the result image's uploads and read-backs when devices share it: a region's
  // outer rows are inner rows of its neighbours.
  QUtils::CriticalSection *resultLock = nullptr;
};

class OCLDevice {
public:
  // Work items of one work group: 64 consecutive pixels of a region row.
  static constexpr int WORK_GROUP_SIZE = 64;
  // The tiles hold a group's pixels with the 2-pixel border a 5 x 5 patch needs.
  static constexpr int TILE_WIDTH = WORK_GROUP_SIZE + 4;
  static constexpr int TILE_ROWS = 5;
  // Bytes of one tile of three-float pixels.
  static constexpr int TILE_BYTES = TILE_WIDTH * 12 * TILE_ROWS;

  // Fixed figures, no handles; the emulation mode is read from the environment.
  OCLDevice();
  ~OCLDevice();
  OCLDevice(const OCLDevice &) = delete;
  OCLDevice &operator=(const OCLDevice &) = delete;

  // Makes the buffer cache and, for a real device (entry not null), the context and command queue.
  // Failures are only printed and logged as warnings: the program build then fails.
  void createContext(OpenCLDeviceEntry *entry, float transformConstant, QUtils::ProgressCallback *sink);
  // Builds the program from the source and makes the kernels "denoiseRegion" and "getRealPointer";
  // a program built before is released first.
  QUtils::ErrorChain loadKernel(const char *source, size_t length, const QUtils::CharString &options);
  // Releases every OpenCL object and buffer the device holds; safe to call again.
  void release();

  // The device's memory figures: queried from OpenCL (a failed query is printed and counts as 0),
  // fixed for the emulated device.
  DeviceFigures queryFigures() const;
  // Chooses shared or global memory for the region kernel and fills the list with the regions of
  // the result image's frame. Returns 1, or 0 when no region fits (list unchanged).
  int planMemory(const DenoiseParams &params, int elements, QUtils::Table<RegionRect> &list, float largestNoise);

  // Makes or refills the record's buffer: size bytes with the access mode, data written when given.
  // Returns 0 or the OpenCL code; after a failure the record holds no buffer.
  int uploadBuffer(const char *name, BufferRecord &record, int accessMode, uint64_t size, const void *data);
  // Uploads the region's pixels of the image (three floats each) into its cached buffer; the record,
  // or null.
  BufferRecord *uploadRegion(const RegionRect &region, const DenoiseImage *image);
  // Reads the pair's buffer back and writes its inner pixels into the image; the record, or null
  // when the pair has no buffer or the read fails (the image then keeps its pixels).
  BufferRecord *readRegion(const RegionRect &region, DenoiseImage *image);
  // The image's pixels of the region's outer rectangle, three floats each, into to; false (to
  // unchanged) for an image the upload cannot read.
  static bool stageRegion(const RegionRect &region, const DenoiseImage *image, float *to);
  // The inner pixels of a copy of the outer rectangle into the image; false when it cannot take them.
  static bool unstageRegion(const RegionRect &region, const float *from, DenoiseImage *image);
  void uploadAllRegions(const DenoiseImage *image);
  void readAllRegions(DenoiseImage *image);
  // Grows the staging buffer to hold pixelCount pixels; never shrinks it.
  void ensureStaging(int64_t pixelCount);
  // Direct transfers between host memory and a record; 0 for a null host pointer.
  int readBuffer(BufferRecord &record, int blocking, size_t offset, size_t size, void *host, cl_uint waitCount = 0,
                 const cl_event *waitList = nullptr, cl_event *event = nullptr);
  int writeBuffer(BufferRecord &record, int blocking, size_t offset, size_t size, const void *host,
                  cl_uint waitCount = 0, const cl_event *waitList = nullptr, cl_event *event = nullptr);
  void setResultImage(DenoiseImage *image) { resultImage = image; }

  // Denoises the regions of one pass into the result image: per region every input element of
  // every frame is uploaded, "getRealPointer" runs per frame, then "denoiseRegion", and the region
  // is read back and drawn into the preview. 0 on success; -50 without pass images or when a
  // region lacks its output or colour; otherwise the combined OpenCL codes. elapsed gains the
  // milliseconds spent.
  int denoiseRegions(const OCLPassInputs &in, int64_t *elapsed,
                     const QUtils::Table<RegionRect> &regions);

  // Two strips in flight: the first one's tail and the second one's uploads overlap on the
  // device. Used by denoiseRegions when the device has the queues and two strips fit the plan.
  int denoiseRegionsOverlapped(const OCLPassInputs &in, const RegionPassSetup &setup);
  // Whether two strips of the current plan may be in flight at once (makes the second queue).
  bool canOverlapStrips();

  // Recycles the cache, then releases and deletes every record in it.
  void releaseCacheBuffers();
  // Frees the staging buffer and empties the region list.
  void freeStaging();

  bool isEmulated() const { return emulationMode != 0; }

  float transformConstant = 0.0f;
  QUtils::ProgressCallback *progress = nullptr;
  // 0 OpenCL device; -1 emulated on all threads; any other value emulated on one thread.
  int emulationMode = 0;
  int workGroupSize = WORK_GROUP_SIZE;
  // Bytes of each of the two local-memory kernel arguments.
  int localBytes = TILE_BYTES;
  int useSharedMemory = 0;
  int tileWidth = TILE_WIDTH;
  int tileRows = TILE_ROWS;
  // The frame offsets ("imageTimes").
  BufferRecord frameOffsetBuffer;
  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  // The second strip's queue, made on the first pass that overlaps strips.
  cl_command_queue secondQueue = nullptr;
  cl_program program = nullptr;
  // Not owned: an entry of the device manager; null when emulated.
  OpenCLDeviceEntry *deviceEntry = nullptr;
  cl_kernel regionKernel = nullptr;
  cl_kernel pointerKernel = nullptr;
  // Not owned: the owner's result image.
  DenoiseImage *resultImage = nullptr;
  // Three floats per pixel.
  float *staging = nullptr;
  QUtils::Table<RegionRect> regionList;
  DeviceBufferCache *bufferCache = nullptr;
  // Pixels the staging buffer holds.
  int64_t stagingCapacity = 0;
  // The figures of the last plan that fitted.
  PlanBudget planBudget;

private:
  // Releases the kernels and the program.
  void releaseProgram();
};
