// ctest-labels: lensengine
#include <gtest/gtest.h>

#include "lensengine/calibrationentry.h"

// Checks that a fresh CalibrationEntry holds identity parameters, zero focal length, zero flags
// and an all-zero file name, that setDefaults replaces six values which all differ from their
// defaults, and that a profile asked for one entry allocates a whole step of 100.
TEST(CalibrationEntry, DefaultsAndProfileGrowth) {
  CalibrationEntry entry;
  EXPECT_EQ(entry.params.k0, 1.0);
  EXPECT_EQ(entry.params.k1, 0.0);
  EXPECT_EQ(entry.params.k2, 0.0);
  EXPECT_EQ(entry.params.squeeze, 1.0);
  EXPECT_EQ(entry.params.lambda_x, 0.0);
  EXPECT_EQ(entry.params.lambda_y, 0.0);
  EXPECT_EQ(entry.focalLength, 0.0f);
  EXPECT_EQ(entry.flags, 0);
  for (char c : entry.photoFile) ASSERT_EQ(c, 0);

  DistortionParams params{2, 3, 4, 5, 6, 7};
  params.setDefaults();
  EXPECT_EQ(params.k0, 1.0);
  EXPECT_EQ(params.k1, 0.0);
  EXPECT_EQ(params.k2, 0.0);
  EXPECT_EQ(params.squeeze, 1.0);
  EXPECT_EQ(params.lambda_x, 0.0);
  EXPECT_EQ(params.lambda_y, 0.0);

  DistortionProfile profile;
  EXPECT_EQ(profile.step, 100);
  profile.setCount(1);
  EXPECT_EQ(profile.capacity, 100);
}
