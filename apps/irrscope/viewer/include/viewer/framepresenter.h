// Shows a width x height frame of 0x00RRGGBB pixels, top row first, at the top left of a DC.
#pragma once

#include <cstdint>

class wxDC;

namespace QUtils {

void presentFrame(wxDC& dc, const uint32_t* pixels, int width, int height);

}  // namespace QUtils
