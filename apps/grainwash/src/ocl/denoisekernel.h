// The two kernels of the denoiser's OpenCL program in their host forms, the launch objects that
// run them on the CPU, the argument lists the region loop sets, and the launch objects a device
// hands out: KernelLaunchOpenCL on an OpenCL device, the host kernels on the emulated one.
#pragma once

#include <cstdint>
#include <memory>

#include "ocl/kernellaunch.h"
#include "ocl/regionrect.h"
#include "qutils/parallelfor.h"

namespace QUtils {
class ThreadManager;
}
class OCLDevice;

// Bits of the kernel's input flags: which element buffers the pass has (the same for every slot).
enum KernelInputFlag {
  INPUT_DIFFUSE_FILTER = 1,
  INPUT_REFLECTION_FILTER = 2,
  INPUT_REFRACTION_FILTER = 4,
  INPUT_GUIDE = 8,
  INPUT_POSITIONS = 16,
  INPUT_NORMALS = 32,
  INPUT_NOISE = 64,
  INPUT_DEFOCUS = 128,
  // Some pixels of the pass colours are marked (NaN): they take no part in the pass.
  INPUT_MARKS = 256,
};

// The per-frame element buffers of the kernels, in the order of the nine address tables.
enum KernelTable {
  TABLE_COLOURS,
  TABLE_GUIDES,
  TABLE_POSITIONS,
  TABLE_NORMALS,
  TABLE_NOISE_LEVELS,
  TABLE_DEFOCUS,
  TABLE_DIFFUSE_FILTERS,
  TABLE_REFLECTION_FILTERS,
  TABLE_REFRACTION_FILTERS,
  KERNEL_TABLE_COUNT
};

// The input flag of each table, in table order; the colours have none (0).
extern const int kernelTableFlags[KERNEL_TABLE_COUNT];

// Entries of one address table: one per frame slot.
inline constexpr int KERNEL_FRAME_SLOTS = 21;
// Bytes of one address table.
inline constexpr int KERNEL_TABLE_BYTES = KERNEL_FRAME_SLOTS * 8;

// The values of the 37 arguments of "denoiseRegion", in their order; buffers are records of the
// device the launch runs on.
struct DenoiseRegionArguments {
  int regionX = 0, regionY = 0, regionWidth = 0, regionHeight = 0;
  int innerX0 = 0, innerY0 = 0, innerX1 = 0, innerY1 = 0;
  int frameCount = 1;
  int imageWidth = 0, imageHeight = 0;
  const BufferRecord *output = nullptr;
  int useLocalMemory = 0;
  // Bytes of each of the two local tiles (1 when they are not used).
  int localBytes = 1;
  int tileWidth = 68, tileHeight = 5;
  float threshold = 0.0f, radius = 0.0f;
  int useNoise = 0;
  float strength = 1.0f;
  int autoRadius = 0, singlePass = 0, remap = 0;
  float transformConstant = 0.45f;
  int inputFlags = 0;
  // 21 floats, handed twice (arguments 27 and 28).
  const BufferRecord *frameOffsets = nullptr;
  const BufferRecord *tables[KERNEL_TABLE_COUNT] = {};
};

// Sets the 37 arguments in order. Every code goes through checkCLError; the result is their
// bitwise OR, so 0 only when every setter succeeded.
int setDenoiseRegionArguments(KernelLaunchInterface &launch, const DenoiseRegionArguments &arguments);
// Sets the 19 arguments of "getRealPointer": slot k's nine element buffers and the nine address
// tables, both in table order, then k. Result as above.
int setPointerKernelArguments(KernelLaunchInterface &launch, const BufferRecord *const inputs[KERNEL_TABLE_COUNT],
                              const BufferRecord *const tables[KERNEL_TABLE_COUNT], int slot);

// Work items of a region launch: the outer width rounded up to whole groups of 64, times the outer
// height (in single precision, truncated).
size_t regionGlobalSize(const RegionRect &region);

// The launch objects of one device: KernelLaunchOpenCL on its kernels, or on an emulated device
// the host kernels (the region kernel on all threads of the manager when the emulation mode is
// -1, else on one thread).
std::unique_ptr<KernelLaunchInterface> newRegionKernelLaunch(OCLDevice &device, QUtils::ThreadManager *manager);
std::unique_ptr<KernelLaunchInterface> newPointerKernelLaunch(OCLDevice &device);

// The host form of "denoiseRegion": one work item, identified by its global id, the product of
// the launch's local and global sizes, and the local size, which stand in place of argument 28.
void denoiseRegion(int regionX, int regionY, int regionWidth, int regionHeight, int innerX0, int innerY0, int innerX1,
                   int innerY1, int frameCount, int imageWidth, int imageHeight, float *output, int useLocalMemory,
                   float *colourTile, float *normalTile, int tileWidth, int tileHeight, float threshold, float radius,
                   int useNoise, float strength, int autoRadius, int singlePass, int remap, float transformConstant,
                   int inputFlags, const float *frameOffsets, int globalId, int workSizeProduct, int localSize,
                   uint64_t *cl_insPtr, uint64_t *cl_filtersPtr, uint64_t *cl_positionsPtr, uint64_t *cl_normalsPtr,
                   uint64_t *cl_noiselevelsPtr, uint64_t *cl_defocusAmountsPtr, uint64_t *cl_diffuseFiltersPtr,
                   uint64_t *cl_reflectionFiltersPtr, uint64_t *cl_refractionFiltersPtr);

// "denoiseRegion" on the CPU: the rows of the inner rectangle as a parallel loop on the thread
// manager, always the global-memory variant. Answers 0.
class DenoiseKernel : public KernelLaunchEmulator {
public:
  // threadSetting is the loop's thread count: 0 every worker, 1 one thread.
  DenoiseKernel(QUtils::ThreadManager *manager, int threadSetting) : manager(manager), threadSetting(threadSetting) {}
  ~DenoiseKernel() override = default;
  int launch(cl_uint dimensions, const size_t *localSizes, const size_t *globalSizes, cl_command_queue *queue,
             cl_event *event) override;

  QUtils::ThreadManager *manager;
  int threadSetting;
  // false: every work item by the plain body (same bits, slower).
  bool batchedRows = true;
};

// "getRealPointer" on the CPU: stores the nine buffers' host addresses into entry k of the
// tables. Answers 0.
class RealPtrKernel : public KernelLaunchEmulator {
public:
  ~RealPtrKernel() override = default;
  int launch(cl_uint dimensions, const size_t *localSizes, const size_t *globalSizes, cl_command_queue *queue,
             cl_event *event) override;
};

// One launch of the host region kernel: one inner row per index, from the kernel file's pieces
// with the patch distances of eight neighbours at once (the bits of the work-item body). Holds the
// arguments as the emulator stores them, less argument 28.
class MTDenoiseLaunch : public QUtils::MultiThreadedFor {
public:
  int processIndex(int index, std::atomic<int> *abort, int threadIndex, int threadCount) override;

  int regionX = 0, regionY = 0, regionWidth = 0, regionHeight = 0;
  int innerX0 = 0, innerY0 = 0, innerX1 = 0, innerY1 = 0;
  int frameCount = 1, imageWidth = 0, imageHeight = 0;
  float *output = nullptr;
  int useLocalMemory = 0;
  float *colourTile = nullptr, *normalTile = nullptr;
  int tileWidth = 0, tileHeight = 0;
  float threshold = 0.0f, radius = 0.0f;
  int useNoise = 0;
  float strength = 0.0f;
  int autoRadius = 0, singlePass = 0, remap = 0;
  float transformConstant = 0.0f;
  int inputFlags = 0;
  const float *frameOffsets = nullptr;
  uint64_t *tables[KERNEL_TABLE_COUNT] = {};
  // Local size times global size of the launch.
  int workSizeProduct = 0;
  // Rows with the patch distances of eight neighbours at once (see DenoiseKernel).
  bool batchedRows = true;
};

// The standard name of an OpenCL status from 0 down to -68 ("CL_SUCCESS" ...); -20 to -29 and
// codes outside the range have an empty name.
const char *openCLStatusName(int code);
