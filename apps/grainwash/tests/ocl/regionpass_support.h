// One OpenCL pass driven through OCLDenoiseImpl for the region loop tests: the frames are built
// from a kerneltest scene, each element under the id or name the pass looks it up by.
#pragma once

#include <memory>

#include "denoise/denoisefilter.h"
#include "denoise/oclbackend.h"
#include "kernelrun_support.h"
#include "ocl/ocldenoiseimpl.h"

namespace kerneltest {

struct PassFrames {
  explicit PassFrames(const PassInputs &in);

  DenoiseFrame frames[kMaxDenoiseFrames];
  DenoiseImage *passImages[kMaxDenoiseFrames] = {};
  DenoiseImage *guides[kMaxDenoiseFrames] = {};
  bool hasGuides = false;
};

// Makes count emulated devices in the implementation (QUILON_DENOISE_USE_CPU=-1).
void addEmulatedDevices(OCLDenoiseImpl &impl, int count);

// prepareResult, denoise and fetchResult over the scene; the pass's code goes into code. The
// use-noise flag is set when the scene has noise images, unless useNoise (0 or 1) says otherwise.
std::unique_ptr<DenoiseImage> runPass(OCLDenoiseImpl &impl, QUtils::ThreadManager *manager, const PassInputs &in,
                                      int &code, QUtils::ProgressCallback *sink = nullptr,
                                      PreviewTarget *preview = nullptr, int useNoise = -1);

} // namespace kerneltest
