#include <algorithm>

#include "app/denoiseapp.h"
#include "app/inputfiles.h"
#include "app/outputname.h"
#include "io/renderimageio.h"
#include "qutils/filequery.h"
#include "qutils/interfaces/progress.h"

namespace {

constexpr int kNoiseLevel = 142;

// Messages that carry file names go to log directly, which cuts a long line instead of dropping it.
constexpr int kErrorLevel = 9998;
constexpr int kInfoLevel = 20000;

const char* outputSuffix(DenoiseApp& app) {
  return app.engine->getState() == 1 && app.openclMode != 0 ? "_denoised_ocl" : "_denoised";
}

}  // namespace

int denoiseFrames(DenoiseApp& app) {
  if (!app.engine) return 0;
  QUtils::ProgressCallback* progress = app.params.progress;
  int result = 0;
  bool firstImage = true;
  app.failedFrames = 0;
  app.cancelled = 0;
  const int count = app.files.size();
  int i = 0;
  for (; i < count && result == 0 && app.stop.load() == 0; ++i) {
    const char* name = app.files.get(i);
    if (app.frames.count && frameListContains(frameNumberFromName(name), app.frames.data, app.frames.count) < 0)
      continue;
    if (!makeOutputFileName(name, app.outputName, kOutputNameSize, app.sequence, app.outputOffset,
                            outputSuffix(app))) {
      if (progress) progress->log(0, kErrorLevel, "Output name for \"%s\" is too long, file skipped", name);
      ++app.failedFrames;
      continue;
    }
    if (app.skipExisting && QUtils::uniFileExists(app.outputName)) {
      if (progress) progress->log(0, kInfoLevel, "Output file \"%s\" exists, skipping.", app.outputName);
      continue;
    }

    if (!readImageFile(progress, name, &app.slots[0])) {
      result = 1;
      ++app.failedFrames;
      break;
    }
    app.slotFileIndex[0] = i;
    if (!app.thresholdSet && app.slots[0].findChannel(kNoiseLevel) == -1) {
      if (progress)
        progress->error(
            "Input image does not contain a noise level render element; use the -threshold option to manually "
            "specify average image noise level");
      result = 1;
      ++app.failedFrames;
      break;
    }

    if (firstImage) {
      firstImage = false;
      // The preview keeps this size; later images are clipped to it or leave the rest black.
      if (app.display) app.showPreview(app.slots[0].getWidth(), app.slots[0].getHeight());
    }
    if (app.display && app.previewBuffer) {
      const size_t words = size_t(app.previewWidth) * size_t(app.previewHeight);
      for (size_t k = 0; k < words; ++k) app.previewBuffer[k].store(0, std::memory_order_relaxed);
      app.previewTarget.refresh();
    }

    app.slotCount = 1;
    const int first = std::max(0, i - app.frameBlend), last = std::min(count - 1, i + app.frameBlend);
    for (int j = first; j <= last; ++j) {
      if (j == i) continue;
      if (!readImageFile(progress, app.files.get(j), &app.slots[app.slotCount])) {
        result = 1;
        break;
      }
      app.slotFileIndex[app.slotCount++] = j;
    }
    if (result) {
      ++app.failedFrames;
      break;
    }

    QUtils::ErrorChain error;
    app.engine->denoise(error, app.params, app.slotCount, app.slotImages, app.slotFileIndex);
    if (app.stop.load() != 0) break;  // closed while denoising: the frame is not written
    if (error.isError()) {
      if (progress)
        progress->log(0, kErrorLevel, "Output \"%s\" not written: %s", app.outputName, error.getRecord()->message);
      ++app.failedFrames;
    } else if (writeImageFile(progress, &app.slots[0], app.outputName).isError()) {
      ++app.failedFrames;
    }
    if (progress) progress->info("Denoising took: %2fs", double(float(app.engine->getTotalTime()) * 0.001f));
  }
  // Stopped by the window before the last file: the loop above broke off or did not get to it.
  if (app.stop.load() != 0 && result == 0 && i < count) {
    app.cancelled = 1;
    if (progress) progress->info("Denoising cancelled");
  }
  app.done = 1;
  if (app.display && app.stop.load() == 0) {
    if (app.autoClose || firstImage)
      app.postQuit();
    else if (progress)
      progress->info("Close the denoiser window to exit.");
  }
  return result;
}
