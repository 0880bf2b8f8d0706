// One device the OpenCL denoiser works on: its context, command queue, kernel program and the two
// kernels, its buffers and staging memory; or the emulated device, which has none of the OpenCL
// objects and runs the kernels' host forms on buffers in host memory.
#pragma once

#include <cstddef>

#include "ocl/devicebuffers.h"
#include "ocl/openclapi.h"
#include "ocl/regionrect.h"
#include "qutils/charstring.h"
#include "qutils/errorchain.h"
#include "qutils/table.h"

namespace QUtils {
class ProgressCallback;
}
class DenoiseImage;
struct OpenCLDeviceEntry;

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
  int stagingCapacity = 0;

private:
  // Releases the kernels and the program.
  void releaseProgram();
};
