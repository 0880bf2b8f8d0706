// One pass's inputs for the region kernel tests, run three ways: the CPU filter over the whole
// image, and "denoiseRegion" region by region on a device (the emulated one or an OpenCL device)
// through the launch interface, with the device's own uploads and read-backs.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "denoise/denoiseimage.h"
#include "denoise/denoiseparams.h"
#include "ocl/denoisekernel.h"
#include "ocl/regionrect.h"

class OCLDevice;
namespace QUtils {
class ThreadManager;
}

namespace kerneltest {

using Fill = std::function<float(int, int, int)>;
using ImageList = std::vector<std::unique_ptr<DenoiseImage>>;

struct PassInputs {
  int width, height;
  // Per frame slot; a list shorter than the frame count, or a null entry, lacks the element.
  ImageList colours, guides, positions, normals, noise, defocus, diffuse, reflection, refraction;
  std::vector<float> offsets;
  DenoiseParams params;
  int remap = 0;
  float transformConstant = 0.45f;

  PassInputs(int w, int h) : width(w), height(h) { params.threshold = 0.02f; }
  int frameCount() const { return int(colours.size()); }
  // A three-float image filled by f(x, y, component); a one-float image from component 0.
  std::unique_ptr<DenoiseImage> image(const Fill &f) const;
  std::unique_ptr<DenoiseImage> scalar(const Fill &f) const;
  // Frames of a noisy scene with every element: colour, guide, positions, normals, noise,
  // defocus and the three filters, the values of slot k shifted by k.
  void addScene(int frames, unsigned seed);
  // The list of one kind of element, by table index.
  ImageList &table(int kind);
  const ImageList &table(int kind) const;
};

// A repeatable value in [0, 1).
float hashNoise(int x, int y, int c, unsigned seed);

// The CPU filter over the whole image (the parameters' sub-rectangle with subRegion), added into
// an output that starts at outputStart, on that many threads (0 all).
std::unique_ptr<DenoiseImage> runFilter(const PassInputs &in, float outputStart = 0.0f, int threads = 0);

// How runRegions hands the inputs to the kernel.
struct KernelRun {
  int useLocalMemory = 0;
  // The emulation's batched rows; false runs every work item by the plain body.
  bool batchedRows = true;
  // The kernel's launch code, ORed over the regions; 0 when all succeeded.
  int code = 0;
};

// Regions of the image: the rows cut into strips of stripHeight, columns into stripWidth (0: the
// whole width), each with the border on every side where the image has room.
std::vector<RegionRect> cutRegions(int width, int height, int stripWidth, int stripHeight, int border);

// "denoiseRegion" over each region on the device, added into an output image that starts at
// outputStart. The flags are set for the elements the last frame has; a table entry whose flag
// is clear, or whose frame lacks the element, holds frame 0's colour buffer.
std::unique_ptr<DenoiseImage> runRegions(OCLDevice &device, QUtils::ThreadManager *manager, const PassInputs &in,
                                         const std::vector<RegionRect> &regions, KernelRun &run,
                                         float outputStart = 0.0f);

// The input flags runRegions sets.
int inputFlagsOf(const PassInputs &in);

bool sameBits(const DenoiseImage &a, const DenoiseImage &b);

} // namespace kerneltest
