/*
 * Writes calibration charts and converts between lens profiles and lensfun's XML files. Each
 * command checks its options, does the work through the chart or lensfun code and maps the outcome
 * to an exit code: -1 for bad options, 1 for a failure with its reason on stderr, 0 for success.
 * The import goes from database to chosen lens to fitted profile, the export from checked fields
 * and a loaded profile to converted fits and a file. Where the two models disagree, both print a
 * warning, which leaves the exit code alone.
 */
#include "lensfilecommands.h"

#include <cstdio>
#include <cstring>

#include "app/chart/chart.h"
#include "app/lensfun/lensfunexport.h"
#include "app/lensfun/lensfunimport.h"
#include "lensengine/profilefile.h"

namespace {

using Args = std::vector<std::string>;

constexpr int kOk = 0, kEngineError = 1;

// The code is an errno value, as saveChart and saveLensfunDatabase return it, with 0 for success.
int failed(const char* what, const std::string& path, int code) {
  std::fprintf(stderr, "lenscli: cannot %s `%s': %s\n", what, path.c_str(), std::strerror(code));
  return kEngineError;
}

// The preset whose label is the text or starts with it and a blank, else -1.
int presetIndex(const std::string& text) {
  // The custom entry's index bounds the search, so its label can never match. "3:2" finds a label
  // such as "3:2 wide" but not "3:20", because a blank must follow. The prefix test comes first:
  // once it holds, the label has at least as many characters as the text, so the index after them
  // is at most the terminator.
  for (int i = 0; i < kCustomAspect; ++i) {
    const char* label = kChartAspects[i].label;
    if (text == label || (std::strncmp(label, text.c_str(), text.size()) == 0 && label[text.size()] == ' ')) return i;
  }
  return -1;
}

}  // namespace

int chartCommand(const Args& args) {
  if (args.size() != 3 || args[0] != "--aspect") return -1;
  const std::string& aspect = args[1];
  int index = presetIndex(aspect);
  std::string numerator, denominator;
  if (index < 0) {
    // Text that names no preset is split at its first colon: "7:5" gives "7" and "5", while
    // "3:2:1" gives "3" and "2:1". The halves are not checked here; chartGridSize judges them and
    // its result selects the message.
    size_t colon = aspect.find(':');
    if (colon == std::string::npos) return -1;
    numerator = aspect.substr(0, colon);
    denominator = aspect.substr(colon + 1);
    index = kCustomAspect;
  }
  int columns = 0, rows = 0;
  ChartSizeResult result = chartGridSize(index, numerator.c_str(), denominator.c_str(), columns, rows);
  if (result != ChartSizeResult::Ok) {
    std::fprintf(stderr, "lenscli: %s\n", chartSizeMessage(result));
    return kEngineError;
  }
  if (int e = saveChart(args[2].c_str(), columns, rows)) return failed("write", args[2], e);
  std::printf("chart: %d x %d cells into %s\n", columns, rows, args[2].c_str());
  return std::fflush(stdout) == 0 ? kOk : kEngineError;
}

namespace {

// The crop factors of the lenses, as listed, separated by ", ".
std::string cropList(const std::vector<const LensfunLensEntry*>& lenses) {
  // The separator goes before each entry but the first, as the text is empty only then; no lenses
  // give an empty string.
  std::string out;
  for (const LensfunLensEntry* l : lenses) out += (out.empty() ? "" : ", ") + lensfunCropText(l->crop);
  return out;
}

}  // namespace

int lensfunImportCommand(const Args& args) {
  const char* lens = nullptr;
  const char* out = nullptr;
  const char* crop = nullptr;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--lens" && i + 1 < args.size())
      lens = args[++i].c_str();
    else if (args[i] == "--out" && i + 1 < args.size())
      out = args[++i].c_str();
    else if (args[i] == "--crop" && i + 1 < args.size())
      crop = args[++i].c_str();
    else
      return -1;
  }
  // Without a lens the command only lists labels, so there would be nothing to save and no sensor
  // to choose.
  if ((out != nullptr || crop != nullptr) && lens == nullptr) return -1;
  double cropValue = 0.0;
  // Checked before the database is read, so a mistyped number counts as a bad option whatever the
  // file holds.
  if (crop != nullptr && !parsePositiveNumber(crop, cropValue)) {
    std::fprintf(stderr, "lenscli: --crop `%s' is not a positive number\n", crop);
    return -1;
  }
  LensfunDatabase db;
  db.load(args[0].c_str());
  const std::string nothing = db.nothingToImport();
  if (!nothing.empty()) {
    std::fprintf(stderr, "lenscli: %s\n", nothing.c_str());
    return kEngineError;
  }
  if (lens == nullptr) {
    // A lens without a label still prints an empty line, which keeps one line for each lens.
    for (int i = 0; i < db.lenses.count; ++i)
      std::printf("%s\n", db.lenses[i].label.ptr() ? db.lenses[i].label.ptr() : "");
    return std::fflush(stdout) == 0 ? kOk : kEngineError;
  }
  // By its listed label, or by maker " - " model and the crop factor of its sensor.
  const LensfunLensEntry* chosen = crop == nullptr ? db.find(lens) : nullptr;
  // With --crop the label lookup above is skipped and the name must be maker and model. Without
  // it, a name that is no label gets a second chance here.
  if (chosen == nullptr) {
    const std::vector<const LensfunLensEntry*> sensors = db.sensors(lens);
    if (sensors.empty()) {
      std::fprintf(stderr, "lenscli: no lens `%s' in `%s'\n", lens, args[0].c_str());
      return kEngineError;
    }
    // The typed number is narrowed to float before the exact comparison, since 1.6 as a double
    // differs from 1.6 as a float. If several sensors match, the last one is taken.
    for (const LensfunLensEntry* s : sensors)
      if (crop != nullptr && s->crop == float(cropValue)) chosen = s;
    // A lens with a single sensor needs no --crop. With several, guessing could pick the wrong
    // calibration, so the command lists the crop factors and stops.
    if (chosen == nullptr && crop == nullptr && sensors.size() == 1) chosen = sensors[0];
    if (chosen == nullptr) {
      if (crop == nullptr)
        std::fprintf(stderr, "lenscli: the lens `%s' is calibrated at several crop factors (%s): choose one with --crop\n",
                     lens, cropList(sensors).c_str());
      else
        std::fprintf(stderr, "lenscli: the lens `%s' has no calibration at crop factor %s (crop factors: %s)\n", lens,
                     crop, cropList(sensors).c_str());
      return kEngineError;
    }
  }
  DistortionProfile profile;
  std::string refusal;
  std::vector<LensfunImportFit> fits;
  if (!db.import(*chosen, profile, &refusal, &fits)) {
    std::fprintf(stderr, "lenscli: %s\n", refusal.c_str());
    return kEngineError;
  }
  // The fits filled by the import tell how far the profile strays from the source. This is a
  // warning only: the profile is still saved and printed.
  const std::string report = lensfunImportFollowReport(fits);
  if (!report.empty())
    std::fprintf(stderr,
                 "lenscli: the profile does not follow lensfun's calibrations; on a photo %d pixels wide it stays "
                 "off by\n%s",
                 kLensfunReportWidth, report.c_str());
  if (out != nullptr) {
    // Saved before printing, so a failed save leaves stdout without a profile.
    QUtils::ErrorChain e = QUtils::saveDistortionProfile(out, profile);
    if (e.isError()) {
      char text[1024];
      e.getErrorMessages(text, sizeof text);
      std::fprintf(stderr, "lenscli: %s\n", text);
      return kEngineError;
    }
  }
  return QUtils::printDistortionProfile(stdout, profile) && std::fflush(stdout) == 0 ? kOk : kEngineError;
}

int lensfunExportCommand(const Args& args) {
  LensfunLensFields fields;
  // Ties each option to the field it fills. The pointers lead into fields above, so the loop below
  // writes straight into it; an option given twice keeps its last value.
  const struct {
    const char* option;
    std::string* field;
  } options[] = {{"--maker", &fields.maker},
                 {"--model", &fields.model},
                 {"--mount", &fields.mount},
                 {"--focal-min", &fields.focalMin},
                 {"--focal-max", &fields.focalMax},
                 {"--crop", &fields.cropFactor},
                 {"--aspect", &fields.aspect}};
  // The two file names come first, then pairs of option and value. A last option without a value
  // ends the command with -1.
  for (size_t i = 2; i < args.size(); i += 2) {
    std::string* field = nullptr;
    for (const auto& o : options)
      if (args[i] == o.option) field = o.field;
    if (field == nullptr || i + 1 >= args.size()) return -1;
    *field = args[i + 1];
  }
  // The fields are judged before the profile is opened, including those left empty because their
  // option was not given.
  const std::string wrong = checkLensfunFields(fields);
  if (!wrong.empty()) {
    std::fprintf(stderr, "lenscli: %s\n", wrong.c_str());
    return kEngineError;
  }
  DistortionProfile profile;
  QUtils::ErrorChain e = QUtils::loadDistortionProfile(args[0].c_str(), profile);
  if (e.isError()) {
    char text[1024];
    e.getErrorMessages(text, sizeof text);
    std::fprintf(stderr, "lenscli: %s\n", text);
    return kEngineError;
  }
  // 3:2 is the starting value, which stays if the parse sets none.
  double aspect = 1.5;
  parseLensfunAspect(fields.aspect.c_str(), aspect);
  const LensfunConversion conversion = convertForLensfun(profile, aspect);
  // The file is written before the lines about the fits, so a failed write prints none of them.
  if (int err = saveLensfunDatabase(args[1].c_str(), lensfunDatabaseText(fields, profile, conversion)))
    return failed("write", args[1], err);
  const char* model = conversion.model == LensfunModel::Ptlens ? "ptlens" : "poly5";
  // The fits run parallel to the profile's entries, one index for both. An entry that no
  // calibration fits gets its own line and does not make the command fail.
  for (int i = 0; i < profile.count; ++i) {
    if (!conversion.fits[size_t(i)].ok)
      std::printf("lensfun-export: %.3f mm: no lensfun calibration fits\n", double(profile[i].focalLength));
    else
      std::printf("lensfun-export: %.3f mm as %s, %.3f px RMS, %.3f px at most on a %d px wide frame\n",
                  double(profile[i].focalLength), model, conversion.rmsPixels(size_t(i)),
                  conversion.maxPixels(size_t(i)), kLensfunReportWidth);
  }
  const std::string report = lensfunFollowReport(profile, conversion);
  if (!report.empty())
    std::fprintf(stderr, "lenscli: lensfun's %s model does not follow these calibrations:\n%s", model, report.c_str());
  std::printf("lensfun-export: %d calibration(s) into %s\n", profile.count, args[1].c_str());
  return std::fflush(stdout) == 0 ? kOk : kEngineError;
}
