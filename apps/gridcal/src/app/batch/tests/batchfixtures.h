// Small photos for the batch tests: written through the image writer, JPEGs with a built Exif
// segment, a raw RGB PSD, and a one-row profile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lensengine/calibrationentry.h"

namespace batchtest {

constexpr uint16_t kFocalLengthTag = 37386;  // RATIONAL
constexpr uint16_t kFocal35Tag = 41989;      // SHORT

// One Exif entry: a RATIONAL num/den, or a SHORT num when den is 0.
struct ExifRational {
  uint16_t tag;
  uint32_t num;
  uint32_t den;
};

// A gradient photo of that size in the format of the name's extension.
void writePhoto(const std::string& path, int width, int height);
// A JPEG photo whose APP1 segment holds the entries in IFD0.
void writeJpegWithExif(const std::string& path, int width, int height, const std::vector<ExifRational>& tags);
// An uncompressed 8-bit RGB PSD.
void writePsd(const std::string& path, int width, int height);
// One analysed row with this k1.
DistortionProfile oneRowProfile(double k1, float focalLength = 0.0f);

// Runs the command through the shell; its standard output (trailing line break removed).
std::string commandOutput(const std::string& command);

}  // namespace batchtest
