#include "app/denoiseapp.h"

#include <OpenEXR/ImfThreading.h>

#include <cstdio>

#include "app/fpmode.h"
#include "app/options.h"
#include "app/paramlist.h"
#include "qutils/processors.h"

DenoiseApp::DenoiseApp() : progressSink(QUtils::kProgressConsole | QUtils::kProgressDebugger) {
  for (int i = 0; i < kImageSlots; ++i) slotImages[i] = &slots[i];
}

DenoiseApp::~DenoiseApp() { emptySlots(); }

void DenoiseApp::emptySlots() {
  for (QUtils::QLRegionData& slot : slots) {
    slot.setNumChannels(0);
    slot.freeChannels();
  }
}

void DenoiseApp::init() {
  previewWidth = 1280;
  previewHeight = 720;
  previewTarget = PreviewTarget();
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

  // There is no preview window in this build: the display is always off.
  std::printf("Could not register window class, not using display.\n");
  display = 0;

  progressSink.setVerbosity(options.verbosity);
  applyPreset(params, options);
  std::fputs(settingsLine(params).c_str(), stdout);

  engine.reset(QUtils::createDenoiser(openclMode, deviceQuery.ptr(), &previewTarget, &progressSink));

  files.freeMem();
  if (!files.findFiles(options.inputFile)) {
    std::printf("No files found matching \"%s\"\n", options.inputFile);
    return 3;
  }

  frames.setCount(options.frames.frames.count);
  for (int i = 0; i < frames.count; ++i) frames[i] = options.frames.frames[i];
  QUtils::sortInts(frames.data, frames.count);
  files.sort();
  frameBlend = 0;
  sequence = 0;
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

  denoiseFrames(*this);
  std::fflush(stdout);
  return 0;
}
