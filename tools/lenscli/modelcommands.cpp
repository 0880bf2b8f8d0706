/*
 * Runs the commands that need a distortion model: mapping one point, fitting the parameters to
 * measured points, reading a lens file, and correcting, distorting or mapping a whole image. Each
 * command checks its options first, then loads, computes and prints. The return value steers the
 * caller: 0 and 1 are final, 2 means that the refusal is already printed, and -1 asks for the
 * usage text. The three image commands share one routine and differ in a mode number.
 */
#include "modelcommands.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/batch/batchrun.h"
#include "app/batch/batchsettings.h"
#include "app/batch/outputnaming.h"
#include "lensengine/distortionmodel.h"
#include "lensengine/imagedistorter.h"
#include "lensengine/modelfits.h"
#include "lensengine/profilefile.h"
#include "qutils/filequery.h"
#include "qutils/image/exrsave.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/png.h"
#include "qutils/image/writersettings.h"
#include "qutils/threadmanager.h"

namespace {

// kRefused: a usage error whose own message names what is refused (no usage text).
constexpr int kOk = 0, kEngineError = 1, kRefused = 2, kBadOptions = -1;

// Prints the chain and returns the engine status, so a command can end with one return statement.
// It does not test the chain, so call it only once an error is known.
int reportChain(const QUtils::ErrorChain& e) {
  char text[1024];
  e.getErrorMessages(text, sizeof text);
  std::fprintf(stderr, "lenscli: %s\nlenscli: code %d\n", text, e.getErrorCode(0));
  return kEngineError;
}

// Accepts the text only when strtod uses all of it: "1.5x" stops at x and fails, "1e999" sets
// errno, and "nan" and "inf" parse but are not finite. Empty text needs its own test, because
// strtod would leave end on the terminator and give 0. The value is overwritten even on failure.
bool toDouble(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  return *end == '\0' && errno == 0 && std::isfinite(value);
}

bool toInt(const std::string& text, int& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  // Where long has 64 bits, 3000000000 parses without an error but does not fit an int, hence the
  // range test. The value stays untouched on failure.
  if (*end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX) return false;
  value = static_cast<int>(v);
  return true;
}

}  // namespace

int pointCommand(const std::vector<std::string>& args) {
  const char* profilePath = nullptr;
  double focal = 0, x = 0, y = 0;
  int width = 0, height = 0, direction = 0;  // 1 to corrected, 2 to photo
  bool haveFocal = false, haveSize = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Counts the arguments after this one, so each branch knows that the values it reads exist.
    // Values are taken by position, which lets a negative coordinate such as -5 through.
    const size_t left = args.size() - i - 1;
    if (a == "--profile" && left >= 1) {
      profilePath = args[++i].c_str();
    } else if (a == "--focal" && left >= 1) {
      if (!toDouble(args[++i], focal)) return kBadOptions;
      haveFocal = true;
    } else if (a == "--size" && left >= 2) {
      if (!toInt(args[i + 1], width) || !toInt(args[i + 2], height) || width <= 0 || height <= 0) return kBadOptions;
      i += 2;
      haveSize = true;
    } else if ((a == "--to-corrected" || a == "--to-photo") && left >= 2 && direction == 0) {
      direction = a == "--to-corrected" ? 1 : 2;
      if (!toDouble(args[i + 1], x) || !toDouble(args[i + 2], y)) return kBadOptions;
      i += 2;
    } else {
      return kBadOptions;
    }
  }
  // The number of arguments alone proves nothing: --focal 35 given five times also makes ten.
  if (!profilePath || !haveFocal || !haveSize || direction == 0) return kBadOptions;
  QUtils::MeasuredCameraDistortion model;
  QUtils::ErrorChain e = QUtils::loadDistortionProfile(model, profilePath);
  if (e.isError()) return reportChain(e);
  model.setFocalLength(static_cast<float>(focal));
  model.setImageSize(width, height);
  const QUtils::DVector2 p(x, y);
  const QUtils::DVector2 q = direction == 1 ? model.photoToCorrected(p) : model.correctedToPhoto(p);
  std::printf("%.9f %.9f\n", q.x, q.y);
  return kOk;
}

int fitCommand(const std::vector<std::string>& args) {
  bool radial = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--radial")
      radial = true;
    else
      return kBadOptions;
  }
  FILE* file = std::fopen(args[0].c_str(), "r");
  if (!file) {
    std::fprintf(stderr, "lenscli: cannot open %s: %s\n", args[0].c_str(), std::strerror(errno));
    return kEngineError;
  }
  GridPointTable points;
  char line[1024];
  int lineNumber = 0;
  while (std::fgets(line, sizeof line, file)) {
    ++lineNumber;
    GridPoint g;
    char extra;
    // The %c at the end catches a seventh field: a good line gives 6, one with trailing text 7,
    // and a short one fewer. The space before %c skips the newline, so that does not count as
    // extra.
    const int n = std::sscanf(line, "%d %d %lf %lf %lf %lf %c", &g.gridX, &g.gridY, &g.measured.x, &g.measured.y,
                              &g.ideal.x, &g.ideal.y, &extra);
    if (n == EOF) continue;  // blank line
    // %lf also accepts nan and inf, so the four coordinates are tested before they can reach the
    // fit.
    if (n != 6 || !std::isfinite(g.measured.x) || !std::isfinite(g.measured.y) || !std::isfinite(g.ideal.x) ||
        !std::isfinite(g.ideal.y)) {
      std::fclose(file);
      std::fprintf(stderr, "lenscli: %s:%d: expected \"gx gy mx my ix iy\"\n", args[0].c_str(), lineNumber);
      return kEngineError;
    }
    points.setCount(points.count + 1);
    points[points.count - 1] = g;
  }
  // fgets returns null both at the end of the file and on a read error; only ferror tells them
  // apart, and it has to be asked before fclose.
  const bool readError = std::ferror(file) != 0;
  std::fclose(file);
  if (readError) {
    std::fprintf(stderr, "lenscli: cannot read %s\n", args[0].c_str());
    return kEngineError;
  }
  QUtils::MeasuredCameraDistortion model;
  QUtils::ErrorChain result;
  fitDistortionModel(model, result, points, radial);
  const DistortionParams p = model.params;
  const double error = gridPointsError(model, points, p);
  std::printf("k0=%.9f\nk1=%.9f\nk2=%.9f\nsqueeze=%.9f\nlambda_x=%.9f\nlambda_y=%.9f\nerror=%.9e\n", p.k0, p.k1, p.k2,
              p.squeeze, p.lambda_x, p.lambda_y, error);
  return kOk;
}

int lensprofileCommand(const std::vector<std::string>& args) {
  bool verbose = false;
  if (args.size() == 2) {
    if (args[1] != "--verbose") return kBadOptions;
    verbose = true;
  }
  QUtils::MeasuredCameraDistortion model;
  model.setVerbose(verbose);
  QUtils::ErrorChain e = model.init(args[0].c_str());
  if (e.isError()) return reportChain(e);
  const DistortionParams& p = model.params;
  std::printf("k0=%.9f\nk1=%.9f\nk2=%.9f\nsqueeze=%.9f\nlambda_x=%.9f\nlambda_y=%.9f\n", p.k0, p.k1, p.k2, p.squeeze,
              p.lambda_x, p.lambda_y);
  // printf may only fill the buffer, so a full disk can show up first in this flush.
  return std::fflush(stdout) == 0 ? kOk : kEngineError;
}

namespace {

// Only the text is lowered, so the tail must be given in lower case; "OUT.PNG" then matches
// ".png". The cast keeps bytes above 127 from reaching tolower as negative values, which is
// undefined.
bool endsWith(const std::string& text, const char* tail) {
  const size_t n = std::strlen(tail);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != tail[i]) return false;
  return true;
}

int refuseValue(const char* option, const std::string& value, const char* accepted) {
  std::fprintf(stderr, "lenscli: %s `%s' is not %s\n", option, value.c_str(), accepted);
  return kRefused;
}

// IN OUT --profile P --focal F and the options of the mode: 1 correct, 0 distort, -1 map.
int runDistorter(const std::vector<std::string>& args, int mode) {
  if (args.size() < 2) return kBadOptions;
  const char* command = mode > 0 ? "correct" : mode == 0 ? "distort" : "map";
  const std::string &in = args[0], &out = args[1];
  const char* profilePath = nullptr;
  double focal = 0;
  bool haveFocal = false;
  int resampling = 1, slow = 0, scale = 1;
  for (size_t i = 2; i < args.size(); ++i) {
    // An option that belongs to another mode matches no branch and ends in the usage text: --scale
    // is only for map, --resampling and --slow only for the other two.
    const std::string& a = args[i];
    const bool value = i + 1 < args.size();
    if (a == "--profile" && value) {
      profilePath = args[++i].c_str();
    } else if (a == "--focal" && value) {
      if (!toDouble(args[++i], focal)) return refuseValue("--focal", args[i], "a number");
      haveFocal = true;
    } else if (a == "--resampling" && value && mode >= 0) {
      if (!toInt(args[++i], resampling) || resampling < 0 || resampling > 2)
        return refuseValue("--resampling", args[i], "0, 1 or 2");
    } else if (a == "--slow" && mode >= 0) {
      slow = 1;
    } else if (a == "--scale" && value && mode < 0) {
      if (!toInt(args[++i], scale) || (scale != 1 && scale != 4)) return refuseValue("--scale", args[i], "1 or 4");
    } else {
      return kBadOptions;
    }
  }
  if (!profilePath || !haveFocal) return kBadOptions;
  // The format follows from the name and is settled before anything is loaded, so a wrong
  // extension costs no computing.
  const bool exr = endsWith(out, ".exr"), png = endsWith(out, ".png");
  if (!exr && !png) {
    std::fprintf(stderr, "lenscli: %s writes a .exr (32-bit float) or .png (16-bit) file, not `%s'\n", command,
                 out.c_str());
    return kRefused;
  }
  // A FIFO or device would block the loader.
  if (QUtils::uniFileExists(in.c_str()) && !QUtils::isRegularFile(in.c_str())) {
    std::fprintf(stderr, "lenscli: %s reads an image file, and `%s' is not a regular file\n", command, in.c_str());
    return kRefused;
  }

  DistortionProfile profile;
  QUtils::ErrorChain e = QUtils::loadDistortionProfile(profilePath, profile);
  if (e.isError()) return reportChain(e);
  // As a batch of this one photo: its rows shared by the batch's default thread count.
  std::unique_ptr<QUtils::ThreadManager, void (*)(QUtils::ThreadManager*)> manager(QUtils::newThreadManager(),
                                                                                   QUtils::deleteThreadManager);
  // photo is given the manager's raw pointer; declared after the manager, it is destroyed first.
  PhotoCorrector photo(manager.get(), BatchSettings().numThreads);
  // The map is made in the correcting direction: mode -1 becomes direction 1, and distortionMap
  // below tells it from a correction.
  DistortSettings settings(profile, mode < 0 ? 1 : mode, resampling, static_cast<float>(focal), nullptr);
  settings.slowAlgorithm = slow;
  settings.distortionMap = mode < 0;
  settings.mapScale = scale;
  e = photo.load(in, settings);
  if (e.getErrorCode(0) != 0) return reportChain(e);
  e = photo.distort(settings);
  if (e.isError()) return reportChain(e);
  FPImage& result = photo.result();
  if (exr) {
    QUtils::ImageWriterSettings::setExrBitsPerChannel(32);
    e = SaveEXRFile_pb(out.c_str(), &result, 0, 1, 0, 1.0f);
  } else {
    // Through the batch's writer with the batch settings' PNG level, so that a batch of this
    // photo at 16 bits writes the same bytes.
    BatchSettings png;
    // Inside this branch png means the settings object, which hides the bool of the same name.
    png.pngBits = 16;
    QUtils::ImageWriterInterface* writer = nullptr;
    configureImageWriter(writer, png);
    if (writer == nullptr) {
      std::fprintf(stderr, "lenscli: no image writer\n");
      return kEngineError;
    }
    // The result is looked at only after the writer is released, so a failed save releases it too.
    e = ImageWriterWrapper::saveImage(writer, out.c_str(), "png", &result);
    releaseImageWriter(writer);
  }
  return e.isError() ? reportChain(e) : kOk;
}

}  // namespace

int correctCommand(const std::vector<std::string>& args) { return runDistorter(args, 1); }
int distortCommand(const std::vector<std::string>& args) { return runDistorter(args, 0); }
int mapCommand(const std::vector<std::string>& args) { return runDistorter(args, -1); }
