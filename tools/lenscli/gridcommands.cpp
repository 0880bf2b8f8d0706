/*
 * Runs grid detection or the full photo analysis on one image and prints the numbers to stdout,
 * with errors and captions on stderr. Detection loads the image, binarises it, finds the grid
 * points and then measures them. Analysis puts the photo's name and focal length into a one-entry
 * profile, lets the engine fill it, and prints or saves that profile. An image the engine wants
 * shown is written as a PNG through the display interface.
 */
#include "gridcommands.h"

#include <cstdio>
#include <cstdlib>

#include "lensengine/griddetection.h"
#include "lensengine/gridmeasurement.h"
#include "lensengine/photoanalysis.h"
#include "lensengine/profilefile.h"
#include "qutils/image/imginfo.h"
#include "qutils/image/loaders.h"
#include "qutils/image/png.h"

namespace {

using Args = std::vector<std::string>;

constexpr int kOk = 0, kEngineError = 1;

// Returns the exit code, so a caller can print the chain and leave in one statement. The code
// printed is that of entry 0 of the chain.
int report(const QUtils::ErrorChain& chain) {
  char text[1024];
  chain.getErrorMessages(text, sizeof text);
  std::fprintf(stderr, "lenscli: %s\nlenscli: code %d\n", text, chain.getErrorCode(0));
  return kEngineError;
}

void printMeasures(const float m[4]) {
  std::printf("measures=%g %g %g %g\n", double(m[0]), double(m[1]), double(m[2]), double(m[3]));
}

// The value is overwritten even when the text is refused, so a caller must not go on with it after
// false; both commands then return -1.
bool parseNumber(const std::string& text, double& value) {
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == 0;
}

// Saves the shown image (the binarised photo) and reports the caption.
class SavingShow : public ShowImageInterface {
 public:
  explicit SavingShow(const char* path) : path_(path) {}
  // The interface's show returns nothing, so a failed write is kept here for the command to check
  // once the analysis is over.
  QUtils::ErrorChain saved;
  void show(ShowImageRecord record) override {
    std::fprintf(stderr, "lenscli: shown: %s\n", record.caption);
    if (record.image) saved = saveGreyPng(path_, *record.image);
  }

 private:
  const char* path_;
};

}  // namespace

QUtils::ErrorChain saveGreyPng(const char* name, const Gray8bit& image) {
  std::vector<uint32_t> pixels(size_t(image.width) * size_t(image.height));
  // Multiplying by 0x010101 copies the grey byte into all three colour bytes: 0x80 becomes
  // 0x808080, and with full alpha 0xFF808080. The pixels are read in one run, so the image data
  // must have no padding between rows.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = 0xFF000000u | image.data[i] * 0x010101u;
  IMGINFO info{};
  info.width = image.width;
  info.height = image.height;
  info.bits = 32;
  info.channels = 4;
  return SavePNGFile(name, &info, pixels.data());
}

int detectCommand(const Args& args) {
  double threshold = 127;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--threshold" && i + 1 < args.size() && parseNumber(args[i + 1], threshold))
      ++i;
    else
      return -1;
  }
  Gray8bit image;
  IMGINFO info{};
  QUtils::ErrorChain e = LoadImageFileSimple(args[0].c_str(), &image, &info);
  if (e.isError()) return report(e);
  image.binarize(int(threshold));
  GridPointTable points;
  // The measures are printed even when processPoints fails; one it did not set shows as -1.
  float m[4] = {-1, -1, -1, -1};
  e = detectFeatures(image, points);
  if (!e.isError()) {
    // Printed before processPoints gets the table, so the points appear as detected, even if that
    // step then fails.
    for (int i = 0; i < points.count; ++i)
      std::printf("%d %d %.3f %.3f\n", points[i].gridX, points[i].gridY, points[i].measured.x, points[i].measured.y);
    e = processPoints(image, m, points);
    printMeasures(m);
  }
  return e.isError() ? report(e) : kOk;
}

int analyzeCommand(const Args& args) {
  double focal = 0;
  const char* out = nullptr;
  const char* shown = nullptr;
  for (size_t i = 1; i < args.size(); ++i) {
    if (i + 1 >= args.size()) return -1;
    if (args[i] == "--focal" && parseNumber(args[i + 1], focal))
      ++i;
    else if (args[i] == "--out")
      out = args[++i].c_str();
    else if (args[i] == "--show")
      shown = args[++i].c_str();
    else
      return -1;
  }
  // The entry holds the name in a fixed array with its terminator. A longer name would be cut by
  // snprintf and the profile would point to a different file.
  if (args[0].size() >= CalibrationEntry::PHOTO_FILE_SIZE) {
    std::fprintf(stderr, "lenscli: photo name longer than %d characters\n", CalibrationEntry::PHOTO_FILE_SIZE - 1);
    return kEngineError;
  }
  DistortionProfile profile;
  profile.setCount(1);
  CalibrationEntry& entry = profile[0];
  std::snprintf(entry.photoFile, sizeof entry.photoFile, "%s", args[0].c_str());
  entry.focalLength = float(focal);
  float m[4];
  SavingShow show(shown);
  QUtils::ErrorChain e = analyzePhoto(entry, m, shown ? &show : nullptr);
  if (e.isError()) {
    printMeasures(m);
    return report(e);
  }
  if (show.saved.isError()) return report(show.saved);
  if (!QUtils::printDistortionProfile(stdout, profile)) return kEngineError;
  printMeasures(m);
  // The file is written after the profile went to stdout, so a failed save still leaves the
  // printed result.
  if (out && (e = QUtils::saveDistortionProfile(out, profile)).isError()) return report(e);
  // Output is buffered, so a full disk or closed pipe may only show at the flush; it must count as
  // a failure.
  return std::fflush(stdout) == 0 ? kOk : kEngineError;
}
