// The engine's one implementation: chooses per pass between the OpenCL implementation and the
// CPU filter, falls back to the CPU after an OpenCL failure, times the work and feeds the preview.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "denoise/denoisefilter.h"
#include "denoise/denoiser.h"
#include "denoise/oclbackend.h"
#include "qutils/charstring.h"

namespace QUtils {
class QLRegionData;
}

// Render element ids the engine looks up.
namespace DenoiseElement {
inline constexpr int Remainder = 1;
inline constexpr int RemainderShare = 2;
inline constexpr int Atmosphere = 100;
inline constexpr int DiffuseFilter = 101;
inline constexpr int Reflection = 102;
inline constexpr int Refraction = 103;
inline constexpr int Specular = 106;
inline constexpr int Lighting = 107;
inline constexpr int GlobalIllumination = 108;
inline constexpr int ReflectionFilter = 118;
inline constexpr int RefractionFilter = 120;
inline constexpr int Background = 124;
inline constexpr int Colour = 126;
inline constexpr int NoiseLevel = 142;
inline constexpr int Denoiser = 144;
inline constexpr int DefocusAmount = 146;
}  // namespace DenoiseElement

class DenoiserImpl : public QUtils::Denoiser {
 public:
  DenoiserImpl(int openclMode, const char* deviceQuery, PreviewTarget* preview, QUtils::ProgressCallback* progress,
               OCLBackendFactory* factory);
  ~DenoiserImpl() override = default;

  void denoise(QUtils::ErrorChain& error, const DenoiseParams& params, int count, QUtils::QLRegionData** images,
               const int* frameIndices) override;
  void denoiseSingle(QUtils::ErrorChain& error, const DenoiseParams& params, QUtils::QLRegionData* image) override;
  int getState() override { return state; }
  int64_t getTotalTime() override { return totalTime.load(); }
  void setState(int value) { state = value; }

  // One pass: OpenCL while ready, else (or after its failure) the CPU filter.
  void denoiseImage(QUtils::ThreadManager* manager, int frameCount, DenoiseFrame* frames, DenoiseImage** passImages,
                    DenoiseImage* output, DenoiseCallContext& context, int useNoise, DenoiseImage** guides, int remap);

  std::unique_ptr<OCLDenoiseBackend> opencl;
  int state = 0;
  QUtils::CharString deviceQuery;
  PreviewTarget* previewTarget = nullptr;
  std::atomic<int64_t> totalTime{0};
  int cpuOnly = 0;

 private:
  void denoiseElements(QUtils::ErrorChain& error, DenoiseCallContext& context);
  void denoisePass(QUtils::ThreadManager* manager, DenoiseCallContext& context, int element, DenoiseImage** guides,
                   DenoiseImage* output);
  bool openclReady() const { return state == 1 && opencl; }

  // Writes the colour as read into the output where frame 0's pixels were left out, or are not
  // finite in the colour itself.
  void keepLeftOutPixels(const DenoiseImage& colour, DenoiseImage& output, QUtils::ThreadManager* manager);

  // Set when a pass was skipped after an OpenCL failure under abortOnOpenCLError.
  bool passSkipped = false;
  // Frame 0's pixels that a pass of this call left out (width x height bytes).
  std::vector<uint8_t> leftOut;
};

// The image when it has pixels, else null.
inline DenoiseImage* withPixels(DenoiseImage* image) { return image && image->hasStorage() ? image : nullptr; }

// Fills the frame from the region: one image per channel, elements of an unusable type
// converted into images of their own or left out (logged to progress, may be null).
void buildFrame(DenoiseFrame& frame, QUtils::QLRegionData* region, float offset, QUtils::ProgressCallback* progress);
// Makes a neighbouring frame steered by the elements of frame 0: answers the name of a guide
// element (world positions and normals, noise level, defocus, the three filters) that frame 0
// has and the neighbour lacks, which leaves the neighbour out; otherwise drops from the neighbour
// the guide elements frame 0 lacks and answers null.
const char* matchGuidesOfFrameZero(const DenoiseFrame& first, DenoiseFrame& neighbour);
// Appends the remainder (id 1) and its share of the colour (id 2); nothing without a colour.
void addRemainderImages(DenoiseFrame& frame, int singlePass, QUtils::ThreadManager* manager = nullptr);
