#include "ocl/denoisekernel.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "denoise/patchlanes.h"
#include "ocl/clcheck.h"
#include "ocl/devicebuffers.h"
#include "ocl/ocldevice.h"
#include "qutils/threadmanager.h"

// The kernel file itself, compiled as C++: the host kernels run the same work-item body as the
// devices.
#include "ocl/kernelhost.h"
namespace denoisekernel {
#include "ocl/denoiser_kernel.cl"
} // namespace denoisekernel
#undef DENOISE_KERNEL_HOST
#undef __kernel
#undef __global
#undef __local
#undef __constant
#undef CLK_LOCAL_MEM_FENCE

namespace {

const BufferRecord noBuffer;

const BufferRecord &recordOrNone(const BufferRecord *record) { return record ? *record : noBuffer; }

// Arguments of the kernels (index = argument number - 1).
constexpr int REGION_ARGUMENTS = 37;
constexpr int POINTER_ARGUMENTS = 19;
constexpr int FIRST_TABLE_ARGUMENT = 28;

} // namespace

int setDenoiseRegionArguments(KernelLaunchInterface &launch, const DenoiseRegionArguments &a) {
  int result = 0;
  auto add = [&result](int code) { result |= checkCLError(code); };
  add(launch.addArgInt(a.regionX));
  add(launch.addArgInt(a.regionY));
  add(launch.addArgInt(a.regionWidth));
  add(launch.addArgInt(a.regionHeight));
  add(launch.addArgInt(a.innerX0));
  add(launch.addArgInt(a.innerY0));
  add(launch.addArgInt(a.innerX1));
  add(launch.addArgInt(a.innerY1));
  add(launch.addArgInt(a.frameCount));
  add(launch.addArgInt(a.imageWidth));
  add(launch.addArgInt(a.imageHeight));
  add(launch.addArgBuffer(recordOrNone(a.output)));
  add(launch.addArgInt(a.useLocalMemory));
  add(launch.addArgLocal(a.localBytes));
  add(launch.addArgLocal(a.localBytes));
  add(launch.addArgInt(a.tileWidth));
  add(launch.addArgInt(a.tileHeight));
  add(launch.addArgFloat(a.threshold));
  add(launch.addArgFloat(a.radius));
  add(launch.addArgInt(a.useNoise));
  add(launch.addArgFloat(a.strength));
  add(launch.addArgInt(a.autoRadius));
  add(launch.addArgInt(a.singlePass));
  add(launch.addArgInt(a.remap));
  add(launch.addArgFloat(a.transformConstant));
  add(launch.addArgInt(a.inputFlags));
  add(launch.addArgBuffer(recordOrNone(a.frameOffsets)));
  add(launch.addArgBufferAgain(recordOrNone(a.frameOffsets)));
  for (const BufferRecord *table : a.tables) add(launch.addArgBuffer(recordOrNone(table)));
  return result;
}

int setPointerKernelArguments(KernelLaunchInterface &launch, const BufferRecord *const inputs[KERNEL_TABLE_COUNT],
                              const BufferRecord *const tables[KERNEL_TABLE_COUNT], int slot) {
  int result = 0;
  for (int i = 0; i < KERNEL_TABLE_COUNT; i++) result |= checkCLError(launch.addArgBuffer(recordOrNone(inputs[i])));
  for (int i = 0; i < KERNEL_TABLE_COUNT; i++) result |= checkCLError(launch.addArgBuffer(recordOrNone(tables[i])));
  result |= checkCLError(launch.addArgInt(slot));
  return result;
}

size_t regionGlobalSize(const RegionRect &region) {
  const float groups = std::ceil(float(region.outerWidth) / float(OCLDevice::WORK_GROUP_SIZE));
  return size_t(uint64_t(groups * float(OCLDevice::WORK_GROUP_SIZE) * float(region.outerHeight)));
}

std::unique_ptr<KernelLaunchInterface> newRegionKernelLaunch(OCLDevice &device, QUtils::ThreadManager *manager) {
  if (device.isEmulated()) return std::make_unique<DenoiseKernel>(manager, device.emulationMode == -1 ? 0 : 1);
  return std::make_unique<KernelLaunchOpenCL>(&device.regionKernel);
}

std::unique_ptr<KernelLaunchInterface> newPointerKernelLaunch(OCLDevice &device) {
  if (device.isEmulated()) return std::make_unique<RealPtrKernel>();
  return std::make_unique<KernelLaunchOpenCL>(&device.pointerKernel);
}

void denoiseRegion(int regionX, int regionY, int regionWidth, int regionHeight, int innerX0, int innerY0, int innerX1,
                   int innerY1, int frameCount, int /*imageWidth*/, int /*imageHeight*/, float *output,
                   int useLocalMemory, float *colourTile, float *normalTile, int tileWidth, int tileHeight,
                   float threshold, float radius, int /*useNoise*/, float strength, int autoRadius, int singlePass,
                   int remap, float transformConstant, int inputFlags, const float *frameOffsets, int globalId,
                   int /*workSizeProduct*/, int localSize, uint64_t *cl_insPtr, uint64_t *cl_filtersPtr,
                   uint64_t *cl_positionsPtr, uint64_t *cl_normalsPtr, uint64_t *cl_noiselevelsPtr,
                   uint64_t *cl_defocusAmountsPtr, uint64_t *cl_diffuseFiltersPtr, uint64_t *cl_reflectionFiltersPtr,
                   uint64_t *cl_refractionFiltersPtr) {
  denoisekernel::denoiseWorkItem(regionX, regionY, regionWidth, regionHeight, innerX0, innerY0, innerX1, innerY1,
                                 frameCount, output, useLocalMemory, colourTile, normalTile, tileWidth, tileHeight,
                                 threshold, radius, strength, autoRadius, singlePass, remap, transformConstant,
                                 inputFlags, frameOffsets, cl_insPtr, cl_filtersPtr, cl_positionsPtr, cl_normalsPtr,
                                 cl_noiselevelsPtr, cl_defocusAmountsPtr, cl_diffuseFiltersPtr,
                                 cl_reflectionFiltersPtr, cl_refractionFiltersPtr, globalId, localSize);
}

int DenoiseKernel::launch(cl_uint, const size_t *localSizes, const size_t *globalSizes, cl_command_queue *,
                          cl_event *) {
  // A list that is not the kernel's would be read past its end.
  if (arguments.count != REGION_ARGUMENTS) return CL_INVALID_KERNEL_ARGS;
  MTDenoiseLaunch job;
  job.regionX = intArg(0);
  job.regionY = intArg(1);
  job.regionWidth = intArg(2);
  job.regionHeight = intArg(3);
  job.innerX0 = intArg(4);
  job.innerY0 = intArg(5);
  job.innerX1 = intArg(6);
  job.innerY1 = intArg(7);
  job.frameCount = intArg(8);
  job.imageWidth = intArg(9);
  job.imageHeight = intArg(10);
  job.output = static_cast<float *>(pointerArg(11));
  job.useLocalMemory = intArg(12);
  job.colourTile = static_cast<float *>(pointerArg(13));
  job.normalTile = static_cast<float *>(pointerArg(14));
  job.tileWidth = intArg(15);
  job.tileHeight = intArg(16);
  job.threshold = floatArg(17);
  job.radius = floatArg(18);
  job.useNoise = intArg(19);
  job.strength = floatArg(20);
  job.autoRadius = intArg(21);
  job.singlePass = intArg(22);
  job.remap = intArg(23);
  job.transformConstant = floatArg(24);
  job.inputFlags = intArg(25);
  job.frameOffsets = static_cast<const float *>(pointerArg(26));
  for (int i = 0; i < KERNEL_TABLE_COUNT; i++) job.tables[i] = static_cast<uint64_t *>(pointerArg(FIRST_TABLE_ARGUMENT + i));
  job.workSizeProduct = int(uint32_t(localSizes[0] * globalSizes[0]));
  job.batchedRows = batchedRows;
  job.run(manager, job.innerY1 - job.innerY0, threadSetting, nullptr, 1);
  return 0;
}

namespace {

// One thread's copies of the rows that the windows of one inner row reach, per frame slot: colour
// and normal planes, the filters' square roots; and the patch distances of one window row.
struct HostRowCache {
  PlanarRows colours[KERNEL_FRAME_SLOTS], normals[KERNEL_FRAME_SLOTS];
  std::vector<float> roots[3][KERNEL_FRAME_SLOTS];
  std::vector<float> patchD, patchD2;
  CentrePatch centre;
};

} // namespace

int MTDenoiseLaunch::processIndex(int index, std::atomic<int> *, int, int) {
  using namespace denoisekernel;
  constexpr int localSize = 64;
  const int W = regionWidth, H = regionHeight;
  const int yr = (innerY0 - regionY) + index;
  const int pitch = (W + localSize - 1) / localSize * localSize;
  const int xBegin = innerX0 - regionX, xEnd = innerX1 - regionX;
  auto workItem = [&](int xr) {
    denoiseRegion(regionX, regionY, W, H, innerX0, innerY0, innerX1, innerY1, frameCount, imageWidth, imageHeight,
                  output, 0, nullptr, nullptr, 0, 0, threshold, radius, useNoise, strength, autoRadius, singlePass,
                  remap, transformConstant, inputFlags, frameOffsets, yr * pitch + xr, workSizeProduct, localSize,
                  tables[0], tables[1], tables[2], tables[3], tables[4], tables[5], tables[6], tables[7], tables[8]);
  };

  // The batched row: the work items' own steps, with the patch distances of eight neighbours at
  // once and the filter roots taken once per row, both in the order of the plain body.
  const float rMax = autoRadius ? std::sqrt(std::max(25.0f, 5.0f * radius * radius)) : radius;
  const int reach = (rMax >= 0.0f && rMax < float(H) ? int(std::ceil(rMax)) : H) + 3;
  const int lo = std::max(0, yr - reach), hi = std::min(H - 1, yr + reach);
  const bool batched = batchedRows && !(inputFlags & INPUT_MARKS) && yr >= 0 && yr < H && frameCount >= 1 && frameCount <= KERNEL_FRAME_SLOTS &&
                       size_t(hi - lo + 1) * size_t(W) <= (size_t(1) << 22);
  if (!batched) {
    for (int xr = xBegin; xr < xEnd; xr++) workItem(xr);
    return 0;
  }

  RegionPass pass;
  setRegionPass(&pass, W, H, frameCount, threshold, radius, strength, autoRadius, singlePass, remap, transformConstant,
                inputFlags, frameOffsets, tables[0], tables[1], tables[2], tables[3], tables[4], tables[5], tables[6],
                tables[7], tables[8]);
  const int withNormals = inputFlags & HAS_NORMALS;
  const size_t rowFloats = size_t(3) * size_t(W);
  thread_local HostRowCache cache;
  FrameInputs frames[KERNEL_FRAME_SLOTS];
  for (int k = 0; k < frameCount; k++) {
    FrameInputs &f = frames[k];
    setFrameInputs(&f, &pass, k);
    auto rowsOf = [rowFloats](const float *buffer) {
      return [=](int row) { return buffer + size_t(row) * rowFloats; };
    };
    cache.colours[k].fill(rowsOf(f.colour), W, lo, hi);
    if (withNormals) cache.normals[k].fill(rowsOf(f.normals), W, lo, hi);
    for (int i = 0; i < 3; i++) {
      if (!f.filters[i]) continue;
      std::vector<float> &roots = cache.roots[i][k];
      roots.resize(size_t(hi - lo + 1) * rowFloats);
      const float *src = f.filters[i] + size_t(lo) * rowFloats;
      for (size_t j = 0; j < roots.size(); j++) roots[j] = std::sqrt(src[j]);
    }
  }
  cache.patchD.resize(size_t(W) + kPatchLanes);
  cache.patchD2.resize(size_t(W) + kPatchLanes);

  for (int xr = xBegin; xr < xEnd; xr++) {
    CentrePixel ce;
    FitSums sums;
    if (!beginCentre(&ce, &sums, &pass, &frames[0], xr, yr)) continue;
    if (lo > std::max(0, ce.wy0 - 2) || hi < std::min(H - 1, ce.wy1 + 2)) {
      workItem(xr);
      continue;
    }
    cache.centre.fill(cache.colours[0], withNormals ? &cache.normals[0] : nullptr, xr, yr, H);
    const int q0 = std::max(ce.wx0, 2), span = patchLaneSpan(ce.wx0, ce.wx1, W);
    for (int k = 0; k < frameCount; k++) {
      const FrameInputs &f = frames[k];
      for (int qy = ce.wy0; qy <= ce.wy1; qy++) {
        for (int b = 0; b < span; b += kPatchLanes)
          patchDistanceLanes(cache.centre, cache.colours[k], withNormals ? &cache.normals[k] : nullptr, q0 + b, qy, H,
                             &cache.patchD[size_t(b)], &cache.patchD2[size_t(b)]);
        const float *rootRows[3] = {};
        for (int i = 0; i < 3; i++)
          if (f.filters[i]) rootRows[i] = &cache.roots[i][k][size_t(qy - lo) * rowFloats];
        for (int qx = ce.wx0; qx <= ce.wx1; qx++) {
          const int pq = qy * W + qx;
          float cq[3];
          if (neighbourLeftOut(&ce, &f, pq, cq)) continue;
          float D, D2, E, nq;
          if (qx >= q0 && qx - q0 < span) {
            D = cache.patchD[size_t(qx - q0)];
            D2 = cache.patchD2[size_t(qx - q0)];
          } else {
            patchDistanceGlobal(frames[0].colour, f.colour, frames[0].normals, f.normals, withNormals, 0, W, H, xr,
                                yr, qx, qy, &D, &D2);
          }
          if (!neighbourEnergy(&ce, &pass, &f, pq, D, D2, &E, &nq)) continue;
          if (singlePass) {
            auto root = [&](int i) { return rootRows[i] ? rootRows[i] + 3 * qx : nullptr; };
            E += ce.KF * rootedFilterDistance(&ce, &f, root(0), root(1), root(2)) / nq;
          }
          addNeighbour(&ce, &sums, &pass, &f, qx, qy, cq, E);
        }
      }
    }
    finishCentre(&ce, &sums, &pass, output);
  }
  return 0;
}

int RealPtrKernel::launch(cl_uint, const size_t *, const size_t *, cl_command_queue *, cl_event *) {
  if (arguments.count != POINTER_ARGUMENTS) return CL_INVALID_KERNEL_ARGS;
  float *inputs[KERNEL_TABLE_COUNT];
  uint64_t *tables[KERNEL_TABLE_COUNT];
  for (int i = 0; i < KERNEL_TABLE_COUNT; i++) {
    inputs[i] = static_cast<float *>(pointerArg(i));
    tables[i] = static_cast<uint64_t *>(pointerArg(KERNEL_TABLE_COUNT + i));
  }
  denoisekernel::getRealPointer(inputs[0], inputs[1], inputs[2], inputs[3], inputs[4], inputs[5], inputs[6], inputs[7],
                                inputs[8], tables[0], tables[1], tables[2], tables[3], tables[4], tables[5], tables[6],
                                tables[7], tables[8], intArg(2 * KERNEL_TABLE_COUNT));
  return 0;
}

const char *openCLStatusName(int code) {
  static const char *const names[69] = {"CL_SUCCESS",
                                        "CL_DEVICE_NOT_FOUND",
                                        "CL_DEVICE_NOT_AVAILABLE",
                                        "CL_COMPILER_NOT_AVAILABLE",
                                        "CL_MEM_OBJECT_ALLOCATION_FAILURE",
                                        "CL_OUT_OF_RESOURCES",
                                        "CL_OUT_OF_HOST_MEMORY",
                                        "CL_PROFILING_INFO_NOT_AVAILABLE",
                                        "CL_MEM_COPY_OVERLAP",
                                        "CL_IMAGE_FORMAT_MISMATCH",
                                        "CL_IMAGE_FORMAT_NOT_SUPPORTED",
                                        "CL_BUILD_PROGRAM_FAILURE",
                                        "CL_MAP_FAILURE",
                                        "CL_MISALIGNED_SUB_BUFFER_OFFSET",
                                        "CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST",
                                        "CL_COMPILE_PROGRAM_FAILURE",
                                        "CL_LINKER_NOT_AVAILABLE",
                                        "CL_LINK_PROGRAM_FAILURE",
                                        "CL_DEVICE_PARTITION_FAILED",
                                        "CL_KERNEL_ARG_INFO_NOT_AVAILABLE",
                                        "",
                                        "",
                                        "",
                                        "",
                                        "",
                                        "",
                                        "",
                                        "",
                                        "",
                                        "",
                                        "CL_INVALID_VALUE",
                                        "CL_INVALID_DEVICE_TYPE",
                                        "CL_INVALID_PLATFORM",
                                        "CL_INVALID_DEVICE",
                                        "CL_INVALID_CONTEXT",
                                        "CL_INVALID_QUEUE_PROPERTIES",
                                        "CL_INVALID_COMMAND_QUEUE",
                                        "CL_INVALID_HOST_PTR",
                                        "CL_INVALID_MEM_OBJECT",
                                        "CL_INVALID_IMAGE_FORMAT_DESCRIPTOR",
                                        "CL_INVALID_IMAGE_SIZE",
                                        "CL_INVALID_SAMPLER",
                                        "CL_INVALID_BINARY",
                                        "CL_INVALID_BUILD_OPTIONS",
                                        "CL_INVALID_PROGRAM",
                                        "CL_INVALID_PROGRAM_EXECUTABLE",
                                        "CL_INVALID_KERNEL_NAME",
                                        "CL_INVALID_KERNEL_DEFINITION",
                                        "CL_INVALID_KERNEL",
                                        "CL_INVALID_ARG_INDEX",
                                        "CL_INVALID_ARG_VALUE",
                                        "CL_INVALID_ARG_SIZE",
                                        "CL_INVALID_KERNEL_ARGS",
                                        "CL_INVALID_WORK_DIMENSION",
                                        "CL_INVALID_WORK_GROUP_SIZE",
                                        "CL_INVALID_WORK_ITEM_SIZE",
                                        "CL_INVALID_GLOBAL_OFFSET",
                                        "CL_INVALID_EVENT_WAIT_LIST",
                                        "CL_INVALID_EVENT",
                                        "CL_INVALID_OPERATION",
                                        "CL_INVALID_GL_OBJECT",
                                        "CL_INVALID_BUFFER_SIZE",
                                        "CL_INVALID_MIP_LEVEL",
                                        "CL_INVALID_GLOBAL_WORK_SIZE",
                                        "CL_INVALID_PROPERTY",
                                        "CL_INVALID_IMAGE_DESCRIPTOR",
                                        "CL_INVALID_COMPILER_OPTIONS",
                                        "CL_INVALID_LINKER_OPTIONS",
                                        "CL_INVALID_DEVICE_PARTITION_COUNT"};
  return code <= 0 && code >= -68 ? names[-code] : "";
}

const int kernelTableFlags[KERNEL_TABLE_COUNT] = {0,
                                                  INPUT_GUIDE,
                                                  INPUT_POSITIONS,
                                                  INPUT_NORMALS,
                                                  INPUT_NOISE,
                                                  INPUT_DEFOCUS,
                                                  INPUT_DIFFUSE_FILTER,
                                                  INPUT_REFLECTION_FILTER,
                                                  INPUT_REFRACTION_FILTER};
