/*
 * Runs the program from command line to exit code. The options and input files are settled first,
 * then denoiseFrames does the work, either on the calling thread or, with a display, on a worker
 * while the main thread keeps the window. The two threads meet through atomic flags: a request
 * sets its flag and then signals the wake-up, and the window loop takes the flag when it wakes.
 * The worker must be joined before the preview buffer, the image slots or the window handles are
 * released.
 */
#include "app/denoiseapp.h"

#include <OpenEXR/ImfThreading.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "app/fpmode.h"
#include "app/inputfiles.h"
#include "app/options.h"
#include "app/paramlist.h"
#include "app/previewfit.h"
#include "ocl/oclbackendimpl.h"
#include "core/platform/pendingfiles.h"
#include "core/platform/threads.h"
#include "qutils/processors.h"

// slotImages points into this same object, so a bytewise copy would still refer to the slots of
// the first one.
DenoiseApp::DenoiseApp() : progressSink(QUtils::kProgressConsole | QUtils::kProgressDebugger) {
  for (int i = 0; i < kImageSlots; ++i) slotImages[i] = &slots[i];
}

DenoiseApp::~DenoiseApp() {
  emptySlots();
  closeDisplay();
  delete[] previewBuffer;
}

void DenoiseApp::emptySlots() {
  for (QUtils::QLRegionData& slot : slots) {
    slot.setNumChannels(0);
    slot.freeChannels();
  }
}

// Puts the object back to its starting state, so nothing from an earlier run carries over,
// including a raised stop or abort. It releases the preview buffer, so no worker may be running.
void DenoiseApp::init() {
  previewWidth = 1280;
  previewHeight = 720;
  // Cleared before the buffer is deleted, so the target never points at freed memory.
  previewTarget = PreviewTarget();
  delete[] previewBuffer;
  previewBuffer = nullptr;
  closeDisplay();
  showRequested = 0;
  repaintRequested = 0;
  quitRequested = 0;
  stop = 0;
  failedFrames = 0;
  missingFrames = 0;
  cancelled = 0;
  progressSink.setAbort(0);
  display = 1;
  engine.reset();
  emptySlots();
  slotCount = 0;
  done = 0;
  autoClose = 0;
  // No progress window: the sink has no window flag.
  progressSink.openWindow(nullptr);
  params.progress = &progressSink;
  for (int i = 0; i < kImageSlots; ++i) slotImages[i] = &slots[i];
  skipExisting = 0;
  frameBlend = 0;
}

// Returns 1 for help or arguments that do not parse, 2 without an input, and 3 for a bad frame
// list or when no file matches. Otherwise the result comes from exitCode.
int DenoiseApp::run(int argc, char** argv) {
  // First of all: every thread started later (OpenEXR's, the readers', the engine's) inherits it.
  setFlushDenormalsToZero();

  std::printf("Quilon Denoiser tool for denoising still images and image sequences.\n");
  std::printf("Denoises .qlimg and OpenEXR render images with the help of their render elements.\n");
  std::printf("Build from %s\n\n", __DATE__);

  init();
  params.resultIntoColour = 1;

  QUtils::Table<const char*> arguments;
  for (int i = 1; i < argc; ++i) {
    arguments.setCount(arguments.count + 1);
    arguments[arguments.count - 1] = argv[i];
  }
  ParamList list;
  if (list.parse(arguments) != 0) {
    printHelp();
    return 1;
  }

  GrainwashOptions options;
  readOptions(list, params, options);
  // Tested before help, so a bad frame list returns 3 even when help is asked for too.
  if (options.framesError) return 3;
  if (options.help) {
    printHelp();
    return 1;
  }
  if (!options.inputGiven) {
    printHelp();
    return 2;
  }
  display = options.display;
  autoClose = options.autoClose;
  openclMode = options.openclMode;
  deviceQuery = options.deviceQuery;
  skipExisting = options.skipExisting;
  thresholdSet = options.thresholdSet;
  outputOffset = options.outputOffset;

  // Without the display nothing is said about windows.
  if (display != 0) {
    connection = QUtils::platform::openWindowConnection();
    if (connection == nullptr) {
      std::printf("Could not register window class, not using display.\n");
      display = 0;
    }
  }

  progressSink.setVerbosity(options.verbosity);
  // Comes after readOptions has filled params and before settingsLine, so the printed line shows
  // the settings with the preset applied.
  applyPreset(params, options);
  std::fputs(settingsLine(params).c_str(), stdout);

  // The preview target is still empty here. showPreview later fills this same object, whose
  // address the engine was given.
  engine.reset(QUtils::createDenoiser(openclMode, deviceQuery.ptr(), &previewTarget, &progressSink,
                                      openCLBackendFactory()));
  // The OpenCL runtime's compiler takes SIGINT, SIGTERM and SIGHUP when it starts: the removal of
  // an output being written goes in front of its handler.
  QUtils::platform::takePendingFileSignals();

  files.freeMem();
  if (!files.findFiles(options.inputFile)) {
    std::printf("No files found matching \"%s\"\n", options.inputFile);
    return 3;
  }

  frames.setCount(options.frames.frames.count);
  for (int i = 0; i < frames.count; ++i) frames[i] = options.frames.frames[i];
  // checkSelectedFrames needs ascending order to recognise repeated numbers by their neighbour.
  QUtils::sortInts(frames.data, frames.count);
  files.sort();
  if (!checkSelectedFrames(options.inputFile)) {
    std::printf("No files found matching \"%s\" for the frames of -frames\n", options.inputFile);
    return 3;
  }
  frameBlend = 0;
  sequence = 0;
  // A single file is denoised without blending, whatever -frameBlend says. With more files, a
  // blend of 2 is reported as 2 * 2 + 1 = 5 frames, and a negative value counts as 0.
  if (files.size() > 1) {
    int blend = options.frameBlend < 0 ? 0 : options.frameBlend;
    if (blend > kMaxFrameBlend) {
      std::printf("-frameBlend %i is above 10, using 10\n", blend);
      blend = kMaxFrameBlend;
    }
    std::printf("Denoising %i file(s), blending %i frame(s).\n", files.size(), 2 * blend + 1);
    frameBlend = blend;
    sequence = 1;
  }

  Imf::setGlobalThreadCount(QUtils::getNumProcessors());

  return display ? runWithDisplay() : runHeadless();
}

namespace {

void denoiseThreadProc(void* app) { denoiseFrames(*static_cast<DenoiseApp*>(app)); }

}  // namespace

// The connection goes last because the window was created on it. Clearing the handles lets this
// run again, as it does from runHeadless and the destructor, without passing on a stale handle.
void DenoiseApp::closeDisplay() {
  QUtils::platform::destroyNativeWindow(window);
  window = nullptr;
  QUtils::platform::destroyWakeUp(wake);
  wake = nullptr;
  QUtils::platform::closeWindowConnection(connection);
  connection = nullptr;
}

// If the allocation fails, the target gets size 0 x 0 but the window is still requested, and
// paintPreview then fills it with colour 0.
void DenoiseApp::showPreview(int width, int height) {
  previewWidth = width;
  previewHeight = height;
  const size_t count = size_t(width) * size_t(height);
  previewBuffer = new (std::nothrow) std::atomic<uint32_t>[count];
  if (previewBuffer != nullptr)
    for (size_t i = 0; i < count; ++i) previewBuffer[i].store(0, std::memory_order_relaxed);
  previewTarget.buffer = previewBuffer;
  previewTarget.width = previewBuffer != nullptr ? width : 0;
  previewTarget.height = previewBuffer != nullptr ? height : 0;
  previewTarget.window = this;
  previewTarget.wakeUp = requestRepaint;
  // Publishes the buffer and the size to the main thread.
  showRequested.store(1, std::memory_order_release);
  QUtils::platform::signalWakeUp(wake);
}

// The flag is set before the signal, so the loop finds it when it wakes.
void DenoiseApp::postQuit() {
  quitRequested.store(1, std::memory_order_release);
  QUtils::platform::signalWakeUp(wake);
}

// Only the change from 0 to 1 signals. Ten requests before the loop takes the flag cause one
// wake-up and one repaint.
void DenoiseApp::requestRepaint(void* app) {
  auto* self = static_cast<DenoiseApp*>(app);
  if (self->repaintRequested.exchange(1, std::memory_order_acq_rel) == 0) QUtils::platform::signalWakeUp(self->wake);
}

void DenoiseApp::sizeWindowToScreen() {
  int left = 0, top = 0, width = previewWidth, height = previewHeight;
  if (!QUtils::platform::nativeWorkArea(connection, left, top, width, height)) {
    // With the work area unknown, the frame is added here and subtracted again below, so a 1280 x
    // 720 preview is offered exactly 1280 x 720.
    width = previewWidth + kPreviewFrameWidth;
    height = previewHeight + kPreviewFrameHeight;
  }
  fitPreviewSize(previewWidth, previewHeight, width - kPreviewFrameWidth, height - kPreviewFrameHeight, windowWidth,
                 windowHeight);
  QUtils::platform::setNativeWindowFixedSize(window, windowWidth, windowHeight);
}

// The caller keeps both vectors between paints, so their memory is reused. Until the preview is
// shown, or when it has no buffer, the window is just cleared.
void DenoiseApp::paintPreview(bool shown, std::vector<uint32_t>& pixels, std::vector<uint32_t>& scaled) {
  if (shown && previewBuffer != nullptr) {
    const size_t count = size_t(previewWidth) * size_t(previewHeight);
    pixels.resize(count);
    // The worker may be writing: a paint can show a partly drawn image.
    for (size_t i = 0; i < count; ++i) pixels[i] = previewBuffer[i].load(std::memory_order_relaxed);
    if (windowWidth < previewWidth || windowHeight < previewHeight) {
      scaled.resize(size_t(windowWidth) * size_t(windowHeight));
      scalePreviewDown(pixels.data(), previewWidth, previewHeight, scaled.data(), windowWidth, windowHeight);
      QUtils::platform::putNativeImage(window, scaled.data(), windowWidth, windowHeight);
    } else {
      QUtils::platform::putNativeImage(window, pixels.data(), previewWidth, previewHeight);
    }
    return;
  }
  int width = 0, height = 0;
  QUtils::platform::nativeWindowSize(window, width, height);
  QUtils::platform::fillNativeRect(window, 0, 0, width, height, 0);
  QUtils::platform::flushNativeWindow(window);
}

// Cancellation wins: a cancelled run with failed frames returns 5, not 4.
int DenoiseApp::exitCode() const {
  if (cancelled) return 5;
  return failedFrames > 0 || missingFrames > 0 ? 4 : 0;
}

// Returns false only when frames were selected and none has a file. With frames 3, 3, 7 and files
// 3 and 5, the second 3 is skipped, 7 is warned about and counted, and the result is true, so the
// run goes on and exitCode later reports the gap.
bool DenoiseApp::checkSelectedFrames(const char* pattern) {
  missingFrames = 0;
  if (frames.count == 0) return true;
  std::vector<int> present(size_t(files.size()));
  for (int i = 0; i < files.size(); ++i) present[size_t(i)] = frameNumberFromName(files.get(i));
  // binary_search below requires sorted numbers.
  std::sort(present.begin(), present.end());
  bool any = false;
  for (int i = 0; i < frames.count; ++i) {
    if (i > 0 && frames[i] == frames[i - 1]) continue;
    if (std::binary_search(present.begin(), present.end(), frames[i])) {
      any = true;
      continue;
    }
    ++missingFrames;
    // Cut, not dropped, when the pattern is long.
    progressSink.log(0, QUtils::ProgressCallback::LEVEL_WARNING, "Frame %d of -frames: no file matches \"%s\"",
                     frames[i], pattern);
  }
  return any;
}

// Also the fallback when the window, wake-up or worker thread cannot be made. closeDisplay then
// releases whichever of them exist.
int DenoiseApp::runHeadless() {
  closeDisplay();
  display = 0;
  denoiseFrames(*this);
  std::fflush(stdout);
  return exitCode();
}

int DenoiseApp::runWithDisplay() {
  using QUtils::platform::WindowEvent;
  window = QUtils::platform::createNativeWindow(connection, "Grainwash", previewWidth, previewHeight);
  if (window != nullptr) wake = QUtils::platform::createWakeUp();
  if (window == nullptr || wake == nullptr) return runHeadless();
  sizeWindowToScreen();
  QUtils::platform::setNativeWindowArrowCursor(window);
  if (openclMode == 0) std::printf("Forcing CPU implementation.\n");
  std::fflush(stdout);

  QUtils::platform::ThreadHandle worker;
  if (QUtils::platform::startThread(denoiseThreadProc, this, 0, &worker) != 0) return runHeadless();

  bool shown = false, quit = false;
  std::vector<uint32_t> pixels, scaled;
  while (!quit) {
    const WindowEvent event = QUtils::platform::waitNativeWindowEvent(window, wake, -1);
    bool paint = event == WindowEvent::expose;
    // Closing asks to quit; the window stays until shutdown. Destroyed: nothing more to paint.
    if (event == WindowEvent::close || event == WindowEvent::destroyed) quit = true;
    // The acquire pairs with the release in showPreview, so the buffer and preview size are
    // visible before sizeWindowToScreen reads them.
    if (showRequested.exchange(0, std::memory_order_acquire) != 0) {
      sizeWindowToScreen();
      QUtils::platform::showNativeWindow(window, true);
      shown = true;
    }
    // The flag is taken before painting. A request that arrives during the paint raises it again
    // and signals, so the newest image still gets drawn.
    if (repaintRequested.exchange(0, std::memory_order_acq_rel) != 0) paint = true;
    if (quitRequested.load(std::memory_order_acquire) != 0) quit = true;
    // Skipped once quitting, since the window may already be destroyed.
    if (paint && !quit) paintPreview(shown, pixels, scaled);
    // Without autoClose a finished run leaves its window open until a close event or postQuit ends
    // the loop.
    if (autoClose && done.load() != 0) {
      QUtils::platform::destroyNativeWindow(window);
      window = nullptr;
      done = 0;
      quit = true;
    }
  }

  // Stops the worker at its next check and waits for it: nothing it can reach is freed before.
  done = 0;
  stop = 1;
  progressSink.setAbort(1);
  QUtils::platform::joinThread(worker);
  previewTarget = PreviewTarget();
  delete[] previewBuffer;
  previewBuffer = nullptr;
  emptySlots();
  closeDisplay();
  std::fflush(stdout);
  return exitCode();
}
