// grainwash as an object: the settings of one run, the engine, the sorted input files and the
// image slots of the frame being denoised and its neighbours. run() is the whole program.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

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
  // Start-up from the process arguments, then the frame loop; the exit code: 0 after the loop
  // (whatever stopped it), 1 for -help or a command line that cannot be parsed, 2 without
  // -inputFile, 3 for a bad -frames value or when nothing matches the input.
  int run(int argc, char** argv);

  int previewWidth = 1280, previewHeight = 720;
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

 private:
  void emptySlots();
};

// Denoises every selected input file with its neighbours and writes the results. 0 when the
// loop ran through (also with frames that failed to denoise or to write), 1 when it stopped on
// an input it could not read or on a missing noise level; 0 at once without an engine.
int denoiseFrames(DenoiseApp& app);
