// The six parameters of the lens distortion model, always in this order.
#pragma once

struct DistortionParams {
  double k0 = 1.0;        // uniform scale
  double k1 = 0.0;        // coefficient of r squared
  double k2 = 0.0;        // coefficient of r to the fourth
  double squeeze = 1.0;   // factor on the distortion terms of the vertical axis only
  double lambda_x = 0.0;  // extra weight of the vertical coordinate in the horizontal r-squared term
  double lambda_y = 0.0;  // extra weight of the vertical coordinate in the vertical r-squared term

  // k0 = 1, k1 = 0, k2 = 0, squeeze = 1, lambda_x = 0, lambda_y = 0.
  void setDefaults();
};
