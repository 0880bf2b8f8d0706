// The six-parameter lens distortion model: maps photo points to corrected points and back, and
// picks or blends its parameters from a lens profile for a focal length.
#pragma once

#include "lensengine/calibrationentry.h"
#include "lensengine/distortionparams.h"
#include "qutils/dvector2.h"
#include "qutils/errorchain.h"
#include "qutils/table.h"

struct GridPoint;

namespace QUtils {

class MeasuredCameraDistortion {
 public:
  DistortionParams params;
  // Outermost grid lines of the last point set; none until a fit or the reader sets them.
  int minGridX = 9999, maxGridX = -9999, minGridY = 9999, maxGridY = -9999;
  bool skipOuterGridLines = true;
  float radius = 0.0f;     // half the image diagonal
  float invRadius = 0.0f;  // 1 / radius in single precision
  DVector2 center{0.0, 0.0};
  DVector2 centerOffset{0.0, 0.0};
  bool verbose = false;
  DistortionProfile profile;

  MeasuredCameraDistortion() = default;

  // Centre at half the size; radius rounded to float, invRadius computed in float.
  void setImageSize(int width, int height);

  DVector2 photoToCorrected(const DVector2& point) const { return photoToCorrected(point, params); }
  DVector2 correctedToPhoto(const DVector2& point) const { return correctedToPhoto(point, params); }
  DVector2 photoToCorrected(const DVector2& point, const DistortionParams& p) const;
  // 16 Newton steps from the centre, no convergence test.
  DVector2 correctedToPhoto(const DVector2& point, const DistortionParams& p) const;
  // correctedToPhoto of the points (xs[i], y), i < n, with `params`: the same values, worked out
  // several points side by side. xs may be px.
  void correctedToPhoto(double y, const double* xs, int n, double* px, double* py) const;
  // The same, and with pxMirror and pyMirror also those of the points (xs[i], 2 * center.y - y)
  // of the row mirrored about the centre, at little more cost. xs may be any of the outputs.
  void correctedToPhoto(double y, const double* xs, int n, double* px, double* py, double* pxMirror,
                        double* pyMirror) const;

  // The forward formula on a point already centred and scaled.
  static DVector2 mapNormalized(const DVector2& point, const DistortionParams& p);

  // Index 0..5 in the order of DistortionParams; any other index is ignored.
  void setParam(int index, double value);
  void getParams(DistortionParams& out) const { out = params; }
  void getParams(CalibrationEntry& out) const { out.params = params; }
  void setParams(const DistortionParams& in) { params = in; }
  void setProfile(const DistortionProfile& source) { profile = source; }
  // An exact focal-length match wins (analysed or not); otherwise blends the nearest analysed
  // entries below and above, or copies the only one found; with none the parameters stay.
  void setFocalLength(float focal);
  void setVerbose(bool on) { verbose = on; }

  // While verbose: the text to the debug channel and to standard output.
  void traceFit(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  // A .qllens file (first line beginning "version") is loaded into the profile, the parameters
  // left alone; a "LensProfile" file of measured points is read and fitted.
  ErrorChain init(const char* path);
  // Reads a "LensProfile" file into `points` (emptied first): normalised to the screen, centre
  // offset and rotation applied. Sets the grid bounds (from "Arry") and centerOffset.
  ErrorChain readLensProfile(const char* path, Table<GridPoint>& points);
};

// Reads a .qllens file into the model's profile; the parameters are left alone.
ErrorChain loadDistortionProfile(MeasuredCameraDistortion& model, const char* path);

}  // namespace QUtils
