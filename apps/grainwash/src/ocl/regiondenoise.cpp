// The region loop of one OpenCL pass on one device.
#include <cstdio>
#include <memory>

#include "denoise/denoisefilter.h"
#include "denoise/denoiseimage.h"
#include "denoise/denoiserimpl.h"
#include "denoise/oclbackend.h"
#include "ocl/clcheck.h"
#include "ocl/denoisekernel.h"
#include "ocl/memoryplan.h"
#include "ocl/ocldevice.h"
#include "qutils/interfaces/progress.h"
#include "qutils/timers.h"

namespace {

const char *const tableNames[KERNEL_TABLE_COUNT] = {
    "cl_insPtr",          "cl_filtersPtr",        "cl_positionsPtr",         "cl_normalsPtr",
    "cl_noiselevelsPtr",  "cl_defocusAmountsPtr", "cl_diffuseFiltersPtr",    "cl_reflectionFiltersPtr",
    "cl_refractionFiltersPtr"};


// The nine input elements of frame k, in table order; null where the frame lacks one.
void findElements(const OCLPassInputs &in, int k, const DenoiseImage *out[KERNEL_TABLE_COUNT]) {
  const DenoiseFrame &frame = in.frames[k];
  const int singlePass = in.context->params.singlePass;
  out[0] = withPixels(in.passImages[k]);
  out[1] = in.guides ? withPixels(in.guides[k]) : nullptr;
  out[2] = withPixels(frame.findWorldPositions());
  out[3] = withPixels(frame.findWorldNormals());
  out[4] = in.useNoise ? withPixels(frame.findImage(DenoiseElement::NoiseLevel)) : nullptr;
  out[5] = withPixels(frame.findImage(DenoiseElement::DefocusAmount));
  out[6] = singlePass ? withPixels(frame.findImage(DenoiseElement::DiffuseFilter)) : nullptr;
  out[7] = singlePass ? withPixels(frame.findImage(DenoiseElement::ReflectionFilter)) : nullptr;
  out[8] = singlePass ? withPixels(frame.findImage(DenoiseElement::RefractionFilter)) : nullptr;
}

// Holds the section, when there is one, for its scope.
struct ResultGuard {
  explicit ResultGuard(QUtils::CriticalSection *section) : section(section) {
    if (section) section->enter();
  }
  ~ResultGuard() {
    if (section) section->leave();
  }
  QUtils::CriticalSection *section;
};

// The nine address tables of one call, released however the call ends.
struct AddressTables {
  AddressTables() = default;
  AddressTables(const AddressTables &) = delete;
  AddressTables &operator=(const AddressTables &) = delete;
  ~AddressTables() {
    for (BufferRecord &table : tables) releaseBufferRecord(table);
  }
  BufferRecord tables[KERNEL_TABLE_COUNT];
};

} // namespace

int OCLDevice::denoiseRegions(const OCLPassInputs &in, float largestNoise, int64_t *elapsed,
                              const QUtils::Table<RegionRect> &regions) {
  if (!in.passImages || !in.context || !in.frames) return -50;
  const DenoiseParams &params = in.context->params;
  QUtils::ProgressCallback *sink = in.sink;

  freeStaging();
  regionList = regions;
  if (regionList.count > 0) {
    const int border =
        filterBorder(params.radius, largestNoise, params.autoRadius, params.strength, params.threshold);
    const RegionRect &first = regionList[0];
    ensureStaging(int64_t(first.innerX1 - first.innerX0 + 2 * border) * (first.innerY1 - first.innerY0 + 2 * border));
  }

  // A frame that lacks the pass element stays out of the pass; frame 0 is always in it.
  int frameCount = 0;
  int frameIndex[KERNEL_FRAME_SLOTS] = {};
  const DenoiseImage *elements[KERNEL_FRAME_SLOTS][KERNEL_TABLE_COUNT] = {};
  for (int k = 0; k < in.frameCount && k < KERNEL_FRAME_SLOTS; k++) {
    if (k > 0 && !withPixels(in.passImages[k])) continue;
    findElements(in, k, elements[frameCount]);
    frameIndex[frameCount++] = k;
  }
  // An element takes part only when every frame of the pass has it.
  int inputFlags = 0;
  for (int kind = 1; kind < KERNEL_TABLE_COUNT; kind++) {
    bool everyFrame = frameCount > 0;
    for (int f = 0; f < frameCount; f++) everyFrame = everyFrame && elements[f][kind];
    if (everyFrame) inputFlags |= kernelTableFlags[kind];
  }

  QUtils::Timer timer;
  const bool report = sink && params.report;
  if (report) sink->setTotal(regionList.count);

  int result = 0;
  AddressTables owned;
  BufferRecord *const tables = owned.tables;
  const BufferRecord *tablePointers[KERNEL_TABLE_COUNT];
  for (int i = 0; i < KERNEL_TABLE_COUNT; i++) {
    result |= uploadBuffer(tableNames[i], tables[i], BufferRecord::READ_WRITE, KERNEL_TABLE_BYTES, nullptr);
    tablePointers[i] = &tables[i];
  }

  for (int k = 0; k < regionList.count; k++) {
    const RegionRect &region = regionList[k];
    BufferRecord *output;
    {
      ResultGuard guard(in.resultLock);
      output = uploadRegion(region, resultImage);
    }
    const BufferRecord *buffers[KERNEL_FRAME_SLOTS][KERNEL_TABLE_COUNT] = {};
    bool uploadFailed = false;
    for (int f = 0; f < frameCount; f++)
      for (int kind = 0; kind < KERNEL_TABLE_COUNT; kind++) {
        if (kind > 0 && !(inputFlags & kernelTableFlags[kind])) continue;
        buffers[f][kind] = uploadRegion(region, elements[f][kind]);
        if (kind > 0 && !buffers[f][kind]) uploadFailed = true;
      }
    const bool colourMissing = frameCount == 0 || [&] {
      for (int f = 0; f < frameCount; f++)
        if (!buffers[f][0]) return true;
      return false;
    }();
    if (!output || colourMissing) {
      if (sink)
        sink->warning(!output ? "Aborting OpenCL denoising, output RGB not found"
                              : "Aborting OpenCL denoising, input RGB not found");
      bufferCache->recycleAll();
      return -50;
    }
    if (uploadFailed) {
      // A guide the frames have but the device could not take: the pass is redone on the CPU.
      bufferCache->recycleAll();
      return result | CL_MEM_OBJECT_ALLOCATION_FAILURE;
    }

    for (int f = 0; f < frameCount; f++) {
      const BufferRecord *inputs[KERNEL_TABLE_COUNT];
      for (int kind = 0; kind < KERNEL_TABLE_COUNT; kind++)
        inputs[kind] = buffers[f][kind] ? buffers[f][kind] : buffers[0][0];
      std::unique_ptr<KernelLaunchInterface> pointers = newPointerKernelLaunch(*this);
      result |= setPointerKernelArguments(*pointers, inputs, tablePointers, f);
      const size_t one = 1;
      result |= checkCLError(pointers->launch(1, &one, &one, &queue, nullptr));
    }

    float offsets[KERNEL_FRAME_SLOTS] = {};
    for (int f = 0; f < frameCount; f++) offsets[f] = in.frames[frameIndex[f]].offset;
    result |= uploadBuffer("imageTimes", frameOffsetBuffer, BufferRecord::READ_ONLY, sizeof offsets, offsets);

    DenoiseRegionArguments a;
    a.regionX = region.outerX, a.regionY = region.outerY;
    a.regionWidth = region.outerWidth, a.regionHeight = region.outerHeight;
    a.innerX0 = region.innerX0, a.innerY0 = region.innerY0, a.innerX1 = region.innerX1, a.innerY1 = region.innerY1;
    a.frameCount = frameCount;
    a.imageWidth = resultImage->width, a.imageHeight = resultImage->height;
    a.output = output;
    a.useLocalMemory = useSharedMemory;
    a.localBytes = localBytes;
    a.tileWidth = tileWidth, a.tileHeight = tileRows;
    a.threshold = params.threshold, a.radius = params.radius, a.useNoise = in.useNoise;
    a.strength = params.strength, a.autoRadius = params.autoRadius, a.singlePass = params.singlePass;
    a.remap = in.remap, a.transformConstant = transformConstant;
    a.inputFlags = inputFlags;
    a.frameOffsets = &frameOffsetBuffer;
    for (int i = 0; i < KERNEL_TABLE_COUNT; i++) a.tables[i] = &tables[i];
    std::unique_ptr<KernelLaunchInterface> launch = newRegionKernelLaunch(*this, in.manager);
    result |= setDenoiseRegionArguments(*launch, a);
    const size_t local = size_t(WORK_GROUP_SIZE), global = regionGlobalSize(region);

    if (sink && sink->getAbort() == 1) {
      sink->info("Grainwash: Denoising aborted");
      bufferCache->recycleAll();
      break;
    }
    const int launched = checkCLError(launch->launch(1, &local, &global, &queue, nullptr));
    result |= launched;
    // A failed read-back fails the pass: the result image then lacks this region.
    {
      ResultGuard guard(in.resultLock);
      if (!readRegion(region, resultImage)) result |= CL_OUT_OF_RESOURCES;
    }

    if (in.preview && in.preview->usable()) {
      for (int y = region.innerY0; y < region.innerY1; y++)
        for (int x = region.innerX0; x < region.innerX1; x++)
          writePreviewPixel(in.preview, x, y, resultImage->rowPtr(y) + int64_t(resultImage->floatsPerPixel()) * x);
      in.preview->refresh();
    }
    if (report) sink->setCurrent(k + 1);
    bufferCache->recycleAll();
  }

  if (elapsed) *elapsed += timer.elapsed(1);
  return result;
}
