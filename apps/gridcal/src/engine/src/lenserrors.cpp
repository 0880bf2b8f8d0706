/*
 * Turns a numeric lens error code into a readable message. The code is an index into a table of
 * printf templates; the variadic function fills the chosen template and wraps the text in an
 * ErrorChain. The order of the table is therefore part of what each code means, and a caller's
 * arguments must match that template's conversions in number and type.
 */
#include "lensengine/lenserrors.h"

#include <cstdarg>
#include <cstdio>

namespace {

// The texts are shown to people as they stand.
const char* const kTemplates[LENS_ERROR_TEMPLATES] = {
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

}  // namespace

// Codes below 0 or past the table give null, so a caller must test the result before formatting
// with it.
const char* lensErrorTemplate(int code) {
  return code >= 0 && code < LENS_ERROR_TEMPLATES ? kTemplates[code] : nullptr;
}

// A code without a template still yields an error with that code, but with empty text and its
// extra arguments unread. Text beyond 511 characters is cut.
QUtils::ErrorChain& makeErrorFromCode(QUtils::ErrorChain& out, const char* functionName, int code, ...) {
  char text[512] = "";
  if (const char* format = lensErrorTemplate(code)) {
    va_list args;
    va_start(args, code);
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
    std::vsnprintf(text, sizeof text, format, args);
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic pop
#endif
    va_end(args);
  }
  // The finished text goes through "%s" because it can hold percent signs of its own, such as
  // "12.0%" from the perspective templates, which must not be read as a format again.
  out = QUtils::makeError(functionName, code, "%s", text);
  return out;
}
