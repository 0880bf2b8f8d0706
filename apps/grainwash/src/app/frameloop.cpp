#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/denoiseapp.h"
#include "app/inputfiles.h"
#include "app/outputname.h"
#include "io/renderimageio.h"
#include "qutils/event.h"
#include "qutils/filequery.h"
#include "qutils/framebuffer/channelrecord.h"
#include "qutils/interfaces/progress.h"
#include "qutils/multithreaded.h"
#include "qutils/threadmanager.h"

namespace {

constexpr int kNoiseLevel = 142;

// Messages that carry file names go to log directly, which cuts a long line instead of dropping it.
constexpr int kErrorLevel = 9998;
constexpr int kInfoLevel = 20000;

const char* outputSuffix(DenoiseApp& app) {
  return app.engine->getState() == 1 && app.openclMode != 0 ? "_denoised_ocl" : "_denoised";
}

// Log lines held back and given to the sink later, in their order: what a read ahead reports
// comes out where the read would have come one after the other.
class DeferredLog final : public QUtils::ProgressCallback {
 public:
  void log(int flags, int level, const char* format, ...) override QUTILS_PRINTF_FORMAT(4, 5) {
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(length > 0 ? size_t(length) : 0, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    lines.push_back({flags, level, std::move(text)});
  }
  void replay(QUtils::ProgressCallback* to) {
    if (to)
      for (const Line& line : lines) to->log(line.flags, line.level, "%s", line.text.c_str());
    lines.clear();
  }

 private:
  struct Line {
    int flags, level;
    std::string text;
  };
  std::vector<Line> lines;
};

// A frame's output written on a worker while the loop's thread reads the next file: the read
// allocates where the frame before it freed its memory, as it would one after the other.
class BackgroundWrite final : public QUtils::ThreadProcedure {
 public:
  void run(std::intptr_t) override {
    written = !writeImageFile(progress, output, outputName).isError();
    finished.set();
  }
  const char* getThreadName() override { return "frame_write"; }

  QUtils::ProgressCallback* progress = nullptr;
  QUtils::QLRegionData* output = nullptr;
  const char* outputName = nullptr;
  bool written = false;
  QUtils::Event finished{true};
};

// Moves the colour channel's buffer of a denoised frame into a region of its own for writing;
// false (nothing moved) when the frame has no colour buffer of its own.
bool takeColour(QUtils::QLRegionData& frame, QUtils::QLRegionData& out) {
  const int c = frame.findChannel(126);
  if (c < 0) return false;
  QUtils::ChannelRecord& r = frame.channels[c];
  if (!r.buffer || (r.flags & QUtils::ChannelFlags::ForeignBuffer)) return false;
  QUtils::ImageRect rect;
  rect.set(0, 0, frame.getWidth(), frame.getHeight());
  out.setRegion(rect);
  out.setNumChannels(1);
  out.setChannelInfo(0, r.type, 126, r.name);
  out.channels[0].buffer = r.buffer;
  r.buffer = nullptr;
  return true;
}

struct ThreadManagerGone {
  void operator()(QUtils::ThreadManager* manager) const { QUtils::deleteThreadManager(manager); }
};

}  // namespace

int denoiseFrames(DenoiseApp& app) {
  if (!app.engine) return 0;
  QUtils::ProgressCallback* progress = app.params.progress;
  int result = 0;
  bool firstImage = true;
  app.failedFrames = 0;
  app.cancelled = 0;
  const int count = app.files.size();
  // The file read ahead into slot 0 while the last output was written (-1: none), how that read
  // went and what it reported.
  int readAhead = -1;
  bool readAheadOk = false;
  DeferredLog readAheadLog;
  std::unique_ptr<QUtils::ThreadManager, ThreadManagerGone> ioThreads;
  int i = 0;
  for (; i < count && result == 0 && app.stop.load() == 0; ++i) {
    const char* name = app.files.get(i);
    const bool wasReadAhead = readAhead == i;
    readAhead = -1;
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

    bool read = false;
    if (wasReadAhead) {
      readAheadLog.replay(progress);
      read = readAheadOk;
    } else {
      read = readImageFile(progress, name, &app.slots[0]);
    }
    if (!read) {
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
    } else {
      // The next file is read while this output is written when it is the next frame to
      // denoise and the output is not what it reads or what its skip test looks at.
      const int j = i + 1;
      const char* nextName = j < count ? app.files.get(j) : nullptr;
      char nextOutput[kOutputNameSize];
      bool ahead = app.overlapReads && nextName &&
                   (!app.frames.count ||
                    frameListContains(frameNumberFromName(nextName), app.frames.data, app.frames.count) >= 0) &&
                   std::strcmp(nextName, app.outputName) != 0 &&
                   makeOutputFileName(nextName, nextOutput, kOutputNameSize, app.sequence, app.outputOffset,
                                      outputSuffix(app)) &&
                   !(app.skipExisting &&
                     (std::strcmp(nextOutput, app.outputName) == 0 || QUtils::uniFileExists(nextOutput)));
      QUtils::QLRegionData colour;
      if (ahead && !ioThreads) ioThreads.reset(QUtils::newThreadManager());
      ahead = ahead && ioThreads && takeColour(app.slots[0], colour);
      bool written = false;
      if (ahead) {
        BackgroundWrite writer;
        writer.progress = progress;
        writer.output = &colour;
        writer.outputName = app.outputName;
        if (ioThreads->startQueueThread(&writer, 0) == 0) {
          readAheadOk = readImageFile(progress ? &readAheadLog : nullptr, nextName, &app.slots[0]);
          readAhead = j;
          writer.finished.wait(0);
          written = writer.written;
        } else {
          written = !writeImageFile(progress, &colour, app.outputName).isError();
        }
      } else {
        written = !writeImageFile(progress, &app.slots[0], app.outputName).isError();
      }
      if (!written) ++app.failedFrames;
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
