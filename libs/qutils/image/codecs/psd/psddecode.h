// Decoding of PSD channel data (raw, PackBits, zip, zip with prediction), reduction of
// 16- and 32-bit samples to 8 bits, and conversion of a colour mode's channels to the
// RGB(A) form that the canvas and the composition use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "image/codecs/psd/psdlayer.h"

class PsdDocument;

// PackBits decoding into a new malloc'ed buffer (*out, *outLength); never reads past the input.
void unpackBits(const uint8_t *in, size_t inLength, uint8_t **out, size_t *outLength);
// PackBits decoding into a caller's buffer of `capacity` bytes; output beyond it is dropped.
// Returns the bytes written.
size_t unpackBitsInto(const uint8_t *in, size_t inLength, uint8_t *out, size_t capacity);
// PackBits encoding into a new malloc'ed buffer.
void packBits(const uint8_t *in, size_t inLength, uint8_t **out, size_t *outLength);

// Reads and decodes one layer channel in place, restoring the file position. With a clip
// rectangle only the part of the channel inside it is kept and the channel's rect becomes
// that part. Failures are silent: missing samples read as 0.
void decodePsdChannel(PsdChannel &channel, FILE *file, int depth, const PsdRect *clip = nullptr);
// Stand-alone decoders: 0, 2 (short read, a run-length row decoding to fewer samples than the
// row's width, input left over, output not full), 4 (prediction of an unknown depth) or 6
// (zlib failure). Decoding stops at a short row; the rows before stay.
int decodePsdRle(PsdChannel &channel, FILE *file, int depth);
int decodePsdZip(PsdChannel &channel, FILE *file, int depth);
int decodePsdZipPredicted(PsdChannel &channel, FILE *file, int depth);

// Depth 16 or 32 to 8 bits in place (high byte; float x 255 clamped, NaN 0); other depths unchanged.
void reducePsdChannelDepth(PsdChannel &channel, int depth);

// 0 when a layer's bytes can cover its pixels, else 2 (read error): a layer with a rectangle has
// each colour channel of its mode, and every channel that decoding takes holds, in its stored
// size and in the file of fileSize bytes, the raw samples of its rectangle, run-length row counts
// (read from the file) that lie in its data and announce at least the bytes each row needs, or no
// fewer zip bytes than its samples can inflate from.
int checkLayerChannelBytes(PsdLayer &layer, FILE *file, int64_t fileSize, int depth, int colorMode);
// Decodes and reduces the layer's colour, transparency and mask channels (never -3), then
// converts the layer to RGBA.
void decodeLayerChannels(PsdLayer &layer, FILE *file, int depth, int colorMode, const uint8_t *palette,
                         const PsdRect *clip = nullptr);
// Replaces the layer's channels by red, green, blue, transparency (ids 0, 1, 2, -1) over its
// rect, plus the mask channel (-2) when it has a mask. Channels are taken by id; a missing
// transparency is 255. False for a mode without a converter (the layer is then left empty).
bool convertLayerToRgba(PsdLayer &layer, int colorMode, const uint8_t *palette, const PsdRect *clip = nullptr);
// Replaces the merged channels by three RGB channels, or four with alpha channel k.
// Bitmap mode is left as it is.
void convertMergedToRgb(PsdDocument &doc, int alphaIndex);
// The merged image onto the canvas, alpha 255.
void copyMergedToCanvas(PsdDocument &doc);

// Decodes a PackBits-coded image block (row byte counts already read) into a channel whose
// buffer holds rows x rowBytes bytes. Returns 0, or 2 when the data ends early (a short read or
// a row that decodes to fewer than rowBytes bytes); the rows before, and what the cut row
// decoded to, are kept.
int decodePsdRleRows(PsdChannel &channel, FILE *file, const uint16_t *counts, int64_t rows, size_t rowBytes);
