// The lens engine's coded errors: one table of message templates indexed by the code, so that
// every place failing with the same condition shows the same words. The profile file functions
// use their own codes (1xx reading, 2xx writing) with the message given at the call.
#pragma once

#include "qutils/errorchain.h"

enum LensErrorCode {
  LENS_NO_ERROR = 0,
  LENS_ABORTED = 1,
  LENS_OUT_OF_MEMORY = 2,
  LENS_NOT_IMPLEMENTED = 3,
  LENS_INVALID_IMAGE = 4,
  LENS_CELLS_SKEWED = 5,
  LENS_CELLS_DIFFERENT = 6,
  LENS_NO_CENTRAL_BUD = 7,
  LENS_BROKEN_GRID = 8,
  LENS_CURSOR_FAILED = 9,
  LENS_UNDETECTED_INTERSECTIONS = 10,
  LENS_GRID_OFF_CENTER = 11,
  LENS_VERTICAL_PERSPECTIVE = 12,
  LENS_HORIZONTAL_PERSPECTIVE = 13,
  LENS_GRID_ROTATED = 14,
  LENS_GRID_NOT_SQUARE = 15,
  LENS_NOT_IN_MISSING_LIST = 16,
  LENS_NOT_IN_FOCAL_MAP = 17,
  LENS_IMAGE_TOO_SMALL = 18,
  LENS_CANNOT_PROCESS_IMAGE = 19,
  LENS_CANNOT_LOAD_IMAGE = 20,
  LENS_EMPTY_IMAGE = 21,
  LENS_NOT_WRITABLE_FORMAT = 22,
  LENS_BAD_FORMAT_INDEX = 23,
  LENS_CANNOT_CREATE_FOLDER = 24,
  LENS_TARGET_EXISTS = 25,
  LENS_INVALID_FILENAME = 26,
  LENS_MAP_IMAGE_TOO_SMALL = 27,
  LENS_MAP_DOWNSCALE_RANGE = 28,
  LENS_FIT_NOT_FINITE = 29,
  LENS_ERROR_TEMPLATES = 30,  // number of templates

  // Lens profile file (messages given at the call).
  PROFILE_CANNOT_OPEN = 101,
  PROFILE_BAD_VERSION = 102,
  PROFILE_BAD_LINE = 103,
  PROFILE_EMPTY = 201,
  PROFILE_CANNOT_WRITE_OPEN = 202,
  PROFILE_WRITE_FAILED = 203,
  PROFILE_NAME_LINE_BREAK = 204,
};

// The printf template of a code 0 to 29; null for any other code.
const char* lensErrorTemplate(int code);

// Replaces `out` by a one-record chain naming the function, with the code and its template
// formatted with the arguments (at most 511 characters, cut beyond). Returns `out`.
QUtils::ErrorChain& makeErrorFromCode(QUtils::ErrorChain& out, const char* functionName, int code, ...);
