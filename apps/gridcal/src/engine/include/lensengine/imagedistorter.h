// Resampling of a float image through the lens model of a profile at one focal length: correcting
// a photo, distorting an undistorted image, or writing a distortion map of where photo pixels land.
#pragma once

#include <cstddef>
#include <functional>

#include "lensengine/calibrationentry.h"
#include "lensengine/distortionmodel.h"
#include "qutils/errorchain.h"
#include "qutils/image/fpimage.h"

class Color8Bit;
namespace QUtils {
class ThreadManager;
}

// Progress and abort interface of the distorter; implemented by its callers.
class ImageProgressCallback {
 public:
  virtual ~ImageProgressCallback() = default;
  // Fraction done, 0 to 1.
  virtual void progress(float fraction) = 0;
  virtual bool isCancelled() { return false; }
};

struct DistortSettings {
  float focalLength = 0.0f;  // millimetres, picks the model's parameters from the profile
  // 1 corrects (output looked up with correctedToPhoto), 0 distorts (with photoToCorrected). The
  // generic passes take any nonzero value as 1; only exactly 1 selects the fast ones.
  int direction = 1;
  DistortionProfile profile;
  int resampling = 1;  // 0 nearest, 1 bilinear, 2 area average; anything else leaves zeros
  ImageProgressCallback* progress = nullptr;  // not owned
  int slowAlgorithm = 0;                      // nonzero turns the fast passes off
  int distortionMap = 0;                      // nonzero writes the distortion map
  int mapScale = 1;                           // output size divisor; 4 also selects the map

  DistortSettings() = default;
  DistortSettings(const DistortionProfile& profile, int direction, int resampling, float focalLength,
                  ImageProgressCallback* progress);
};

// Asked before the distorter obtains its destination or a work buffer, with the size of the
// request; answering false makes the request fail as exhausted memory would. Null (the default)
// lets every request go on. Meant for tests; set it while no distorter runs.
using DistorterAllocationHook = bool (*)(std::size_t bytes);
void setDistorterAllocationHook(DistorterAllocationHook hook);

class ImageDistorter {
 public:
  // Keeps both images; the source is only read, the destination is resized and overwritten. With
  // a manager and a thread count above 1 the passes share their rows out among that many of the
  // manager's workers, which then make the progress calls (one at a time, counting the rows done
  // over all of them); every output pixel is the same to the bit.
  ImageDistorter(const FPImage& source, const DistortSettings& settings, FPImage& destination,
                 QUtils::ThreadManager* threads = nullptr, int threadCount = 1);
  // The same over an 8-bit photo, read as the float image loaded from the same file holds it
  // (each byte / 255, alpha 1): the output is that image's to the bit. The passes that sample
  // anywhere in the source (all but the fast ones and the map) work on a float copy of it.
  ImageDistorter(const Color8Bit& source, const DistortSettings& settings, FPImage& destination,
                 QUtils::ThreadManager* threads = nullptr, int threadCount = 1);
  // Whether a run with these settings reads an 8-bit source without a float copy of it.
  static bool readsBytesDirectly(const DistortSettings& settings);

  // Runs the whole job: checks, destination, model, then one pass. Null on success.
  QUtils::ErrorChain doIt();

  // Rows between progress reports (set by doIt).
  int getProgressStep() const { return progressStep; }

  // The passes; doIt prepares the destination and the model first. Each records its failures in
  // the distorter's error.
  void nearestPass();
  void bilinearPass();
  void areaAveragePass();
  void undistortNearestFast();
  void undistortBilinearFast();
  void generateDistortionMap();

 private:
  // The source positions of the output points (x0 + i, y), i < n, in the settings' direction.
  void lookupPositions(int y, int x0, int n, double* px, double* py) const;
  // correctedToPhoto of the same points.
  void inversePositions(int y, int x0, int n, double* px, double* py) const;
  // correctedToPhoto of the points (xs[k], y), k < n.
  void holeLookup(int y, const int* xs, int n, double* px, double* py) const;
  // photoToCorrected of the same points.
  void forwardPositions(int y, int x0, int n, double* px, double* py) const;
  // After output row `done` (1-based): the report and the cancel question; true to stop.
  bool reportRow(int done, int total);
  // Write the sample at position p into out; (0, 0, 0, 0) outside.
  void bilinearSample(double px, double py, float* out) const;
  void nearestSample(double px, double py, float* out) const;
  // Every output pixel from the nearest or bilinear sample at its looked-up position, row by row
  // with progress.
  void samplingPass(bool bilinear);
  // Row y of the source as floats: the float image's own row, or the bytes converted into row
  // (width x 4 floats).
  const float* sourceRow(int y, float* row) const;
  // Pixel (x, y) of the source, inside it, likewise (pixel: 4 floats).
  const float* sourcePixel(int x, int y, float* pixel) const;
  // Bands for work over `items` rows: 1 without threads.
  int bandCount(int items) const;
  // body(index, worker) for every index below count, on `bands` workers (1: this thread).
  void forEachIndex(int count, int bands, const std::function<void(int index, int worker)>& body) const;

  DistortSettings settings;
  const FPImage* source;  // null for an 8-bit source, until a pass needs its float copy
  FPImage& destination;
  QUtils::MeasuredCameraDistortion model;
  int width = 0, height = 0;
  int progressStep = 10;
  QUtils::ErrorChain error;
  QUtils::ThreadManager* threads = nullptr;  // not owned
  int threadCount = 1;
  const Color8Bit* bytes = nullptr;  // the 8-bit source
  FPImage floatCopy;                 // of the 8-bit source, for the passes that sample anywhere
};

// Runs one distorter into the destination (normally an empty image) and returns its chain; the
// rows shared out as the distorter's constructor says.
QUtils::ErrorChain distortImage(const FPImage& source, const DistortSettings& settings, FPImage& destination,
                                QUtils::ThreadManager* threads = nullptr, int threadCount = 1);
QUtils::ErrorChain distortImage(const Color8Bit& source, const DistortSettings& settings, FPImage& destination,
                                QUtils::ThreadManager* threads = nullptr, int threadCount = 1);
