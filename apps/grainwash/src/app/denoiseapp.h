// grainwash as an object: the settings of one run, the engine, the sorted input files and the
// image slots of the frame being denoised and its neighbours. run() is the whole program.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/platform/window.h"
#include "denoise/denoiseimage.h"
#include "denoise/denoiseparams.h"
#include "denoise/denoiser.h"
#include "qutils/charstring.h"
#include "qutils/framebuffer/defaultprogress.h"
#include "qutils/framebuffer/regiondata.h"
#include "qutils/stringlist.h"
#include "qutils/table.h"

// The frame being denoised and at most ten neighbours on each side.
constexpr int kImageSlots = 21;
constexpr int kOutputNameSize = 512;

class DenoiseApp {
 public:
  DenoiseApp();
  ~DenoiseApp();
  DenoiseApp(const DenoiseApp&) = delete;
  DenoiseApp& operator=(const DenoiseApp&) = delete;

  // Back to the state before a run: no engine, empty slots, the sink's counters reset.
  void init();
  // Start-up from the process arguments, then the frame loop; the exit code: 0 when every
  // selected frame was written (or skipped by -skipExisting), 1 for -help or a command line that
  // cannot be parsed, 2 without -inputFile, 3 for a bad -frames value or when nothing matches the
  // input (or no file has a frame of -frames), 4 when a frame failed or a frame of -frames has no
  // file, 5 when the preview window was closed before the end.
  int run(int argc, char** argv);

  int previewWidth = 1280, previewHeight = 720;
  // Made by the frame loop at the first image; the window reads it once the worker asked to show.
  std::atomic<uint32_t>* previewBuffer = nullptr;
  DenoiseParams params;
  int display = 1;
  PreviewTarget previewTarget;
  std::unique_ptr<QUtils::Denoiser> engine;
  int autoClose = 0;
  int openclMode = 0;
  QUtils::StringList files;
  int skipExisting = 0;
  int frameBlend = 0;  // neighbours used on each side (0 unless more than one file matched)
  int thresholdSet = 0;
  QUtils::Table<int> frames{100};  // ascending; empty: every file
  int slotCount = 0;
  QUtils::QLRegionData slots[kImageSlots];
  int slotFileIndex[kImageSlots] = {};
  QUtils::QLRegionData* slotImages[kImageSlots] = {};
  char outputName[kOutputNameSize] = {};
  std::atomic<int> done{0};
  QUtils::DefaultProgress progressSink;
  QUtils::CharString deviceQuery;
  int sequence = 0;
  int outputOffset = 0;
  // The frame loop reads the next file while the current output is written, when the next file
  // is the next frame to denoise; 0: one after the other (the same files and messages).
  int overlapReads = 1;

  // The display: the connection opened at start-up, the preview window and the wake-up of the
  // main loop. Only the main thread calls into them; the worker asks through the flags below.
  QUtils::platform::WindowConnection* connection = nullptr;
  QUtils::platform::NativeWindow* window = nullptr;
  QUtils::platform::WakeUp* wake = nullptr;
  std::atomic<int> showRequested{0};
  std::atomic<int> repaintRequested{0};
  std::atomic<int> quitRequested{0};
  // Set by the main thread when the window went away: the frame loop stops before the next file.
  std::atomic<int> stop{0};
  // Written by the frame loop: frames not written (unreadable, not denoised, write failed), and
  // whether the window stopped it before its last file.
  int failedFrames = 0;
  int cancelled = 0;
  // Frames of -frames that no input file has (set at start-up).
  int missingFrames = 0;
  // The preview window's client size (main thread): the frame's, or less to fit the screen.
  int windowWidth = 0, windowHeight = 0;

  // Worker side, at the first image: makes the preview buffer for width x height, points the
  // preview target at it and asks the main loop to size and show the window.
  void showPreview(int width, int height);
  // Worker side: the main loop ends at its next turn.
  void postQuit();
  // PreviewTarget's wake-up: asks for one repaint; any number of calls between two paints count once.
  static void requestRepaint(void* app);

 private:
  void emptySlots();
  // Names every frame of the sorted frame list that no file of the sorted list has, and counts
  // them in missingFrames; false when none of the frames has a file.
  bool checkSelectedFrames(const char* pattern);
  void closeDisplay();
  // 5 when cancelled, 4 when a frame failed, else 0.
  int exitCode() const;
  // The frame loop on this thread, without display.
  int runHeadless();
  // The frame loop on a worker thread while this thread runs the preview window.
  int runWithDisplay();
  // The frame, scaled down to the window when it is smaller.
  void paintPreview(bool shown, std::vector<uint32_t>& pixels, std::vector<uint32_t>& scaled);
  // Sizes the window for the preview: the frame's size, or less to fit the work area.
  void sizeWindowToScreen();
};

// Denoises every selected input file with its neighbours and writes the results. 0 when the
// loop ran through (also with frames that failed to denoise or to write, which failedFrames
// counts), 1 when it stopped on an input it could not read or on a missing noise level; 0 at
// once without an engine.
int denoiseFrames(DenoiseApp& app);
