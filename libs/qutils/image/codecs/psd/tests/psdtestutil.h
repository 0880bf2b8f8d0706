// Shared helpers of the PSD reader tests: loading a built document and reading its canvas.
#pragma once

#include <array>
#include <string>

#include "image/codecs/psd/psddocument.h"
#include "psdbuilder.h"

using Rgba = std::array<int, 4>;

// Writes the document to a temporary file and loads it with the selectors (null: none).
int loadBuilt(const PsdBuilder &b, PsdDocument &doc, const char *layer = nullptr, const char *alpha = nullptr);
// Canvas bytes at a document place.
Rgba canvasAt(const PsdDocument &doc, int row, int col);
