// lenscli: test support for the lens calibration engine.
//   lenscli profile show FILE               the profile's entries in the file's block form
//   lenscli profile copy IN OUT             loads IN and saves it as OUT
//   lenscli prepare PHOTO [--flat OUT.png]  grey photo, flattened; prints "percentile=N otsu=N"
//   lenscli exif FILE                       the focal-length and f-number queries, then every tag
//   lenscli point --profile P --focal F --size W H --to-corrected|--to-photo X Y
//                                           the mapped point with nine decimals
//   lenscli fit POINTS [--radial]           fits lines "gx gy mx my ix iy"; the parameters and error
//   lenscli lensprofile FILE [--verbose]    the model's init from FILE; the six parameters
//   lenscli detect IMAGE [--threshold T]    binarised at T (default 127): "gx gy x y" per point, the measures
//   lenscli analyze PHOTO [--focal F] [--out P.qllens] [--show OUT.png]
//                                           the analysed entry in block form and the measures
//   lenscli correct|distort IN OUT --profile P --focal F [--resampling 0|1|2] [--slow]
//                                           IN corrected or distorted into OUT (.exr float, .png 16-bit)
//   lenscli map IN OUT --profile P --focal F [--scale 4]
//                                           the distortion map of IN into OUT
//   lenscli chart --aspect 3:2|N:D OUT.ps   the calibration chart for a preset or a custom ratio
//   lenscli lensfun-import FILE [--lens NAME [--crop C]] [--out P.qllens]
//                                           the lens names, or one lens converted (block form); a
//                                           lens of several sensors is named with its crop factor
//   lenscli lensfun-export P.qllens OUT.xml --maker M --model M --crop C [--mount M] [--focal-min F]
//                          [--focal-max F] [--aspect 3:2|N]
//                                           the profile as a lensfun database; each calibration's fit
//   lenscli batch --profile P --out DIR [--threads N] [--distort] [--quality 0|1|2] [--format same|EXT]
//                 [--jpeg-quality Q] [--bits 8|16|32] PHOTO...
//                                           the batch correction run; one line per failed photo
//   lenscli distortionmap PHOTO --profile P
//                                           the photo's map into <folder>/Processed, its name printed
// Exit status: 0 success, 1 engine error (chain text and newest code on stderr), 2 usage error.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lensengine/exifreader.h"
#include "lensengine/profilefile.h"
#include "batchcommand.h"
#include "gridcommands.h"
#include "lensfilecommands.h"
#include "modelcommands.h"
#include "qutils/image/gray8bit.h"
#include "qutils/image/imginfo.h"
#include "qutils/image/loaders.h"

namespace {

using Args = std::vector<std::string>;

constexpr int kOk = 0, kEngineError = 1, kUsageError = 2;

int report(const QUtils::ErrorChain& chain) {
  if (!chain.isError()) return kOk;
  char text[1024];
  chain.getErrorMessages(text, sizeof text);
  std::fprintf(stderr, "lenscli: %s\nlenscli: code %d\n", text, chain.getErrorCode(0));
  return kEngineError;
}

int profileShow(const Args& args) {
  DistortionProfile profile;
  QUtils::ErrorChain e = QUtils::loadDistortionProfile(args[0].c_str(), profile);
  if (e.isError()) return report(e);
  return QUtils::printDistortionProfile(stdout, profile) && std::fflush(stdout) == 0 ? kOk : kEngineError;
}

int profileCopy(const Args& args) {
  DistortionProfile profile;
  QUtils::ErrorChain e = QUtils::loadDistortionProfile(args[0].c_str(), profile);
  if (!e.isError()) e = QUtils::saveDistortionProfile(args[1].c_str(), profile);
  return report(e);
}

int prepare(const Args& args) {
  const char* flat = nullptr;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--flat" && i + 1 < args.size())
      flat = args[++i].c_str();
    else
      return -1;
  }
  Gray8bit photo;
  IMGINFO info{};
  QUtils::ErrorChain e = LoadImageFileSimple(args[0].c_str(), &photo, &info);
  if (e.isError()) return report(e);
  photo.flattenIllumination();
  if (flat && (e = saveGreyPng(flat, photo)).isError()) return report(e);
  std::printf("percentile=%d otsu=%d\n", photo.percentileLevel(0.1f), photo.otsuThreshold());
  return kOk;
}

int exif(const Args& args) {
  ExifReader reader;
  if (!reader.readFile(args[0].c_str())) {
    std::fprintf(stderr, "lenscli: cannot read Exif data of `%s'\n", args[0].c_str());
    return kEngineError;
  }
  float focal = 0, focal35 = 0, equivalent = 0, fNumber = 0;
  int flags = reader.getFocalLength(focal, focal35, equivalent);
  reader.getFNumber(fNumber);
  std::printf("flags=%d focal=%g focal35=%g equivalent=%g fnumber=%g\n", flags, double(focal), double(focal35),
              double(equivalent), double(fNumber));
  int tag = 0;
  QUtils::CharString text;
  for (int i = 0; reader.getTagText(i, tag, text); ++i) std::printf("%d %d %s\n", i, tag, text.ptr() ? text.ptr() : "");
  return std::fflush(stdout) == 0 ? kOk : kEngineError;
}

struct Command {
  const char* words;  // the command's leading words, separated by one space
  int minArgs, maxArgs;
  const char* usage;
  int (*run)(const Args& args);  // -1: bad options
};

const Command kCommands[] = {
    {"profile show", 1, 1, "profile show FILE", profileShow},
    {"profile copy", 2, 2, "profile copy IN OUT", profileCopy},
    {"prepare", 1, 3, "prepare PHOTO [--flat OUT.png]", prepare},
    {"exif", 1, 1, "exif FILE", exif},
    {"point", 10, 10, "point --profile P.qllens --focal F --size W H --to-corrected|--to-photo X Y", pointCommand},
    {"fit", 1, 2, "fit POINTS [--radial]", fitCommand},
    {"lensprofile", 1, 2, "lensprofile FILE [--verbose]", lensprofileCommand},
    {"detect", 1, 3, "detect IMAGE [--threshold T]", detectCommand},
    {"analyze", 1, 7, "analyze PHOTO [--focal F] [--out P.qllens] [--show OUT.png]", analyzeCommand},
    {"correct", 6, 9, "correct IN OUT --profile P --focal F [--resampling 0|1|2] [--slow]", correctCommand},
    {"distort", 6, 9, "distort IN OUT --profile P --focal F [--resampling 0|1|2] [--slow]", distortCommand},
    {"map", 6, 8, "map IN OUT --profile P --focal F [--scale 4]", mapCommand},
    {"chart", 3, 3, "chart --aspect 3:2|N:D OUT.ps", chartCommand},
    {"lensfun-import", 1, 7, "lensfun-import FILE [--lens NAME [--crop C]] [--out P.qllens]", lensfunImportCommand},
    {"lensfun-export", 2, 16,
     "lensfun-export P.qllens OUT.xml --maker M --model M --crop C [--mount M] [--focal-min F] [--focal-max F] "
     "[--aspect 3:2|N]",
     lensfunExportCommand},
    {"batch", 5, 100000,
     "batch --profile P --out DIR [--threads N] [--distort] [--quality 0|1|2] [--format same|EXT] "
     "[--jpeg-quality Q] [--bits 8|16|32] PHOTO...",
     batchCommand},
    {"distortionmap", 3, 3, "distortionmap PHOTO --profile P", distortionMapCommand},
};

int usage() {
  std::fprintf(stderr, "usage:");
  for (const Command& c : kCommands) std::fprintf(stderr, "%s lenscli %s\n", &c == kCommands ? "" : "      ", c.usage);
  return kUsageError;
}

// The number of leading arguments that spell the command's words; 0 when they do not.
int matchWords(const char* words, int argc, char** argv) {
  int used = 0;
  for (const char* w = words; *w; ++used) {
    const char* end = std::strchr(w, ' ');
    size_t n = end ? size_t(end - w) : std::strlen(w);
    if (used >= argc || std::strlen(argv[used]) != n || std::strncmp(argv[used], w, n) != 0) return 0;
    w += end ? n + 1 : n;
  }
  return used;
}

}  // namespace

int main(int argc, char** argv) {
  for (const Command& c : kCommands) {
    int used = matchWords(c.words, argc - 1, argv + 1);
    if (used == 0) continue;
    Args args(argv + 1 + used, argv + argc);
    if (int(args.size()) < c.minArgs || int(args.size()) > c.maxArgs) return usage();
    int status = c.run(args);
    return status < 0 ? usage() : status;
  }
  return usage();
}
