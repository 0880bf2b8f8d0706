/*
 * Builds repeatable test scenes and runs the denoiser over them in two ways, so that the results
 * can be compared. runFilter hands whole images to the threaded filter, while runRegions uploads
 * them piece by piece, fills the pointer tables and launches the region kernel for each piece.
 * Both start from an output filled with a given value and read the same PassInputs, whose lists
 * are indexed by frame. The pieces come from cutRegions, and sameBits compares two results
 * exactly.
 */
#include "kernelrun_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "denoise/denoisefilter.h"
#include "ocl/ocldevice.h"
#include "qutils/threadmanager.h"

namespace kerneltest {

// Depends on nothing but its arguments, so a scene is the same in each run. The unsigned
// arithmetic may wrap. The low 16 bits over 65536 give 0 up to 65535/65536, never 1, and these
// values are exact in a float.
float hashNoise(int x, int y, int c, unsigned seed) {
  uint32_t v = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(c) * 83492791u ^ seed * 2654435761u;
  v ^= v >> 13;
  v *= 0x5bd1e995u;
  v ^= v >> 15;
  return float(v & 0xffff) / 65536.0f;
}

// Calls f once per channel, so a fill that needs all three channels has to work out the same pixel
// three times.
std::unique_ptr<DenoiseImage> PassInputs::image(const Fill &f) const {
  auto result = std::make_unique<DenoiseImage>();
  result->allocate(width, height, 2);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      for (int c = 0; c < 3; c++) result->rowPtr(y)[3 * x + c] = f(x, y, c);
  return result;
}

// One float per pixel instead of three; f is called with channel 0.
std::unique_ptr<DenoiseImage> PassInputs::scalar(const Fill &f) const {
  auto result = std::make_unique<DenoiseImage>();
  result->allocate(width, height, 1);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) result->rowPtr(y)[x] = f(x, y, 0);
  return result;
}

// Adds one entry per frame to every list, which keeps the same index meaning the same frame across
// them. Call it on empty lists or on lists of equal length.
void PassInputs::addScene(int frames, unsigned seed) {
  for (int k = 0; k < frames; k++) {
    // Each frame gets its own seed, so the noise differs between frames while the pattern below it
    // stays related.
    const unsigned s = seed + 17u * unsigned(k);
    // A stripe pattern that moves by one pixel per frame, with weak noise on top. The values lie
    // between 0.15 and just under 0.28.
    colours.push_back(image([=](int x, int y, int c) {
      return 0.15f + 0.02f * float((x + k) % 5) + 0.01f * float(y % 3) + 0.03f * hashNoise(x, y, c, s);
    }));
    // The channel shifted by 3 keeps this noise apart from that of the colours; the other inputs
    // use numbers of their own for the same reason.
    guides.push_back(image([=](int x, int y, int c) { return 0.6f + 0.3f * hashNoise(x, y, c + 3, s); }));
    positions.push_back(image([=](int x, int y, int c) {
      return c == 0 ? 0.1f * float(x) : (c == 1 ? 0.1f * float(y) : 2.0f + 0.05f * hashNoise(x, y, 7, s));
    }));
    // The tilt jumps at half the width, which gives the scene an edge in its normals. The noise
    // uses the fixed number 11 and not c, so the three calls for a pixel see the same vector and
    // its length comes out as 1.
    normals.push_back(image([=](int x, int y, int c) {
      const float tilt = x < width / 2 ? 0.1f : 0.6f;
      const float n[3] = {tilt + 0.05f * hashNoise(x, y, 11, s), 0.1f * float(y % 2), 1.0f};
      const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      return n[c] / len;
    }));
    noise.push_back(scalar([=](int x, int y, int) { return 0.04f + 0.05f * hashNoise(x, y, 13, s); }));
    defocus.push_back(scalar([=](int x, int y, int) { return 3.0f * hashNoise(x, y, 17, s); }));
    diffuse.push_back(image([=](int x, int y, int c) { return 0.3f + 0.5f * hashNoise(x, y, 19 + c, s); }));
    reflection.push_back(image([=](int x, int y, int c) { return 0.2f + 0.2f * hashNoise(x, y, 23 + c, s); }));
    refraction.push_back(image([=](int x, int y, int c) { return 0.1f + 0.1f * hashNoise(x, y, 29 + c, s); }));
    // Frame 0 is at -1, frame 1 at 0 and frame 2 at 1, so two frames give the offsets -1 and 0.
    offsets.push_back(float(k) - 1.0f);
  }
}

// The order is that of the kernel's tables and of kernelTableFlags: kind 0 is the colour, kind 4
// the noise. A change here has to be made there too.
ImageList &PassInputs::table(int kind) {
  ImageList *lists[KERNEL_TABLE_COUNT] = {&colours, &guides,  &positions,  &normals,   &noise,
                                          &defocus, &diffuse, &reflection, &refraction};
  return *lists[kind];
}

// The cast is harmless because the other overload just picks a member and hands it back as const
// here.
const ImageList &PassInputs::table(int kind) const { return const_cast<PassInputs *>(this)->table(kind); }

namespace {


// Null stands for a missing image, so a list may be shorter than the frame count or empty. A
// negative k turns into a huge size_t and gives null as well.
const DenoiseImage *slotImage(const ImageList &list, int k) {
  return size_t(k) < list.size() ? list[size_t(k)].get() : nullptr;
}

} // namespace

std::unique_ptr<DenoiseImage> runFilter(const PassInputs &in, float outputStart, int threads) {
  auto output = in.image([=](int, int, int) { return outputStart; });
  // Fixed arrays without a check: the frame count of the input must not exceed kMaxDenoiseFrames.
  // The job keeps pointers to them, so they have to outlive the run.
  DenoiseFrame frames[kMaxDenoiseFrames];
  DenoiseImage *colourSlots[kMaxDenoiseFrames] = {};
  DenoiseImage *guideSlots[kMaxDenoiseFrames] = {};
  DenoiseMultithreaded job;
  job.frameCount = in.frameCount();
  // The job's fields take pointers to non-const images, hence the cast.
  auto slot = [](const ImageList &list, int k) { return const_cast<DenoiseImage *>(slotImage(list, k)); };
  for (int k = 0; k < job.frameCount; k++) {
    frames[k].offset = in.offsets[size_t(k)];
    colourSlots[k] = slot(in.colours, k);
    // One frame with marked pixels is enough to switch this on for the whole job.
    if (colourSlots[k] && colourSlots[k]->markedPixels) job.leaveOutMarked = true;
    guideSlots[k] = slot(in.guides, k);
    job.positions[k] = slot(in.positions, k);
    job.normals[k] = slot(in.normals, k);
    job.noiseLevels[k] = slot(in.noise, k);
    job.defocusAmounts[k] = slot(in.defocus, k);
    job.diffuseFilters[k] = slot(in.diffuse, k);
    job.reflectionFilters[k] = slot(in.reflection, k);
    job.refractionFilters[k] = slot(in.refraction, k);
  }
  job.colourImages = colourSlots;
  job.guideImages = guideSlots;
  job.outputImage = output.get();
  job.frames = frames;
  job.remap = in.remap;
  job.params = &in.params;
  QUtils::ThreadManager *manager = QUtils::newThreadManager();
  // With a sub-region the job runs over the rows of that region, otherwise over the whole image.
  job.run(manager, in.params.subRegion ? in.params.height : in.height, threads, nullptr, 0);
  QUtils::deleteThreadManager(manager);
  return output;
}

// The inner rectangles tile the image without overlap, and the outer ones add the border, clipped
// to the image. For 100 x 40 in strips of 7 with border 5, the second region has inner rows 7 to
// 13, outerY 2 and outerHeight 19 - 2 = 17. stripHeight must be positive, or the loop would not
// advance.
std::vector<RegionRect> cutRegions(int width, int height, int stripWidth, int stripHeight, int border) {
  std::vector<RegionRect> regions;
  // Zero or less means strips over the full width.
  if (stripWidth <= 0) stripWidth = width;
  for (int y = 0; y < height; y += stripHeight)
    for (int x = 0; x < width; x += stripWidth) {
      RegionRect r;
      r.innerX0 = x, r.innerX1 = std::min(width, x + stripWidth);
      r.innerY0 = y, r.innerY1 = std::min(height, y + stripHeight);
      r.outerX = std::max(0, r.innerX0 - border);
      r.outerY = std::max(0, r.innerY0 - border);
      r.outerWidth = std::min(width, r.innerX1 + border) - r.outerX;
      r.outerHeight = std::min(height, r.innerY1 + border) - r.outerY;
      regions.push_back(r);
    }
  return regions;
}

// Tells the kernel which inputs exist. The last frame decides for each kind, while marks count
// from any frame.
int inputFlagsOf(const PassInputs &in) {
  const int last = in.frameCount() - 1;
  int flags = 0;
  // Starts at 1 because the colour is taken for granted and needs no flag.
  for (int kind = 1; kind < KERNEL_TABLE_COUNT; kind++)
    if (slotImage(in.table(kind), last)) flags |= kernelTableFlags[kind];
  // The three filter inputs count in a single pass alone; otherwise their flags are cleared even
  // if the images are there.
  if (!in.params.singlePass) flags &= ~(INPUT_DIFFUSE_FILTER | INPUT_REFLECTION_FILTER | INPUT_REFRACTION_FILTER);
  for (int k = 0; k <= last; k++)
    if (slotImage(in.colours, k) && slotImage(in.colours, k)->markedPixels) flags |= INPUT_MARKS;
  return flags;
}

// Each device call that returns a code has it ORed into run.code, which is not reset here. Zero
// means that they all succeeded; any other value may mix several codes.
std::unique_ptr<DenoiseImage> runRegions(OCLDevice &device, QUtils::ThreadManager *manager, const PassInputs &in,
                                         const std::vector<RegionRect> &regions, KernelRun &run, float outputStart) {
  auto result = in.image([=](int, int, int) { return outputStart; });
  const int frames = in.frameCount();
  const int flags = inputFlagsOf(in);
  BufferRecord tables[KERNEL_TABLE_COUNT];
  const BufferRecord *tablePointers[KERNEL_TABLE_COUNT];
  for (int i = 0; i < KERNEL_TABLE_COUNT; i++) {
    run.code |= device.uploadBuffer("table", tables[i], BufferRecord::READ_WRITE, KERNEL_TABLE_BYTES, nullptr);
    tablePointers[i] = &tables[i];
  }
  // The full slot count is uploaded, with zeroes behind the frames in use.
  float offsets[KERNEL_FRAME_SLOTS] = {};
  for (int k = 0; k < frames; k++) offsets[k] = in.offsets[size_t(k)];
  run.code |= device.uploadBuffer("imageTimes", device.frameOffsetBuffer, BufferRecord::READ_ONLY, sizeof offsets,
                                  offsets);

  for (const RegionRect &region : regions) {
    // The kernel adds to the output, so the current contents have to be on the device before the
    // launch.
    BufferRecord *output = device.uploadRegion(region, result.get());
    // One row of kinds per frame: with nine kinds, frame 1 and kind 2 land at 9 + 2 = 11. Missing
    // images stay null.
    std::vector<const BufferRecord *> buffers(size_t(frames) * KERNEL_TABLE_COUNT, nullptr);
    for (int k = 0; k < frames; k++)
      for (int kind = 0; kind < KERNEL_TABLE_COUNT; kind++)
        if (const DenoiseImage *image = slotImage(in.table(kind), k))
          buffers[size_t(k) * KERNEL_TABLE_COUNT + size_t(kind)] = device.uploadRegion(region, image);
    for (int k = 0; k < frames; k++) {
      const BufferRecord *inputs[KERNEL_TABLE_COUNT];
      for (int kind = 0; kind < KERNEL_TABLE_COUNT; kind++) {
        const BufferRecord *own = buffers[size_t(k) * KERNEL_TABLE_COUNT + size_t(kind)];
        // A kind that is missing or switched off gets the colour buffer of the first frame, so
        // that the kernel is never given a null buffer. The flags keep it from being read as real
        // data. The colour has no such fallback, so each frame needs its own.
        const bool used = kind == 0 || ((flags & kernelTableFlags[kind]) && own);
        inputs[kind] = used ? own : buffers[0];
      }
      std::unique_ptr<KernelLaunchInterface> pointers = newPointerKernelLaunch(device);
      run.code |= setPointerKernelArguments(*pointers, inputs, tablePointers, k);
      // One work item writes the addresses for frame k. This has to happen for all frames before
      // the region kernel runs, as that kernel finds its inputs through the tables.
      const size_t one = 1;
      run.code |= pointers->launch(1, &one, &one, &device.queue, nullptr);
    }

    DenoiseRegionArguments a;
    a.regionX = region.outerX, a.regionY = region.outerY;
    a.regionWidth = region.outerWidth, a.regionHeight = region.outerHeight;
    a.innerX0 = region.innerX0, a.innerY0 = region.innerY0, a.innerX1 = region.innerX1, a.innerY1 = region.innerY1;
    a.frameCount = frames;
    a.imageWidth = in.width, a.imageHeight = in.height;
    a.output = output;
    a.useLocalMemory = run.useLocalMemory;
    // OpenCL refuses a local argument of size zero, so one byte is asked for when local memory is
    // not used.
    a.localBytes = run.useLocalMemory ? OCLDevice::TILE_BYTES : 1;
    a.tileWidth = OCLDevice::TILE_WIDTH, a.tileHeight = OCLDevice::TILE_ROWS;
    a.threshold = in.params.threshold, a.radius = in.params.radius, a.useNoise = !in.noise.empty();
    a.strength = in.params.strength, a.autoRadius = in.params.autoRadius, a.singlePass = in.params.singlePass;
    a.remap = in.remap, a.transformConstant = in.transformConstant;
    a.inputFlags = flags;
    a.frameOffsets = &device.frameOffsetBuffer;
    for (int i = 0; i < KERNEL_TABLE_COUNT; i++) a.tables[i] = &tables[i];
    std::unique_ptr<KernelLaunchInterface> launch = newRegionKernelLaunch(device, manager);
    // The setting exists on the host kernel alone. With a real OpenCL launch the cast gives null
    // and the step is skipped.
    if (auto *host = dynamic_cast<DenoiseKernel *>(launch.get())) host->batchedRows = run.batchedRows;
    run.code |= setDenoiseRegionArguments(*launch, a);
    const size_t local = OCLDevice::WORK_GROUP_SIZE, global = regionGlobalSize(region);
    run.code |= launch->launch(1, &local, &global, &device.queue, nullptr);
    // Read back before recycleAll, which gives the region's buffers free for the next one. The
    // next upload of the output then starts from the result as it stands now.
    device.readRegion(region, result.get());
    device.bufferCache->recycleAll();
  }
  // The tables were uploaded into records of this function and not through the buffer cache, so
  // they are released one by one.
  for (BufferRecord &table : tables) releaseBufferRecord(table);
  device.releaseCacheBuffers();
  return result;
}

// Compares bits and not values: 0.0 and -0.0 differ here, and equal NaN patterns match. Twelve
// bytes are three floats, so both images must have three channels.
bool sameBits(const DenoiseImage &a, const DenoiseImage &b) {
  if (a.width != b.width || a.height != b.height) return false;
  for (int y = 0; y < a.height; y++)
    if (std::memcmp(a.rowPtr(y), b.rowPtr(y), size_t(a.width) * 12) != 0) return false;
  return true;
}

} // namespace kerneltest
