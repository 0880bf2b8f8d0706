// lensfun's radial distortion models and their conversion to and from the program's model.
// lensfun maps an undistorted (corrected) radius to the distorted (photo) one, in units of half the
// shorter side of a frame of the calibration's aspect ratio A (>= 1) taken at the calibration's crop
// factor; the program maps photo points to corrected ones in units of half the frame's diagonal.
// One program unit is therefore hypot(A, 1) lensfun units, whatever the crop factor.
#pragma once

#include <string>

#include "lensengine/distortionparams.h"

enum class LensfunModel { Poly3, Poly5, Ptlens };

struct LensfunDistortion {
  LensfunModel model = LensfunModel::Poly5;
  double terms[3] = {0.0, 0.0, 0.0};  // k1 (poly3); k1, k2 (poly5); a, b, c (ptlens)
};

// The frame on which residuals are told in pixels: this many pixels on its longer side.
constexpr int kLensfunReportWidth = 6000;
// A calibration whose residual RMS on that frame is above this many pixels is not followed.
constexpr double kLensfunFollowLimit = 0.5;

// How far one mapping stays from the other over the frame: root mean square and largest distance.
struct FitResidual {
  double rms = 0.0;
  double max = 0.0;
};

// r_d / r_u of the model at the undistorted radius ru.
double lensfunRadiusScale(const LensfunDistortion& distortion, double ru);

// The whole text, blanks around it aside, is one positive finite number (C locale).
bool parsePositiveNumber(const std::string& text, double& value);

// The aspect ratios taken, as a number or N / D.
constexpr double kLensfunAspectLow = 0.1, kLensfunAspectHigh = 10.0;
// "N:D" or a number, both sides positive and finite, from kLensfunAspectLow to kLensfunAspectHigh;
// the ratio of the longer side to the shorter one (so 2:3 gives 1.5). False for anything else.
bool parseLensfunAspect(const char* text, double& aspect);

// lensfun's correction fitted by least squares to the program's correction of params over a frame
// of the aspect ratio, up to a uniform magnification: lensfun's models cannot scale the image (poly5
// keeps the centre's scale, ptlens the radius 1), so the program's corrected point of a photo point
// is taken as `magnification` times lensfun's, with the magnification fitted too. model is Poly5 or
// Ptlens; the residual is in lensfun units of the photo (half the frame's shorter side).
struct LensfunExportFit {
  LensfunDistortion distortion;
  double magnification = 1.0;
  FitResidual residual;
  bool ok = false;  // false: no finite fit; the terms are 0 and the residual is infinite
};
LensfunExportFit fitLensfunDistortion(const DistortionParams& params, double aspect, LensfunModel model);

// The program's radial model (k0, k1, k2; squeeze 1, lambdas 0) fitted by least squares to
// lensfun's mapping over a frame of the calibration's aspect ratio: the program's correction of each
// photo point against the corrected point lensfun maps to it. The residual is in program units (half
// the frame's diagonal). False, with params at their defaults, when there is no finite fit.
bool fitDistortionParams(const LensfunDistortion& distortion, double aspect, DistortionParams& params,
                         FitResidual* residual = nullptr);
