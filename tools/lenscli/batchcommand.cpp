/*
 * Turns command-line words into settings for a batch correction run or a single distortion map,
 * and reports the outcome on the console. The batch path parses the options, resolves the output
 * format against the table of writable ones, loads the lens profile, prepares the run and only
 * then starts it and reads its results. Bad options give -1, before the profile is read; later
 * failures give 1 with the reason on stderr. The map path loads its profile the same way and hands
 * one photo to the generator.
 */
#include "batchcommand.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/batch/batchrun.h"
#include "app/batch/distortionmap.h"
#include "app/batch/missingexif.h"
#include "lensengine/profilefile.h"
#include "qutils/fileops.h"

namespace {

// The whole text must be a decimal number within low to high: "12x" stops strtol at the x and
// fails. Empty text also ends at a terminator, so it needs its own test. A number too big for long
// comes back as the largest or smallest long, which the range test refuses. The value is left as
// it was on failure.
bool intOption(const std::string& text, int low, int high, int& value) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < low || v > high) return false;
  value = int(v);
  return true;
}

}  // namespace

int batchCommand(const std::vector<std::string>& args) {
  BatchSettings settings;
  settings.numThreads = settings.numThreads > 0 ? settings.numThreads : 1;
  std::string profilePath, format = "same";
  int bits = 0;
  std::vector<std::string> photos;
  // An option that lacks its value because it comes last misses its own branch and ends in the
  // "--" branch as a bad option. A word with a single dash, such as "-x", counts as a photo name.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--profile" && hasValue) {
      profilePath = args[++i];
    } else if (a == "--threads" && hasValue) {
      if (!intOption(args[++i], 1, 128, settings.numThreads)) return -1;
    } else if (a == "--distort") {
      settings.direction = 0;
    } else if (a == "--quality" && hasValue) {
      if (!intOption(args[++i], 0, 2, settings.quality)) return -1;
    } else if (a == "--format" && hasValue) {
      format = args[++i];
    } else if (a == "--jpeg-quality" && hasValue) {
      if (!intOption(args[++i], 1, 100, settings.jpegQuality)) return -1;
    } else if (a == "--bits" && hasValue) {
      if (!intOption(args[++i], 8, 32, bits) || (bits != 8 && bits != 16 && bits != 32)) return -1;
    } else if (a == "--out" && hasValue) {
      settings.outputDir = args[++i];
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      return -1;
    } else {
      photos.push_back(a);
    }
  }
  if (profilePath.empty() || settings.outputDir.empty() || photos.empty()) return -1;
  // One --bits value serves formats with different depths: 8 reaches PNG and TIFF only, 32 reaches
  // EXR only, 16 reaches all three. Without the option bits is 0 and the defaults stay.
  if (bits == 8 || bits == 16) settings.pngBits = settings.tiffBits = bits;
  if (bits == 16 || bits == 32) settings.exrBits = bits;

  const OutputFormatTables formats = buildOutputFormatTables();
  if (format != "same") {
    // The setting is the table position plus one, which leaves 0 free to mean that nothing
    // matched: an extension of the first writable format gives 1. The comparison is exact, so case
    // matters and a leading dot is not dropped.
    settings.outputFormat = 0;
    for (size_t k = 0; k < formats.writable.size(); ++k)
      for (const std::string& ext : formats.writable[k].extensions)
        if (ext == format) settings.outputFormat = int(k) + 1;
    if (settings.outputFormat == 0) {
      std::fprintf(stderr, "lenscli: %s is not a writable format\n", format.c_str());
      return -1;
    }
  }

  DistortionProfile profile;
  QUtils::ErrorChain e = QUtils::loadDistortionProfile(profilePath.c_str(), profile);
  if (e.isError()) {
    char text[1024];
    e.getErrorMessages(text, sizeof text);
    std::fprintf(stderr, "lenscli: %s\n", text);
    return 1;
  }

  // As the dialog's Process step with the whole profile: one analysed row serves every photo;
  // otherwise photos without an Exif focal length are skipped.
  MissingExifChoice choice;
  // The photos are scanned for a focal length only when the profile has no analysed row or several
  // of them; with exactly one, the list of photos to skip stays empty.
  const bool scan = analysedRows(profile).size() != 1;
  std::vector<std::string> without;
  if (scan) without = photosWithoutFocalLength(photos, nullptr);
  for (const std::string& p : without) std::fprintf(stderr, "lenscli: %s: no focal length, skipped\n", p.c_str());

  std::string error;
  std::unique_ptr<BatchRun> run = prepareBatchRun(photos, settings, profile, {}, choice, scan, without, formats, error);
  if (!run) {
    std::fprintf(stderr, "lenscli: %s\n", error.c_str());
    return 1;
  }
  run->run();
  // A failed start is reported apart from the per-photo errors and ends the command before the
  // summary line.
  if (run->report() == BatchRun::REPORT_START_FAILED) {
    std::fprintf(stderr, "lenscli: Could not start the worker threads\n");
    return 1;
  }
  const std::vector<BatchRun::ErrorRow> rows = run->errorRows();
  for (const BatchRun::ErrorRow& row : rows) std::fprintf(stderr, "lenscli: %s: %s\n", row.file.c_str(), row.text.c_str());
  int done = 0;
  float fraction = 0;
  run->progress(done, fraction);
  std::printf("%d of %d images processed, %d failed\n", done, int(run->files.size()), int(rows.size()));
  return rows.empty() ? 0 : 1;
}

int distortionMapCommand(const std::vector<std::string>& args) {
  if (args.size() != 3 || args[1] != "--profile") return -1;
  DistortionProfile profile;
  QUtils::ErrorChain e = QUtils::loadDistortionProfile(args[2].c_str(), profile);
  std::string name;
  if (!e.isError())
    e = generateDistortionMap(args[0], profile, nullptr, [](const std::string& dir) {
      // A directory that already exists counts as made, so a second map in the same place does not
      // fail.
      return QUtils::isDirectory(dir.c_str()) || QUtils::makeDir(dir.c_str());
    }, &name);
  // Handles both failures: when the profile did not load, the generator was skipped and the chain
  // still holds the load error.
  if (e.isError()) {
    char text[1024];
    e.getErrorMessages(text, sizeof text);
    std::fprintf(stderr, "lenscli: %s\n", text);
    return 1;
  }
  std::printf("%s\n", name.c_str());
  return 0;
}
