// One region of an OpenCL pass: the rectangle uploaded to the device and, inside it, the rectangle
// whose results are used.
#pragma once

struct RegionRect {
  int outerX = 0;
  int outerY = 0;
  int outerWidth = 0;
  int outerHeight = 0;
  int innerX0 = 0;  // first used column
  int innerX1 = 0;  // column after the last used one
  int innerY0 = 0;  // first used row
  int innerY1 = 0;  // row after the last used one
};
