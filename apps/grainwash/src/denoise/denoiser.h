// The denoising engine behind one interface: made once at start-up, called once per output frame.
#pragma once

#include <cstdint>

#include "denoise/denoiseparams.h"
#include "qutils/errorchain.h"

namespace QUtils {
class QLRegionData;
class ProgressCallback;
}  // namespace QUtils

struct PreviewTarget;
class OCLBackendFactory;

namespace QUtils {

class Denoiser {
 public:
  virtual ~Denoiser() = default;
  // Denoises image 0 of count (1 to 21) images with its neighbours; the result replaces its
  // colour (or goes to its denoiser element). Failures are logged; the error is empty when the
  // frame was denoised, else one "Image not denoised" record.
  virtual void denoise(ErrorChain& error, const DenoiseParams& params, int count, QLRegionData** images,
                       const int* frameIndices) = 0;
  virtual void denoiseSingle(ErrorChain& error, const DenoiseParams& params, QLRegionData* image) = 0;
  // 0 CPU only, 1 OpenCL ready, 2 OpenCL failed.
  virtual int getState() = 0;
  // Milliseconds spent denoising in the last denoise call.
  virtual int64_t getTotalTime() = 0;
};

// openclMode: 0 CPU, 1 best device, 2 all suitable devices. Until an OpenCL implementation is
// installed, modes 1 and 2 work as without an OpenCL library.
Denoiser* createDenoiser(int openclMode, const char* deviceQuery, PreviewTarget* preview, ProgressCallback* progress);
// The same with the OpenCL implementation made by factory (null: none).
Denoiser* createDenoiser(int openclMode, const char* deviceQuery, PreviewTarget* preview, ProgressCallback* progress,
                         OCLBackendFactory* factory);

}  // namespace QUtils
