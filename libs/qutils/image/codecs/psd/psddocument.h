// A Photoshop document (format version 1) as the PSD reader holds it: the header, the
// palette, the alpha-channel names, the layer records, the merged image stored in the
// file and the canvas that rendering fills; plus the reader's entry points.
//
// Reader result codes: 0 success, 1 cannot open, 2 read error (short read, failed seek,
// missing resource signature, layer or group not found), 4 format error, 5 not supported,
// 6 internal (zlib, memory).
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "image/codecs/psd/psdlayer.h"
#include "image/codecs/psd/psdstring.h"

class PsdDocument {
public:
  PsdDocument();
  PsdDocument(const PsdDocument &) = delete;
  PsdDocument &operator=(const PsdDocument &) = delete;
  ~PsdDocument();  // frees everything and closes the file

  char signature[4] = {};
  uint16_t version = 0;
  uint8_t reserved[6] = {};
  uint16_t channels = 0;
  uint32_t height = 0;
  uint32_t width = 0;
  uint16_t depth = 0;
  uint16_t colorMode = 0;

  int16_t layerCount = 0;
  std::vector<PsdLayer> layers;  // file order, bottom-most first
  std::vector<uint8_t> palette;  // 768 bytes (red, green, blue planes) or empty
  PsdLayer merged;
  std::vector<PsdString> alphaNames;
  PsdLayer canvas;
  FILE *file = nullptr;
  // The merged image's run-length data ended early: the rows decoded before are kept and the
  // document is rendered, but the load reports a read error.
  bool mergedCutOff = false;

  int alphaNameCount() const { return int(alphaNames.size()); }
  // The document rectangle (0, 0, height, width).
  PsdRect documentRect() const;
  const uint8_t *paletteData() const { return palette.empty() ? nullptr : palette.data(); }

  // Canvas red, green, blue and alpha / 255 at a document place (0 outside the canvas).
  void getPixel(int row, int col, float *rgba) const;
  float getCanvasValue(int row, int col, int channel) const;
  // Interleaved RGBA of the document, rows bottom-up, zero where the canvas has nothing.
  void toRgbaBuffer(std::vector<uint8_t> &out) const;
};

// The status of a document larger than the pixel limit allows (QUtils::checkImagePixels),
// refused before any channel is allocated.
constexpr int kPsdOverPixelLimit = 9;

// Reads the file and renders the selection onto the document's canvas. Status 2 with
// mergedCutOff set: the canvas holds what was decoded.
int LoadPSDImage(const char *fileName, const PsdString &layerSelector, const PsdString &alphaSelector,
                 PsdDocument &doc);
// The same on a file already open; the document takes the file over and closes it.
int loadPsdFromFile(FILE *file, const PsdString &layerSelector, const PsdString &alphaSelector, PsdDocument &doc);
// Reads and checks the 26-byte header; stores the width and height read. 0 or 4.
int readPsdHeader(FILE *file, int *width, int *height);
// Parses the document from its file (header, colour data, resources, layers when the layer
// selector asks for them, merged image).
int parsePsd(PsdDocument &doc, const PsdString &layerSelector);
