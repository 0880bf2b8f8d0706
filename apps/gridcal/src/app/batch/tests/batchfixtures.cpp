/*
 * Puts test input on disk: gradient pictures go through the real image writer, while the Exif
 * block and the PSD are assembled byte by byte with put. The Exif variant writes a plain JPEG next
 * to the target, reads it back, deletes it and splices the new segment in. The picture helpers
 * check with fatal gtest assertions, which leave only the helper, so the calling test runs on
 * after a failure.
 */
#include "app/batch/tests/batchfixtures.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/tests/support/scratchfolder.h"
#include "qutils/image/defaultimagewriter.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/writerinterfaces.h"

namespace batchtest {

void writePhoto(const std::string& path, int width, int height) {
  FPImage image;
  ASSERT_TRUE(image.resize(width, height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image.setPixel(x, y, float(x) / float(width), float(y) / float(height), float((x ^ y) & 15) / 15.0f, 1.0f);
  QUtils::ImageWriterInterface* writer = NewImageWriter();
  ASSERT_NE(writer, nullptr);
  QUtils::ErrorChain e = writer->write(path.c_str(), -1, &image, QUtils::IMAGE_WRITE_NO_ALPHA_CHANNELS, 0);
  // Deleted before the result is checked, because a failing assertion returns at once and would
  // leak the writer.
  DeleteImageWriter(writer);
  ASSERT_FALSE(e.isError()) << QUtils::errorToString(e).ptr();
}

namespace {

// Appends the low bytes of v, lowest first unless big is set: 0x0102 in 2 bytes gives 02 01, or 01
// 02 with big.
void put(std::string& out, uint32_t v, int bytes, bool big = false) {
  for (int i = 0; i < bytes; ++i) {
    const int shift = big ? 8 * (bytes - 1 - i) : 8 * i;
    out.push_back(char((v >> shift) & 0xff));
  }
}

}  // namespace

void writeJpegWithExif(const std::string& path, int width, int height, const std::vector<ExifRational>& tags) {
  const std::string plain = path + ".plain.jpg";
  writePhoto(plain, width, height);
  std::string jpeg = QUtilsTest::ScratchFolder::readFile(plain);
  std::remove(plain.c_str());
  ASSERT_GE(jpeg.size(), 2u);
  if (tags.empty()) {
    QUtilsTest::ScratchFolder::writeFile(path, jpeg);
    return;
  }
  // Little-endian TIFF: header, one IFD, then the rationals' values.
  std::string tiff = "II";
  put(tiff, 42, 2);
  put(tiff, 8, 4);
  put(tiff, uint32_t(tags.size()), 2);
  // Offsets count from the "II", not from the file start. One entry gives 8 + 2 + 12 + 4 = 26.
  uint32_t dataAt = 8 + 2 + 12 * uint32_t(tags.size()) + 4;
  std::string data;
  for (const ExifRational& t : tags) {
    put(tiff, t.tag, 2);
    // A SHORT fits into the entry's 4-byte value field, padded with two zero bytes; a RATIONAL
    // takes 8 bytes, so the entry holds an offset into data instead.
    if (t.den == 0) {
      put(tiff, 3, 2);
      put(tiff, 1, 4);
      put(tiff, t.num, 2);
      put(tiff, 0, 2);
    } else {
      put(tiff, 5, 2);
      put(tiff, 1, 4);
      put(tiff, dataAt + uint32_t(data.size()), 4);
      put(data, t.num, 4);
      put(data, t.den, 4);
    }
  }
  put(tiff, 0, 4);
  tiff += data;
  std::string segment = "\xff\xe1";
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  // The length is big-endian even though the TIFF part is not, and it counts its own two bytes but
  // not the marker.
  put(segment, uint32_t(payload.size() + 2), 2, true);
  segment += payload;
  QUtilsTest::ScratchFolder::writeFile(path, jpeg.substr(0, 2) + segment + jpeg.substr(2));
}

void writePsd(const std::string& path, int width, int height) {
  std::string psd = "8BPS";
  put(psd, 1, 2, true);
  psd.append(6, '\0');
  put(psd, 3, 2, true);
  put(psd, uint32_t(height), 4, true);
  put(psd, uint32_t(width), 4, true);
  put(psd, 8, 2, true);
  put(psd, 3, 2, true);  // RGB
  put(psd, 0, 4, true);  // colour mode data
  put(psd, 0, 4, true);  // image resources
  put(psd, 0, 4, true);  // layers and masks
  put(psd, 0, 2, true);  // raw image data
  // The planes follow one another, all of red first, not pixel by pixel.
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < width * height; ++i) psd.push_back(char((i * (c + 1)) & 0xff));
  QUtilsTest::ScratchFolder::writeFile(path, psd);
}

DistortionProfile oneRowProfile(double k1, float focalLength) {
  DistortionProfile p;
  p.setCount(1);
  p[0].params.k1 = k1;
  p[0].focalLength = focalLength;
  p[0].flags = CalibrationEntry::FLAG_ANALYSED;
  return p;
}

std::string commandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace batchtest
