// One OpenCL pass over all devices, the multi-device job, and the result image the passes of a
// frame accumulate into.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

#include "denoise/denoiseimage.h"
#include "denoise/denoiserimpl.h"
#include "denoise/oclbackend.h"
#include "ocl/ocldenoiseimpl.h"
#include "qutils/interfaces/progress.h"
#include "qutils/parallelfor.h"

namespace {

// Each row is scanned without the lock and then merges its own maximum into largest, so threads
// contend once per row instead of once per pixel. Because both maxima start at 0, an image with
// only negative values or NaNs yields 0.
class OCLFindMaxNoiseParallel : public QUtils::MultiThreadedFor {
public:
  explicit OCLFindMaxNoiseParallel(const DenoiseImage *image) : image(image) {}
  int processIndex(int y, std::atomic<int> *, int, int) override {
    const float *row = image->rowPtr(y);
    // The value examined is the first float of each pixel; the offset is computed in 64 bits so
    // that a wide row with many floats per pixel cannot overflow an int.
    const int stride = image->floatsPerPixel();
    float rowMax = 0.0f;
    // A NaN never compares greater, so it never wins.
    for (int x = 0; x < image->width; x++)
      if (row[int64_t(x) * stride] > rowMax) rowMax = row[int64_t(x) * stride];
    QUtils::CriticalSectionLock guard(&lock);
    if (rowMax > largest) largest = rowMax;
    return 0;
  }

  const DenoiseImage *image;
  QUtils::CriticalSection lock;
  float largest = 0.0f;
};

} // namespace

// Hands the calls of several device threads to one sink, one at a time.
class SerialisedSink : public QUtils::ProgressCallback {
public:
  // The inner sink is borrowed and must outlive this object. It is dereferenced without a check,
  // so callers install this wrapper only when there is a real sink behind it.
  explicit SerialisedSink(QUtils::ProgressCallback *inner) : inner(inner) {}
  void log(int flags, int level, const char *format, ...) override {
    char text[MESSAGE_SIZE];
    va_list args;
    va_start(args, format);
    // Formatting happens on the calling thread's own buffer before the mutex is taken. A text
    // longer than the buffer is cut, and a formatting error drops the message.
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return;
    std::lock_guard<std::mutex> guard(mutex);
    // The finished text goes through "%s" so that a percent sign in it is not read as a format
    // directive a second time.
    inner->log(flags, level, "%s", text);
  }
  void setTotal(int total) override {
    std::lock_guard<std::mutex> guard(mutex);
    inner->setTotal(total);
  }
  void setCurrent(int count) override {
    std::lock_guard<std::mutex> guard(mutex);
    inner->setCurrent(count);
  }
  int getAbort() override {
    std::lock_guard<std::mutex> guard(mutex);
    return inner->getAbort();
  }
  int checkAbort() override {
    std::lock_guard<std::mutex> guard(mutex);
    return inner->checkAbort();
  }

private:
  QUtils::ProgressCallback *inner;
  std::mutex mutex;
};

// Each index of this loop is a device, not a region. The devices draw regions from one shared
// counter, so a device that finishes early simply takes the next region.
class ParallelDenoiseWithRegions : public QUtils::MultiThreadedFor {
public:
  ParallelDenoiseWithRegions(const OCLPassInputs &inputs, std::atomic<int> *nextRegion,
                             const QUtils::Table<RegionRect> *regions, std::atomic<int> *result, float largestNoise,
                             QUtils::CriticalSection *regionLock)
      : largestNoise(largestNoise), nextRegion(nextRegion), result(result), regions(regions),
        regionLock(regionLock), inputs(inputs) {}

  // A device goes on until the regions run out, the loop is told to stop, or some device has
  // recorded an error. A region already in progress on another device is not interrupted by this
  // check.
  int processIndex(int d, std::atomic<int> *stop, int, int) override {
    while (stop->load() == 0 && result->load() == 0) {
      int i;
      {
        QUtils::CriticalSectionLock guard(regionLock);
        // The counter may run past the end, since each device that finds no more work has still
        // advanced it: 3 regions and 2 devices without failures leave it at 5. Hence the range
        // check before the index is used.
        i = nextRegion->fetch_add(1);
      }
      if (i >= regions->count) return 0;
      QUtils::Table<RegionRect> one;
      one.setCount(1);
      one[0] = (*regions)[i];
      if (inputs.sink) inputs.sink->debug("Grainwash: region %i picked for device %i", i, d);
      int r;
      try {
        // Each device writes its time to its own element, so times needs no lock.
        r = devices[d].denoiseRegions(inputs, &times[d], one);
      } catch (...) {
        // The exception ends here as error 1, and the stop flag keeps the other devices from
        // picking further regions. The buffers the interrupted call had in use go back to this
        // device's cache.
        r = 1;
        stop->store(1);
        if (devices[d].bufferCache) devices[d].bufferCache->recycleAll();
      }
      if (r != 0) {
        // The first failure is kept.
        int none = 0;
        // The exchange succeeds only while the result is still 0: if one device stores 5 and
        // another then fails with 1, 5 remains.
        result->compare_exchange_strong(none, r);
        return 0;
      }
    }
    return 0;
  }

  float largestNoise;
  std::atomic<int> *nextRegion;
  std::atomic<int> *result;
  const QUtils::Table<RegionRect> *regions;
  // Borrowed array, set by the caller after construction. Both this and times, with one element
  // per device, must be in place before the loop runs.
  OCLDevice *devices = nullptr;
  // Milliseconds per device.
  std::vector<int64_t> times;
  QUtils::CriticalSection *regionLock;
  OCLPassInputs inputs;
};

// All devices work from one common list, so the longest plan is chosen: plans of 4, 9 and 6
// regions give the one with 9, and a tie keeps the earlier device's. A single device that cannot
// plan fails the whole call. The taken table must come in empty, as its count is the starting
// point of the comparison.
bool takeLargestPlan(int deviceCount, const std::function<bool(int, QUtils::Table<RegionRect> &)> &plan,
                     QUtils::Table<RegionRect> &taken) {
  for (int d = 0; d < deviceCount; d++) {
    QUtils::Table<RegionRect> list;
    if (!plan(d, list)) return false;
    if (list.count > taken.count) taken = list;
  }
  return true;
}

float OCLDenoiseImpl::findMaxNoise(const DenoiseImage *image, QUtils::ThreadManager *manager) {
  if (!image || !image->hasStorage() || image->height < 1) return 0.0f;
  OCLFindMaxNoiseParallel job(image);
  job.run(manager, image->height, 0, nullptr, 0);
  return job.largest;
}

// Returns 0 on success, 1 for no devices, a failed plan or an exception, and otherwise the code
// from denoiseRegions. The elapsed pointer may be null; it is first written after planning, so the
// early returns leave its target untouched.
int OCLDenoiseImpl::denoise(QUtils::ThreadManager *manager, int frameCount, DenoiseFrame *frames,
                            DenoiseImage **passImages, DenoiseCallContext &context, int useNoise, int64_t *elapsed,
                            DenoiseImage **guides, int remap, PreviewTarget *preview) {
  const DenoiseParams &params = context.params;
  QUtils::ProgressCallback *sink = params.progress;
  if (deviceCount < 1) return 1;

  // The configured threshold applies unless autoRadius is set and the first frame has a noise
  // level image with pixels; then that image's maximum replaces it. Later frames are not
  // consulted.
  float noise = params.threshold;
  if (frameCount >= 1 && params.autoRadius)
    if (DenoiseImage *noiseImage = withPixels(frames[0].findImage(DenoiseElement::NoiseLevel)))
      noise = findMaxNoise(noiseImage, manager);
  const int elements = params.singlePass ? 10 : 7;

  QUtils::Table<RegionRect> taken;
  const auto plan = [&](int d, QUtils::Table<RegionRect> &list) {
    return devices[d].planMemory(params, elements, list, noise) != 0;
  };
  if (!takeLargestPlan(deviceCount, plan, taken)) {
    if (sink) sink->warning("Grainwash: Hardware acclerated denoising failed with error %i", 1);
    return 1;
  }

  OCLPassInputs inputs;
  inputs.manager = manager;
  inputs.frameCount = frameCount;
  inputs.frames = frames;
  inputs.passImages = passImages;
  inputs.context = &context;
  inputs.useNoise = useNoise;
  inputs.guides = guides;
  inputs.remap = remap;
  inputs.preview = preview;
  inputs.sink = sink;

  if (elapsed) *elapsed = 0;
  int result = 0;
  if (deviceCount > 1) {
    SerialisedSink serialised(sink);
    // The wrapper is installed only for a non-null sink, so code that tests inputs.sink still sees
    // null when there is none.
    if (sink) inputs.sink = &serialised;
    QUtils::CriticalSection resultLock;
    inputs.resultLock = &resultLock;
    std::atomic<int> nextRegion{0};
    std::atomic<int> shared{0};
    // The job keeps its own copy of inputs, so the sink and the result lock have to be set before
    // this line; later changes to inputs would not reach the devices.
    ParallelDenoiseWithRegions job(inputs, &nextRegion, &taken, &shared, noise, &regionLock);
    job.devices = devices;
    job.times.assign(size_t(deviceCount), 0);
    try {
      job.run(manager, deviceCount, deviceCount, nullptr, 0);
      result = shared.load();
    } catch (...) {
      result = 1;
    }
    // The devices run side by side, so the slowest one gives the time of the pass: 300 ms and 450
    // ms count as 450, not 750.
    if (elapsed) *elapsed = *std::max_element(job.times.begin(), job.times.end());
  } else {
    // As with several devices: an exception fails the pass, which the engine then redoes.
    try {
      result = devices[0].denoiseRegions(inputs, elapsed, taken);
    } catch (...) {
      result = 1;
      if (devices[0].bufferCache) devices[0].bufferCache->recycleAll();
    }
  }
  if (result != 0 && sink) sink->warning("Grainwash: Hardware acclerated denoising failed with error %i", result);
  return result;
}

// An image of the same size is cleared and reused; otherwise it is replaced. The devices are
// handed the pointer in either case, because after a replacement the one they hold refers to a
// deleted image.
int OCLDenoiseImpl::prepareResult(const DenoiseImage &frameImage) {
  if (!resultImage || resultImage->width != frameImage.width || resultImage->height != frameImage.height) {
    delete resultImage;
    resultImage = new DenoiseImage();
    resultImage->allocate(frameImage.width, frameImage.height, 2);
  } else {
    resultImage->clear();
  }
  for (int d = 0; d < deviceCount; d++) devices[d].setResultImage(resultImage);
  return 1;
}

// With readBack set, results still held in device buffers are brought to the host first; without
// it the host image is copied as it stands. The target is left alone when there is no device or no
// result image.
void OCLDenoiseImpl::fetchResult(DenoiseImage &target, int readBack) {
  if (deviceCount < 1 || !resultImage) return;
  if (readBack) readCachedRegions();
  target.copyFrom(*resultImage);
}

// Works on the first device alone and reads back just those regions whose buffer for the result
// image is still in its cache. Callers must have checked that a device exists.
void OCLDenoiseImpl::readCachedRegions() {
  OCLDevice &device = devices[0];
  for (int i = 0; i < device.regionList.count; i++)
    if (device.bufferCache && device.bufferCache->find(BufferKey(device.regionList[i], resultImage)))
      device.readRegion(device.regionList[i], resultImage);
}

// The sum is formed on the host, so the order matters: read the device's values back, add, then
// upload. Without the first step the upload would overwrite accumulated values that exist only on
// the device.
void OCLDenoiseImpl::addToResult(const DenoiseImage &image) {
  if (deviceCount < 1 || !resultImage) return;
  readCachedRegions();
  resultImage->add(image);
  OCLDevice &device = devices[0];
  for (int i = 0; i < device.regionList.count; i++) device.uploadRegion(device.regionList[i], resultImage);
}

void OCLDenoiseImpl::releaseBuffers() {
  for (int d = 0; d < deviceCount; d++) devices[d].releaseCacheBuffers();
}
