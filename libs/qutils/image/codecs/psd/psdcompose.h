// Composition of PSD layers and groups onto a drawing target (the canvas or a group):
// visibility, opacity, masks, clipping, dissolve, pass-through and blend modes.
#pragma once

#include <cstdint>

#include "image/codecs/psd/psddocument.h"

// Dissolve's generator: x = x * 214013 + 2531011, output (x >> 16) & 0x7FFF.
class PsdRandom {
public:
  explicit PsdRandom(uint32_t seed = 737893334u) : state(seed) {}
  int next() {
    state = state * 214013u + 2531011u;
    return int((state >> 16) & 0x7FFF);
  }

private:
  uint32_t state;
};

// (output mod 1001) / 1000.
float psdRandom(PsdRandom &generator);

// Parents and children lists from the section markers. 4 when groups nest too deeply.
int buildLayerTree(PsdDocument &doc);
void computeGroupBounds(PsdLayer &group);
void composeGroup(PsdDocument &doc, PsdLayer &group, PsdLayer &target);
void composeLayer(PsdDocument &doc, PsdLayer &layer, PsdLayer &target);
// Merges the visible clipped layers that follow the base layer into it (red, green, blue only).
void composeClippedLayers(PsdDocument &doc, PsdLayer &base);

// Product of the layer's mask value and those of its pass-through ancestors.
float maskProduct(const PsdLayer &layer, int64_t row, int64_t col);
