// Rendering of a parsed PSD document onto its canvas: the merged image, one named layer
// or one named top-level group, then the alpha selection; and the canvas helpers.
#pragma once

#include "image/codecs/psd/psddocument.h"

// 0, 2 (no such layer or group, or a layer whose bytes cannot cover its pixels) or 4 (groups
// nested too deeply).
int renderPsdSelection(PsdDocument &doc, const PsdString &layerSelector, const PsdString &alphaSelector);
int renderPsdSingleLayer(PsdDocument &doc, const PsdString &layerSelector);

// The canvas gets the rectangle as rect and bounds and four zeroed channels over it.
void setupCanvas(PsdDocument &doc, const PsdRect &rect);
// Moves the canvas onto the document rectangle.
void canvasToDocument(PsdDocument &doc);
// Canvas alpha = int(sample / 255 x alpha) with the samples of merged channel `index`.
void applyAlphaChannel(PsdDocument &doc, int index);
// Transparent canvas pixels become white; then every alpha is 255.
void flattenCanvasAlpha(PsdDocument &doc);
bool rectIsNonNegative(const PsdRect &r);
// True when the layer reaches above, left of, below or right of the merged image.
bool rectExceeds(const PsdRect &layer, const PsdRect &merged);
