/*
 * Turns the images of one call into frames, drops the neighbours that cannot be blended with frame
 * 0, and runs a filter pass on OpenCL or on the CPU. The constructor settles state and
 * denoiseImage reads it for its pass; a failed OpenCL run sets it to 2, which outlasts the call,
 * so later passes skip OpenCL. denoise resets totalTime and passSkipped, builds the frames, hands
 * them to denoiseElements and then releases them. Since these members belong to the object and not
 * to the call, two denoise calls must not overlap on one object.
 */
#include "denoise/denoiserimpl.h"

#include <cstdio>
#include <exception>

#include "denoise/filterrowlanes.h"
#include "qutils/framebuffer/regiondata.h"
#include "qutils/interfaces/progress.h"
#include "qutils/threadmanager.h"
#include "qutils/timers.h"

namespace QUtils {

Denoiser* createDenoiser(int openclMode, const char* deviceQuery, PreviewTarget* preview, ProgressCallback* progress) {
  return createDenoiser(openclMode, deviceQuery, preview, progress, nullptr);
}

// The caller owns the returned object.
Denoiser* createDenoiser(int openclMode, const char* deviceQuery, PreviewTarget* preview, ProgressCallback* progress,
                         OCLBackendFactory* factory) {
  return new DenoiserImpl(openclMode, deviceQuery, preview, progress, factory);
}

}  // namespace QUtils

DenoiserImpl::DenoiserImpl(int openclMode, const char* query, PreviewTarget* preview,
                           QUtils::ProgressCallback* progress, OCLBackendFactory* factory)
    : deviceQuery(query), previewTarget(preview) {
  if (openclMode == 0) {
    cpuOnly = 1;
    state = 0;
    return;
  }
  // Provisional: the exits below lower it to 0 when there is nothing to run OpenCL with, or to 2
  // when the set-up failed.
  state = 1;
  if (!factory || !factory->bindLibrary()) {
    state = 0;
    return;
  }
  try {
    opencl.reset(factory->make());
    if (!opencl) {
      state = 0;
      return;
    }
    QUtils::ErrorChain e = opencl->init(openclMode, deviceQuery.ptr(), kTransformConstant, progress);
    if (e.isError()) {
      if (progress) {
        char text[512];
        e.getErrorMessages(text, sizeof text);
        progress->info("Failed finding OpenCL devices for Grainwash: %s", text[0] ? text : "unknown error");
      }
      // The OpenCL object stays allocated here, but openclReady also asks for state 1, so no pass
      // uses it.
      state = 2;
    }
  } catch (...) {
    if (progress) progress->info("Failed initializing OpenCL devices for Grainwash");
    // After an exception the object may be half set up, so it is dropped; the constructor itself
    // still succeeds and the CPU path serves the passes.
    opencl.reset();
    state = 2;
  }
}

void DenoiserImpl::denoiseSingle(QUtils::ErrorChain& error, const DenoiseParams& params, QUtils::QLRegionData* image) {
  const int frameIndex = 0;
  denoise(error, params, 1, &image, &frameIndex);
}

void DenoiserImpl::denoise(QUtils::ErrorChain& error, const DenoiseParams& params, int count,
                           QUtils::QLRegionData** images, const int* frameIndices) {
  error = QUtils::ErrorChain();
  DenoiseCallContext context;
  context.params = params;
  // The thread manager goes into the context's copy of the parameters, so the caller's stay as
  // they were; ownThreadManager remembers that it must be deleted at the end.
  if (!context.params.threadManager) {
    context.params.threadManager = QUtils::newThreadManager();
    context.ownThreadManager = true;
  }
  totalTime.store(0);
  // Keeps the loop within the frames array. A count of 0 still reads images[0] and
  // frameIndices[0], so both must be valid.
  if (count < 1) count = 1;
  if (count > kMaxDenoiseFrames) count = kMaxDenoiseFrames;

  DenoiseFrame frames[kMaxDenoiseFrames];
  QUtils::ProgressCallback* progress = context.params.progress;
  int used = 0;
  for (int i = 0; i < count; ++i) {
    // used moves on only when a frame is kept, so a rejected neighbour's slot is filled again by
    // the next one and the kept frames stay contiguous. If image 1 has another size, image 2 lands
    // in slot 1. Frame 0 is never rejected, as both tests need used > 0.
    DenoiseFrame& frame = frames[used];
    buildFrame(frame, images[i], float(frameIndices[i]), progress);
    // The filter reads every image at frame 0's size: a neighbour of another size stays out.
    if (used > 0 && (frame.width != frames[0].width || frame.height != frames[0].height)) {
      if (progress)
        progress->warning("Frame %i is %ix%i, not %ix%i; not blended", frameIndices[i], frame.width, frame.height,
                          frames[0].width, frames[0].height);
      frame.releaseImages();
      continue;
    }
    // Both engines blend a neighbour only with the guides frame 0 has.
    if (used > 0)
      if (const char* lacked = matchGuidesOfFrameZero(frames[0], frame)) {
        if (progress) progress->warning("Frame %i lacks the %s render element; not blended", frameIndices[i], lacked);
        frame.releaseImages();
        continue;
      }
    addRemainderImages(frame, context.params.singlePass, context.params.threadManager);
    ++used;
  }
  context.frameCount = used;
  // Points at the local array, so the context must not be used after this call returns.
  context.frames = frames;
  passSkipped = false;

  denoiseElements(error, context);

  for (int i = 0; i < kMaxDenoiseFrames; ++i) frames[i].releaseImages();
  // Comes after the passes, which run on this manager; one supplied by the caller is left alone.
  if (context.ownThreadManager) QUtils::deleteThreadManager(context.params.threadManager);
}

// passImages[0] must not be null, as it gives the name and the height; entries of other frames may
// be null.
void DenoiserImpl::denoiseImage(QUtils::ThreadManager* manager, int frameCount, DenoiseFrame* frames,
                                DenoiseImage** passImages, DenoiseImage* output, DenoiseCallContext& context,
                                int useNoise, DenoiseImage** guides, int remap) {
  const DenoiseParams& params = context.params;
  QUtils::ProgressCallback* progress = params.progress;
  const bool report = progress && params.report;
  if (report) {
    const char* name = passImages[0]->name.ptr();
    char text[512];
    std::snprintf(text, sizeof text, "Denoising %s", name ? name : "<unknown>");
    progress->setDescription(text);
    progress->setTotal(passImages[0]->height);
    progress->setCurrent(0);
    progress->start();
  }

  // State 2 may stem from the constructor, an earlier call or an earlier pass. Without
  // abortOnOpenCLError the pass goes on to the CPU branch.
  if (state == 2 && params.abortOnOpenCLError) {
    if (progress)
      progress->error("OpenCL initializiation failed. Aborting CPU fallback, because of -abortOnOpenCLError=1");
    passSkipped = true;
    if (report) progress->done();
    return;
  }

  if (openclReady()) {
    int64_t elapsed = 0;
    const int result = opencl->denoise(manager, frameCount, frames, passImages, output, context, useNoise, &elapsed,
                                       guides, remap, previewTarget);
    if (result != 0) {
      state = 2;
      if (params.abortOnOpenCLError) {
        if (progress)
          progress->error("OpenCL denoizing failed. Aborting CPU fallback, because of -abortOnOpenCLError=1");
        passSkipped = true;
        if (report) progress->done();
        return;
      }
      if (progress) progress->warning("Falling back to CPU denoising. The denoising might take longer than usual");
    }
    // Also reached after a failure that falls back, so the time then holds the OpenCL attempt plus
    // the CPU run below.
    totalTime.fetch_add(elapsed);
  }

  // Tests state afresh rather than as an else of the OpenCL branch, so a failure just above is
  // made good in the same pass.
  if (state != 1) {
    QUtils::Timer timer;
    DenoiseMultithreaded job;
    // One job index covers a band of rows, which lets the lane filter share work between them; the
    // progress total set in rows above is therefore replaced by the number of indices.
    job.rowsPerIndex = kLaneBandRows;
    if (report) progress->setTotal(job.indexCount(passImages[0]->height));
    job.previewTarget = previewTarget;
    job.colourImages = passImages;
    job.outputImage = output;
    job.guideImages = guides;
    job.frames = frames;
    job.frameCount = frameCount;
    for (int k = 0; k < frameCount; ++k)
      if (passImages[k] && passImages[k]->markedPixels) job.leaveOutMarked = true;
    for (int k = 0; k < frameCount; ++k) {
      // withPixels turns an element without storage into null, so the job meets either a readable
      // image or none.
      job.normals[k] = withPixels(frames[k].findWorldNormals());
      job.positions[k] = withPixels(frames[k].findWorldPositions());
      job.noiseLevels[k] = useNoise ? withPixels(frames[k].findImage(DenoiseElement::NoiseLevel)) : nullptr;
      if (params.singlePass) {
        job.diffuseFilters[k] = withPixels(frames[k].findImage(DenoiseElement::DiffuseFilter));
        job.reflectionFilters[k] = withPixels(frames[k].findImage(DenoiseElement::ReflectionFilter));
        job.refractionFilters[k] = withPixels(frames[k].findImage(DenoiseElement::RefractionFilter));
      }
      job.defocusAmounts[k] = withPixels(frames[k].findImage(DenoiseElement::DefocusAmount));
    }
    job.remap = remap;
    job.params = &params;
    const int rows = params.subRegion ? params.height : passImages[0]->height;
    // An abort value of 3 is cleared while the job runs and put back afterwards, so the job does
    // not see it but later code does. Other values, such as 1, stay in force during the run.
    const bool restoreAbort = progress && progress->checkAbort() == 3;
    if (restoreAbort) progress->setAbort(0);
    job.run(manager, job.indexCount(rows), 0, progress, params.report);
    if (restoreAbort) progress->setAbort(3);
    totalTime.fetch_add(timer.elapsed(1));
  }
  // A pass cut short by the abort is not reported as done.
  if (report && progress->checkAbort() != 1) progress->done();
}
