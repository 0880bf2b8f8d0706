/*
 * Turns a test scene into the arguments of one pass and runs it. PassFrames copies the feature
 * images into the frames but only points at the scene's colours and guides, so the scene must
 * outlive it. addEmulatedDevices has to run before runPass, which sizes the result, denoises and
 * fetches the image.
 */
#include "regionpass_support.h"

#include <cstdlib>

#include "denoise/denoiserimpl.h"

namespace kerneltest {

namespace {

// Adds nothing when the list is too short or holds null at k, so the frame simply lacks that
// element. The id and name are set on a copy, which leaves the scene's image unchanged.
void addCopy(DenoiseFrame &frame, const ImageList &list, int k, int id, const char *name) {
  if (size_t(k) >= list.size() || !list[size_t(k)]) return;
  auto *copy = new DenoiseImage();
  copy->copyFrom(*list[size_t(k)]);
  copy->id = id;
  copy->name = name;
  frame.images.setCount(frame.images.count + 1);
  frame.images[frame.images.count - 1] = copy;
}

} // namespace

PassFrames::PassFrames(const PassInputs &in) {
  hasGuides = !in.guides.empty();
  for (int k = 0; k < in.frameCount(); k++) {
    DenoiseFrame &frame = frames[k];
    frame.width = in.width, frame.height = in.height;
    frame.offset = in.offsets[size_t(k)];
    // Positions and normals share the id -1 and differ by name alone.
    addCopy(frame, in.positions, k, -1, "worldPositions");
    addCopy(frame, in.normals, k, -1, "worldNormals");
    addCopy(frame, in.noise, k, DenoiseElement::NoiseLevel, "noiseLevel");
    addCopy(frame, in.defocus, k, DenoiseElement::DefocusAmount, "defocusAmount");
    addCopy(frame, in.diffuse, k, DenoiseElement::DiffuseFilter, "diffuseFilter");
    addCopy(frame, in.reflection, k, DenoiseElement::ReflectionFilter, "reflectionFilter");
    addCopy(frame, in.refraction, k, DenoiseElement::RefractionFilter, "refractionFilter");
    passImages[k] = size_t(k) < in.colours.size() ? in.colours[size_t(k)].get() : nullptr;
    guides[k] = size_t(k) < in.guides.size() ? in.guides[size_t(k)].get() : nullptr;
  }
}

void addEmulatedDevices(OCLDenoiseImpl &impl, int count) {
  // Set before createContext is called; the variable stays set for the rest of the process.
  setenv("QUILON_DENOISE_USE_CPU", "-1", 1);
  // Releases what the implementation held before the device array is replaced.
  impl.release();
  impl.devices = new OCLDevice[count];
  impl.deviceCount = count;
  for (int i = 0; i < count; i++) impl.devices[i].createContext(nullptr, 0.45f, nullptr);
}

std::unique_ptr<DenoiseImage> runPass(OCLDenoiseImpl &impl, QUtils::ThreadManager *manager, const PassInputs &in,
                                      int &code, QUtils::ProgressCallback *sink, PreviewTarget *preview,
                                      int useNoise) {
  PassFrames pass(in);
  DenoiseCallContext context;
  context.params = in.params;
  context.params.progress = sink;
  context.params.threadManager = manager;
  context.frameCount = in.frameCount();
  context.frames = pass.frames;
  impl.prepareResult(*in.colours[0]);
  int64_t elapsed = -1;
  // A negative value means the caller left the choice to the scene.
  if (useNoise < 0) useNoise = in.noise.empty() ? 0 : 1;
  code = impl.denoise(manager, in.frameCount(), pass.frames, pass.passImages, context, useNoise,
                      &elapsed, pass.hasGuides ? pass.guides : nullptr, in.remap, preview);
  auto out = std::make_unique<DenoiseImage>();
  // Fetched whatever the code is, so a test can also examine the image of an aborted or failed
  // pass.
  impl.fetchResult(*out, 0);
  return out;
}

} // namespace kerneltest
