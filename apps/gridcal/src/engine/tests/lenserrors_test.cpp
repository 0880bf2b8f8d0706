// ctest-labels: lensengine
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "enginetestsupport.h"
#include "lensengine/lenserrors.h"

using enginetest::message;

// A template's code is its place in this table, so a template put in the middle moves the ones
// after it to other codes and fails here. The texts are compared raw: the printf conversions, the
// doubled percent signs and the closing newlines belong to them.
TEST(LensErrors, TemplatesAsShownToUsers) {
  const char* const expected[] = {
      "No Error",
      "Aborted",
      "Not enough memory available",
      "Not implemented",
      "Invalid image (probably too dark?)",
      "Cells are too skewed (try to remove any unnatural stretching?)",
      "Consecutive cells are too different (dirty/dark image?)",
      "Cannot find the central bud in the image",
      "Broken grid pattern at (x = %d, y = %d), status %i",
      "Cursor failed to reach position (1, -1)",
      "There are some undetected grid intersections. Expected: %d, got: %d",
      "The grid center is too far from image center",
      "Too much (vertical) perspective deformation of the grid (%.1lf%%, tolerable: <%.1lf%%)\n",
      "Too much (horizontal) perspective deformation of the grid (%.1lf%%, tolerable: <%.1lf%%)\n",
      "Grid is rotated too much",
      "The angle between horizontal and vertical lines of the grid isn't straight",
      "(internal) A file without Exif is not found in the missing files list",
      "(internal) A file without Exif is not found in the focal length map",
      "The image is too small. It should be at least %d pixels on the shorter side",
      "Unable to process the image\n Error: %s",
      "Unable to load the image\n Error: %s",
      "Empty image",
      "%s is not supported for writing",
      "Unsupported file format index : %i",
      "Unable to create folder : %s",
      "Unable to save because the target file already exists : %s",
      "Invalid filename : %s",
      "Image too small - width and height must be more than 1 pixel \nCurrent values [W,H] -> [%i,%i]",
      "Distortion Map Downscale parameter is out of range",
      "The fit did not reach a finite error",
  };
  // Checked at compile time, so that the loop below neither reads past the table nor leaves a
  // template out.
  static_assert(std::size(expected) == LENS_ERROR_TEMPLATES);
  for (int code = 0; code < LENS_ERROR_TEMPLATES; ++code)
    EXPECT_STREQ(lensErrorTemplate(code), expected[code]) << "code " << code;
  // The nearest codes outside the range on both sides: the count itself is already one past the
  // last template.
  EXPECT_EQ(lensErrorTemplate(-1), nullptr);
  EXPECT_EQ(lensErrorTemplate(LENS_ERROR_TEMPLATES), nullptr);
}

TEST(LensErrors, FormatsArgumentsIntoOneRecord) {
  // The chain starts with a foreign error, code 99, so that a record merely added on top of it
  // would show as a second code below.
  QUtils::ErrorChain chain = QUtils::makeError("older", 99, "kept?");
  makeErrorFromCode(chain, "<unnamed>::detectFeatures", LENS_UNDETECTED_INTERSECTIONS, 121, 117);
  ASSERT_TRUE(chain.isError());
  EXPECT_EQ(message(chain), "There are some undetected grid intersections. Expected: 121, got: 117");
  EXPECT_EQ(chain.getErrorCode(0), 10);
  EXPECT_EQ(chain.getErrorCode(1), 0) << "the replaced chain is not kept";
  EXPECT_STREQ(chain.getRecord()->functionName, "<unnamed>::detectFeatures");

  // The arguments must match the template's conversions in number and type: here two doubles, and
  // 3.46 is rounded to 3.5 by %.1lf.
  makeErrorFromCode(chain, "measure", LENS_VERTICAL_PERSPECTIVE, 3.46, 2.0);
  EXPECT_EQ(message(chain), "Too much (vertical) perspective deformation of the grid (3.5%, tolerable: <2.0%)\n");

  makeErrorFromCode(chain, "ImageDistorter::doIt", LENS_MAP_IMAGE_TOO_SMALL, 1, 0);
  EXPECT_EQ(message(chain),
            "Image too small - width and height must be more than 1 pixel \nCurrent values [W,H] -> [1,0]");

  makeErrorFromCode(chain, "ImageDistorter::doIt", LENS_ABORTED);
  EXPECT_EQ(message(chain), "Aborted");
}

TEST(LensErrors, LongMessagesAreCutTo511Characters) {
  // The template puts 33 characters before the argument, so the full text would have 633; cut to
  // 511 it keeps the whole prefix and 478 of the 600 letters.
  std::string longText(600, 'x');
  QUtils::ErrorChain chain;
  makeErrorFromCode(chain, "f", LENS_CANNOT_LOAD_IMAGE, longText.c_str());
  std::string text = message(chain);
  EXPECT_EQ(text.size(), 511u);
  EXPECT_EQ(text.substr(0, 33), "Unable to load the image\n Error: ");
}
