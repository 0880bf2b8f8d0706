// What the engine needs of an OpenCL implementation: set-up, one pass, and the per-call steps
// around the passes. A factory binds the runtime library and makes the implementation.
#pragma once

#include <cstdint>

#include "denoise/denoiseimage.h"
#include "denoise/denoiseparams.h"
#include "qutils/errorchain.h"

namespace QUtils {
class ThreadManager;
class ProgressCallback;
}  // namespace QUtils

// The call context of one denoise call.
struct DenoiseCallContext {
  DenoiseParams params;
  int frameCount = 0;
  DenoiseFrame* frames = nullptr;
  bool ownThreadManager = false;
};

class OCLDenoiseBackend {
 public:
  virtual ~OCLDenoiseBackend() = default;
  // Device choice and kernel build; may throw.
  virtual QUtils::ErrorChain init(int openclMode, const char* deviceQuery, float transformConstant,
                                  QUtils::ProgressCallback* progress) = 0;
  // Called before the passes of a call with frame 0's remainder image.
  virtual void prepare(DenoiseImage* remainder) = 0;
  // One pass into the devices' output; 0 on success. elapsedMs gets the time spent.
  virtual int denoise(QUtils::ThreadManager* manager, int frameCount, DenoiseFrame* frames, DenoiseImage** passImages,
                      DenoiseImage* output, DenoiseCallContext& context, int useNoise, int64_t* elapsedMs,
                      DenoiseImage** guides, int remap, PreviewTarget* preview) = 0;
  // Brings the devices' output back into output.
  virtual void readBack(DenoiseImage* output) = 0;
  virtual void addBackground(DenoiseImage* background) = 0;
  // Ends the work of a call.
  virtual void finish() = 0;
};

class OCLBackendFactory {
 public:
  virtual ~OCLBackendFactory() = default;
  // Binds the OpenCL runtime; false when it cannot be bound.
  virtual bool bindLibrary() = 0;
  virtual OCLDenoiseBackend* make() = 0;
};
