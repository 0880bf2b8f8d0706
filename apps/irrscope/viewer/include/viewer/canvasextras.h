// Routines of the canvas that the viewer itself does not call: an older frame drawer, the view
// placement without the lens, the brush square overlay, and small text and pixel helpers.
#pragma once

#include <cstdint>
#include <string>

// The bounding-box pass, then viewFromFile, without the lens set-up.
void boundsAndViewFromFile();
// A frame of the samples only: the pick pass's list when selecting with depthMode 0, else the
// display pass's.
void drawSceneForPass(bool selecting);

// The paint brush as a square outline in the front buffer, XOR-ed (drawn twice it is gone):
// corners x +- r and, counted from the bottom, height - y +- r - 1, on a width x height canvas.
void drawBrushSquare(int x, int y, int r, int width, int height);
// The halves of the front-buffer overlay: pixel coordinates from the bottom left, XOR logic.
void beginFrontOverlay(int width, int height);
void endFrontOverlay();

// text past literal when it starts with it; otherwise null.
const char* skipLiteral(const char* text, const char* literal);
// text past its leading spaces and tabs.
const char* skipBlanks(const char* text);
// From the opening quote at text: the characters up to the closing quote into out, *end past it.
// False when text does not start with a quote or the closing quote is missing (out then holds
// the rest of the text and *end its end).
bool copyQuotedString(const char* text, std::string& out, const char** end);
// Packs width x height float red, green, blue triples (rows of the source) into pixels 0x00RRGGBB,
// each channel x 256 clamped to 0..255 and rounded down; by rows, or with byColumns pixel (x, y)
// at x * height + y.
void packRgbPixels(const float* rgb, int width, int height, std::uint32_t* out, bool byColumns);
