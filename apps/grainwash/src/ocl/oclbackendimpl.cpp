/*
 * Adapts the engine's backend interface to OCLDenoiseImpl: calls are forwarded to the one object
 * each backend holds, with null images skipped. The factory comes first, since bindLibrary must
 * succeed before a backend can use a real device.
 */
#include "ocl/oclbackendimpl.h"

#include "ocl/ocldenoiseimpl.h"
#include "ocl/openclbinding.h"

namespace {

class OCLBackend : public OCLDenoiseBackend {
public:
  QUtils::ErrorChain init(int openclMode, const char *deviceQuery, float transformConstant,
                          QUtils::ProgressCallback *progress) override {
    // A null query becomes an empty one, as a string object is needed here.
    return impl.init(openclMode, QUtils::CharString(deviceQuery ? deviceQuery : ""), transformConstant, progress);
  }
  void prepare(DenoiseImage *remainder) override {
    if (remainder) impl.prepareResult(*remainder);
  }
  int denoise(QUtils::ThreadManager *manager, int frameCount, DenoiseFrame *frames, DenoiseImage **passImages,
              DenoiseImage *, DenoiseCallContext &context, int useNoise, int64_t *elapsedMs, DenoiseImage **guides,
              int remap, PreviewTarget *preview) override {
    return impl.denoise(manager, frameCount, frames, passImages, context, useNoise, elapsedMs, guides, remap, preview);
  }
  void readBack(DenoiseImage *output) override {
    if (output) impl.fetchResult(*output, 0);
  }
  void addBackground(DenoiseImage *background) override {
    if (background) impl.addToResult(*background);
  }
  void finish() override { impl.releaseBuffers(); }

private:
  OCLDenoiseImpl impl;
};

class OCLFactory : public OCLBackendFactory {
public:
  bool bindLibrary() override {
    // Emulation needs no OpenCL runtime, so the library is not even loaded; otherwise it must load
    // before its entry points can be checked.
    if (OCLDenoiseImpl::cpuEmulationRequested() != 0) return true;
    return loadOpenCLLibrary() == 0 && openCLDenoiserEntryPointsBound();
  }
  OCLDenoiseBackend *make() override { return new OCLBackend; }
};

} // namespace

OCLBackendFactory *openCLBackendFactory() {
  // Constructed on the first call and shared by later ones.
  static OCLFactory factory;
  return &factory;
}
