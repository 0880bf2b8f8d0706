// The region loop of one OpenCL pass on one device.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "denoise/denoisefilter.h"
#include "denoise/denoiseimage.h"
#include "denoise/denoiserimpl.h"
#include "denoise/oclbackend.h"
#include "ocl/clcheck.h"
#include "ocl/denoisekernel.h"
#include "ocl/memoryplan.h"
#include "ocl/ocldevice.h"
#include "ocl/openclbinding.h"
#include "ocl/opencldevices.h"
#include "qutils/interfaces/progress.h"
#include "qutils/timers.h"

// What every region of a pass shares: the frames that take part, their elements in table order,
// the input flags and whether progress is reported.
struct RegionPassSetup {
  int frameCount = 0;
  int frameIndex[KERNEL_FRAME_SLOTS] = {};
  const DenoiseImage *elements[KERNEL_FRAME_SLOTS][KERNEL_TABLE_COUNT] = {};
  int inputFlags = 0;
  bool report = false;
};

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

// Every frame's colour and the guides of the pass, each through upload, into buffers. Answers 0,
// -50 after the warning when the output or a frame's colour is missing, or -1 when a guide could
// not be uploaded.
template <class Upload>
int uploadPassImages(const RegionPassSetup &setup, const BufferRecord *output, Upload upload,
                     const BufferRecord *buffers[KERNEL_FRAME_SLOTS][KERNEL_TABLE_COUNT], QUtils::ProgressCallback *sink) {
  bool uploadFailed = false;
  for (int f = 0; f < setup.frameCount; f++)
    for (int kind = 0; kind < KERNEL_TABLE_COUNT; kind++) {
      if (kind > 0 && !(setup.inputFlags & kernelTableFlags[kind])) continue;
      buffers[f][kind] = upload(setup.elements[f][kind]);
      if (kind > 0 && !buffers[f][kind]) uploadFailed = true;
    }
  bool colourMissing = setup.frameCount == 0;
  for (int f = 0; f < setup.frameCount; f++)
    if (!buffers[f][0]) colourMissing = true;
  if (!output || colourMissing) {
    if (sink)
      sink->warning(!output ? "Aborting OpenCL denoising, output RGB not found"
                            : "Aborting OpenCL denoising, input RGB not found");
    return -50;
  }
  return uploadFailed ? -1 : 0;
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

// The region kernel's arguments for one region.
DenoiseRegionArguments regionArguments(const OCLDevice &device, const OCLPassInputs &in, const RegionPassSetup &setup,
                                       const RegionRect &region, const BufferRecord *output,
                                       const BufferRecord *tables) {
  const DenoiseParams &params = in.context->params;
  DenoiseRegionArguments a;
  a.regionX = region.outerX, a.regionY = region.outerY;
  a.regionWidth = region.outerWidth, a.regionHeight = region.outerHeight;
  a.innerX0 = region.innerX0, a.innerY0 = region.innerY0, a.innerX1 = region.innerX1, a.innerY1 = region.innerY1;
  a.frameCount = setup.frameCount;
  a.imageWidth = device.resultImage->width, a.imageHeight = device.resultImage->height;
  a.output = output;
  a.useLocalMemory = device.useSharedMemory;
  a.localBytes = device.localBytes;
  a.tileWidth = device.tileWidth, a.tileHeight = device.tileRows;
  a.threshold = params.threshold, a.radius = params.radius, a.useNoise = in.useNoise;
  a.strength = params.strength, a.autoRadius = params.autoRadius, a.singlePass = params.singlePass;
  a.remap = in.remap, a.transformConstant = device.transformConstant;
  a.inputFlags = setup.inputFlags;
  a.frameOffsets = &device.frameOffsetBuffer;
  for (int i = 0; i < KERNEL_TABLE_COUNT; i++) a.tables[i] = &tables[i];
  return a;
}

// The frame offsets of the pass's frames, 21 floats.
void frameOffsets(const OCLPassInputs &in, const RegionPassSetup &setup, float offsets[KERNEL_FRAME_SLOTS]) {
  for (int f = 0; f < KERNEL_FRAME_SLOTS; f++) offsets[f] = f < setup.frameCount ? in.frames[setup.frameIndex[f]].offset : 0.0f;
}

// Draws the region's inner pixels of the result image (the passes' sum so far) into the preview.
void drawPreview(const OCLPassInputs &in, const RegionRect &region, const DenoiseImage *result) {
  if (!in.preview || !in.preview->usable()) return;
  for (int y = region.innerY0; y < region.innerY1; y++)
    for (int x = region.innerX0; x < region.innerX1; x++)
      writePreviewPixel(in.preview, x, y, result->rowPtr(y) + int64_t(result->floatsPerPixel()) * x);
  in.preview->refresh();
}

// One strip in flight: its queue, its host copies (the output's outer rectangle first, then every
// uploaded element's, each read by a transfer that may still run), its address tables and the
// images whose buffers it holds.
struct StripSlot {
  cl_command_queue queue = nullptr;
  int region = -1;  // the strip in flight; -1 when the slot is free
  float *staging = nullptr;
  int64_t capacity = 0;  // pixels
  BufferRecord tables[KERNEL_TABLE_COUNT];
  const DenoiseImage *images[1 + KERNEL_FRAME_SLOTS * KERNEL_TABLE_COUNT] = {};
  int imageCount = 0;
  cl_int readCode = CL_SUCCESS;  // of the read-back's enqueue
};

// The two slots of one call: their queues are finished before their memory goes, however the
// call ends.
struct StripSlots {
  StripSlots() = default;
  StripSlots(const StripSlots &) = delete;
  StripSlots &operator=(const StripSlots &) = delete;
  ~StripSlots() {
    for (StripSlot &s : slot) {
      if (s.queue) openCL.clFinish(s.queue);
      delete[] s.staging;
      for (BufferRecord &table : s.tables) releaseBufferRecord(table);
    }
  }
  StripSlot slot[2];
};

} // namespace

int OCLDevice::denoiseRegions(const OCLPassInputs &in, int64_t *elapsed,
                              const QUtils::Table<RegionRect> &regions) {
  if (!in.passImages || !in.context || !in.frames) return -50;
  const DenoiseParams &params = in.context->params;
  QUtils::ProgressCallback *sink = in.sink;

  freeStaging();
  regionList = regions;
  // The staging buffer holds the largest region's rectangle.
  int64_t largest = 0;
  for (int i = 0; i < regionList.count; i++)
    largest = std::max(largest, int64_t(regionList[i].outerWidth) * regionList[i].outerHeight);
  if (largest > 0) ensureStaging(largest);

  // A frame that lacks the pass element stays out of the pass; frame 0 is always in it.
  RegionPassSetup setup;
  for (int k = 0; k < in.frameCount && k < KERNEL_FRAME_SLOTS; k++) {
    if (k > 0 && !withPixels(in.passImages[k])) continue;
    findElements(in, k, setup.elements[setup.frameCount]);
    setup.frameIndex[setup.frameCount++] = k;
  }
  // An element takes part only when every frame of the pass has it.
  for (int kind = 1; kind < KERNEL_TABLE_COUNT; kind++) {
    bool everyFrame = setup.frameCount > 0;
    for (int f = 0; f < setup.frameCount; f++) everyFrame = everyFrame && setup.elements[f][kind];
    if (everyFrame) setup.inputFlags |= kernelTableFlags[kind];
  }
  for (int f = 0; f < setup.frameCount; f++)
    if (setup.elements[f][0] && setup.elements[f][0]->markedPixels) setup.inputFlags |= INPUT_MARKS;

  QUtils::Timer timer;
  setup.report = sink && params.report;
  if (setup.report) sink->setTotal(regionList.count);

  if (regionList.count > 1 && canOverlapStrips()) {
    const int result = denoiseRegionsOverlapped(in, setup);
    if (elapsed) *elapsed += timer.elapsed(1);
    return result;
  }

  const int frameCount = setup.frameCount;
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
    const int uploaded = uploadPassImages(
        setup, output, [&](const DenoiseImage *image) { return uploadRegion(region, image); }, buffers, sink);
    const bool uploadFailed = uploaded == -1;
    if (uploaded == -50) {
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

    float offsets[KERNEL_FRAME_SLOTS];
    frameOffsets(in, setup, offsets);
    result |= uploadBuffer("imageTimes", frameOffsetBuffer, BufferRecord::READ_ONLY, sizeof offsets, offsets);

    const DenoiseRegionArguments a = regionArguments(*this, in, setup, region, output, tables);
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

    drawPreview(in, region, resultImage);
    if (setup.report) sink->setCurrent(k + 1);
    bufferCache->recycleAll();
  }

  if (elapsed) *elapsed += timer.elapsed(1);
  return result;
}

bool OCLDevice::canOverlapStrips() {
  if (isEmulated() || !context || !queue || !deviceEntry || !bufferCache || !openCL.clFinish || !openCL.clFlush)
    return false;
  // Both strips' buffers within what the plan may take, by the plan's own count.
  if (planBudget.regionBytes == 0 || planBudget.regionBytes >= planBudget.usableMemory - planBudget.regionBytes)
    return false;
  if (!secondQueue) {
    cl_int code = CL_SUCCESS;
    secondQueue = openCL.clCreateCommandQueue(context, deviceEntry->device, 0, &code);
    if (checkCLError(code) != CL_SUCCESS) secondQueue = nullptr;
  }
  return secondQueue != nullptr;
}

// Strip k goes to slot k mod 2 and its queue: uploads, address kernels, the region kernel and the
// read-back are enqueued without waiting, so the device takes up strip k + 1 while strip k's last
// work groups run. The host finishes the strips in their order: before strip k + 2 takes the
// slot, strip k is waited for, its inner pixels go into the result image and the preview, and its
// buffers go back to the cache.
int OCLDevice::denoiseRegionsOverlapped(const OCLPassInputs &in, const RegionPassSetup &setup) {
  QUtils::ProgressCallback *sink = in.sink;
  const int frameCount = setup.frameCount;
  int result = 0;

  // What an earlier call left in the cache (the result image's regions after addToResult) is free
  // again: every strip uploads its output from the host's result image.
  bufferCache->recycleAll();

  StripSlots slots;
  slots.slot[0].queue = queue;
  slots.slot[1].queue = secondQueue;
  for (StripSlot &s : slots.slot)
    for (int i = 0; i < KERNEL_TABLE_COUNT; i++)
      result |= uploadBuffer(tableNames[i], s.tables[i], BufferRecord::READ_WRITE, KERNEL_TABLE_BYTES, nullptr);

  const auto finish = [&](StripSlot &s) {
    if (s.region < 0) return;
    const RegionRect &region = regionList[s.region];
    const cl_int waited = checkCLError(openCL.clFinish(s.queue));
    {
      ResultGuard guard(in.resultLock);
      // A failed read-back fails the pass: the result image then lacks this region.
      if (waited != CL_SUCCESS || s.readCode != CL_SUCCESS || !unstageRegion(region, s.staging, resultImage))
        result |= CL_OUT_OF_RESOURCES;
    }
    drawPreview(in, region, resultImage);
    if (setup.report) sink->setCurrent(s.region + 1);
    for (int i = 0; i < s.imageCount; i++) bufferCache->recycle(BufferKey(region, s.images[i]));
    s.imageCount = 0;
    s.region = -1;
  };
  // The slots' strips, the earlier first.
  const auto finishAll = [&] {
    StripSlot &a = slots.slot[0], &b = slots.slot[1];
    if (b.region >= 0 && (a.region < 0 || b.region < a.region)) {
      finish(b);
      finish(a);
    } else {
      finish(a);
      finish(b);
    }
  };
  // After a failure in strip s's uploads: the earlier strip is finished, nothing of s runs.
  const auto abandon = [&](StripSlot &s) {
    finishAll();
    openCL.clFinish(s.queue);
    bufferCache->recycleAll();
    s.imageCount = 0;
  };

  int elementsPerFrame = 0;
  for (int kind = 0; kind < KERNEL_TABLE_COUNT; kind++)
    if (kind == 0 || (setup.inputFlags & kernelTableFlags[kind])) elementsPerFrame++;
  const int64_t copies = 1 + int64_t(frameCount) * elementsPerFrame;

  for (int k = 0; k < regionList.count; k++) {
    StripSlot &s = slots.slot[k % 2];
    finish(s);
    if (sink && sink->getAbort() == 1) {
      sink->info("Grainwash: Denoising aborted");
      break;
    }

    const RegionRect &region = regionList[k];
    const int64_t pixels = int64_t(region.outerWidth) * region.outerHeight;
    if (pixels * copies > s.capacity) {
      delete[] s.staging;
      s.staging = new (std::nothrow) float[size_t(pixels * copies) * 3];
      s.capacity = s.staging ? pixels * copies : 0;
    }
    float *next = s.staging;
    // The image's region into the next host copy and, without waiting, into its buffer.
    const auto upload = [&](const DenoiseImage *image) -> BufferRecord * {
      if (!next || !stageRegion(region, image, next)) return nullptr;
      BufferRecord *record = bufferCache->acquire(region, image, 1);
      if (!record) return nullptr;
      s.images[s.imageCount++] = image;
      const float *from = next;
      next += pixels * 3;
      if (pixels == 0) return record;
      const cl_int code = openCL.clEnqueueWriteBuffer(s.queue, record->memory, CL_FALSE, 0, size_t(pixels) * 12,
                                                      from, 0, nullptr, nullptr);
      return checkCLError(code) == CL_SUCCESS ? record : nullptr;
    };

    BufferRecord *output;
    {
      ResultGuard guard(in.resultLock);
      output = upload(resultImage);
    }
    const BufferRecord *buffers[KERNEL_FRAME_SLOTS][KERNEL_TABLE_COUNT] = {};
    const int uploaded = uploadPassImages(setup, output, upload, buffers, sink);
    if (uploaded == -50) {
      abandon(s);
      return -50;
    }
    if (uploaded == -1) {
      abandon(s);
      return result | CL_MEM_OBJECT_ALLOCATION_FAILURE;
    }

    int addresses = 0;
    for (int f = 0; f < frameCount; f++) {
      const BufferRecord *inputs[KERNEL_TABLE_COUNT], *tables[KERNEL_TABLE_COUNT];
      for (int kind = 0; kind < KERNEL_TABLE_COUNT; kind++) {
        inputs[kind] = buffers[f][kind] ? buffers[f][kind] : buffers[0][0];
        tables[kind] = &s.tables[kind];
      }
      std::unique_ptr<KernelLaunchInterface> pointers = newPointerKernelLaunch(*this);
      addresses |= setPointerKernelArguments(*pointers, inputs, tables, f);
      const size_t one = 1;
      addresses |= checkCLError(pointers->launch(1, &one, &one, &s.queue, nullptr));
    }
    result |= addresses;
    // The offsets are the same for every strip: written once, where the first strip needs them.
    if (k == 0) {
      float offsets[KERNEL_FRAME_SLOTS];
      frameOffsets(in, setup, offsets);
      result |= uploadBuffer("imageTimes", frameOffsetBuffer, BufferRecord::READ_ONLY, sizeof offsets, offsets);
    }

    const DenoiseRegionArguments a = regionArguments(*this, in, setup, region, output, s.tables);
    std::unique_ptr<KernelLaunchInterface> launch = newRegionKernelLaunch(*this, in.manager);
    result |= setDenoiseRegionArguments(*launch, a);
    const size_t local = size_t(WORK_GROUP_SIZE), global = regionGlobalSize(region);
    // Tables the address kernel did not fill would send the region kernel to stray addresses.
    if (addresses == 0) result |= checkCLError(launch->launch(1, &local, &global, &s.queue, nullptr));
    s.readCode = pixels == 0 ? CL_SUCCESS
                             : checkCLError(openCL.clEnqueueReadBuffer(s.queue, output->memory, CL_FALSE, 0,
                                                                       size_t(pixels) * 12, s.staging, 0, nullptr,
                                                                       nullptr));
    openCL.clFlush(s.queue);
    s.region = k;
  }

  finishAll();
  bufferCache->recycleAll();
  return result;
}
