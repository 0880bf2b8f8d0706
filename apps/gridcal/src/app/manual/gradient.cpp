#include "app/manual/gradient.h"

namespace {

const float kSobelX[9] = {1, 0, -1, 2, 0, -2, 1, 0, -1};
const float kSobelY[9] = {1, 2, 1, 0, 0, 0, -1, -2, -1};

}  // namespace

std::unique_ptr<float[]> makeSmoothingKernel() {
  std::unique_ptr<float[]> taps(new float[5]);
  taps[0] = 0.0025704659f;
  taps[1] = 0.16579524f;
  taps[2] = 0.66490376f;
  taps[3] = 0.16579524f;
  taps[4] = 0.0025704659f;
  return taps;
}

void manualWorkingSize(int width, int height, int& workWidth, int& workHeight) {
  workWidth = width;
  workHeight = height;
  if (width <= kManualMaxWidth && height <= kManualMaxHeight) return;
  const double s = double(width) / double(height) <= 1.0 ? double(kManualMaxHeight) / height : double(kManualMaxWidth) / width;
  workWidth = int(width * s);
  workHeight = int(height * s);
}

bool prepareGradient(const Color8Bit& photo, Color8Bit& gradient, const float* smoothing) {
  if (!photo.toGrey(gradient)) return false;
  Color8Bit a, b;
  if (!gradient.convolve(a, kSobelX, 3, 3) || !gradient.convolve(b, kSobelY, 3, 3)) return false;
  if (!gradient.copyFrom(a) || !gradient.magnitude(b)) return false;
  // A serves as the copy that each smoothing pass reads.
  if (!a.copyFrom(gradient) || !a.convolve(gradient, smoothing, 5, 1)) return false;
  if (!a.copyFrom(gradient) || !a.convolve(gradient, smoothing, 1, 5)) return false;
  return true;
}
