// The preview window's size for a frame on the screen, and the frame scaled down to it.
#pragma once

#include <cstdint>

// Room the window manager's frame takes around the client area (title bar and borders).
constexpr int kPreviewFrameWidth = 32;
constexpr int kPreviewFrameHeight = 64;

// The client size that shows a width x height frame within the room given: the frame's own
// size when it fits, else the largest size of the same aspect that does (at least 1 x 1).
void fitPreviewSize(int width, int height, int roomWidth, int roomHeight, int& fitWidth, int& fitHeight);

// Box filter of the source (sw x sh words 0x00RRGGBB, rows top first) into dw x dh, which is not
// larger on either side: each target pixel is the mean of the source pixels it covers.
void scalePreviewDown(const uint32_t* source, int sw, int sh, uint32_t* target, int dw, int dh);
