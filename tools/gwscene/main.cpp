// gwscene: a synthetic render-like scene for the denoiser, and the denoiser's engine run on it.
//   gwscene make BASE [--size WxH] [--frames N] [--format qlimg|exr] [--elements] [--spp K] [--seed S]
//       writes BASE_NNNN.<ext> (noisy, with the render elements) and BASE_NNNN_clean.<ext> per frame
//   gwscene denoise IN OUT [--radius R] [--strength S] [--neighbours A,B]
//   gwscene psnr A B
//   gwscene close A B TOLERANCE
//       the share of A's pixels whose colour is within TOLERANCE relative of B's, and the largest
//       relative difference
//
// Noise: each pixel is the mean of K samples at random positions inside the pixel, each with its
// direct light and specular scaled by a random factor uniform in [0.6, 1.4] and its ambient light
// by one in [0.5, 1.5]; one sample in 4000 is a firefly (direct light and specular times 40). The
// clean reference is the mean of the same samples without those factors. noiseLevel is 300 x the
// mean over R, G, B of (T(m + e) - T(m))^2, m the pixel's value, e the standard error of the mean
// that the factors give the samples, and T the denoiser's colour compression.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "denoise/denoiser.h"
#include "denoise/denoiseimage.h"
#include "io/renderimageio.h"
#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/defaultprogress.h"
#include "qutils/framebuffer/regiondata.h"
#include "qutils/timers.h"
#include "renderimage/renderelements.h"
#include "scene.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: gwscene make BASE [--size WxH] [--frames N] [--format qlimg|exr] [--elements] [--spp K] "
               "[--seed S]\n"
               "       gwscene denoise IN OUT [--radius R] [--strength S] [--neighbours A,B]\n"
               "       gwscene psnr A B\n"
               "       gwscene close A B TOLERANCE\n");
  return 2;
}

bool write(QUtils::QLRegionData& region, const std::string& name) {
  QUtils::ErrorChain e;
  std::unique_ptr<RIFileBase> file(newRenderImageFile(name.c_str(), false));
  e = file->Create(name.c_str(), nullptr);
  if (!e.isError()) e = file->WriteHeader(0x20);  // full floats in both formats
  if (!e.isError()) e = file->WTResolution(region.getWidth(), region.getHeight(), 1.0f);
  if (!e.isError()) e = file->WTChannelInfo(&region);
  if (!e.isError()) e = file->WTRegion(&region, 0, 0, 0);
  if (!e.isError()) e = file->Close();
  if (e.isError()) {
    char text[512];
    e.getErrorMessages(text, sizeof text);
    std::fprintf(stderr, "gwscene: writing %s failed: %s\n", name.c_str(), text);
    return false;
  }
  return true;
}

bool parseInt(const char* text, int& out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!*text || *end || v < 0 || v > 1000000) return false;
  out = int(v);
  return true;
}

int make(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string base = argv[2];
  int w = 320, h = 180, frames = 1, spp = 4, seed = 1;
  bool elements = false;
  std::string format = "qlimg";
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--size" && more) {
      if (std::sscanf(argv[++i], "%dx%d", &w, &h) != 2 || w < 1 || h < 1 || w > 16384 || h > 16384) return usage();
    } else if (a == "--frames" && more) {
      if (!parseInt(argv[++i], frames) || frames < 1 || frames > 9999) return usage();
    } else if (a == "--spp" && more) {
      if (!parseInt(argv[++i], spp) || spp < 1 || spp > 4096) return usage();
    } else if (a == "--seed" && more) {
      if (!parseInt(argv[++i], seed)) return usage();
    } else if (a == "--format" && more) {
      format = argv[++i];
      if (format != "qlimg" && format != "exr") return usage();
    } else if (a == "--elements") {
      elements = true;
    } else {
      return usage();
    }
  }
  for (int f = 0; f < frames; ++f) {
    std::unique_ptr<QUtils::QLRegionData> noisy, clean;
    if (!gwscene::makeFrame(w, h, f, spp, seed, elements, noisy, clean)) {
      std::fprintf(stderr, "gwscene: out of memory\n");
      return 1;
    }
    char number[16];
    std::snprintf(number, sizeof number, "_%04d", f);
    const std::string ext = "." + format;
    if (!write(*noisy, base + number + ext) || !write(*clean, base + number + "_clean" + ext)) return 1;
  }
  return 0;
}

// The last run of digits of a name (the frame number), or fallback.
int frameNumber(const char* name, int fallback) {
  const char* end = name + std::strlen(name);
  const char* p = end;
  while (p > name && !(p[-1] >= '0' && p[-1] <= '9')) --p;
  if (p == name) return fallback;
  const char* last = p;
  while (p > name && p[-1] >= '0' && p[-1] <= '9') --p;
  return int(std::strtol(std::string(p, last).c_str(), nullptr, 10));
}

int denoise(int argc, char** argv) {
  if (argc < 4) return usage();
  DenoiseParams params;
  params.resultIntoColour = 1;
  std::vector<std::string> neighbours;
  for (int i = 4; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--radius" && more) {
      params.radius = float(std::atof(argv[++i]));
    } else if (a == "--strength" && more) {
      params.strength = float(std::atof(argv[++i]));
    } else if (a == "--neighbours" && more) {
      std::string list = argv[++i];
      size_t at = 0;
      while (at <= list.size()) {
        const size_t comma = list.find(',', at);
        const std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!item.empty()) neighbours.push_back(item);
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
      if (neighbours.size() > 20) return usage();
    } else {
      return usage();
    }
  }
  QUtils::DefaultProgress progress(QUtils::kProgressConsole);
  progress.setVerbosity(2);
  params.progress = &progress;

  std::vector<std::unique_ptr<QUtils::QLRegionData>> regions;
  std::vector<int> frames;
  std::vector<const char*> names = {argv[2]};
  for (const std::string& n : neighbours) names.push_back(n.c_str());
  for (size_t i = 0; i < names.size(); ++i) {
    regions.emplace_back(new QUtils::QLRegionData);
    if (!readImageFile(&progress, names[i], regions.back().get())) return 1;
    frames.push_back(frameNumber(names[i], int(i)));
  }
  std::vector<QUtils::QLRegionData*> pointers;
  for (auto& r : regions) pointers.push_back(r.get());

  std::unique_ptr<QUtils::Denoiser> engine(QUtils::createDenoiser(0, "", nullptr, &progress));
  QUtils::ErrorChain e;
  engine->denoise(e, params, int(pointers.size()), pointers.data(), frames.data());
  if (e.isError()) {
    printFileError(&progress, e, "Denoising");
    return 1;
  }
  std::printf("engine time: %.3f s\n", double(engine->getTotalTime()) / 1000.0);
  return writeImageFile(&progress, regions[0].get(), argv[3]).isError() ? 1 : 0;
}

int psnr(int argc, char** argv) {
  if (argc != 4) return usage();
  QUtils::DefaultProgress progress(QUtils::kProgressConsole);
  progress.setVerbosity(1);
  QUtils::QLRegionData a, b;
  if (!readImageFile(&progress, argv[2], &a) || !readImageFile(&progress, argv[3], &b)) return 1;
  double linear = 0, srgb = 0;
  if (!gwscene::colourPsnr(a, b, linear, srgb)) {
    std::fprintf(stderr, "gwscene: the images need colour channels of one size\n");
    return 1;
  }
  std::printf("psnr linear %.3f dB srgb %.3f dB\n", linear, srgb);
  return 0;
}

int closeness(int argc, char** argv) {
  if (argc != 5) return usage();
  char* end = nullptr;
  const double tolerance = std::strtod(argv[4], &end);
  if (!*argv[4] || *end || !(tolerance >= 0)) return usage();
  QUtils::DefaultProgress progress(QUtils::kProgressConsole);
  progress.setVerbosity(1);
  QUtils::QLRegionData a, b;
  if (!readImageFile(&progress, argv[2], &a) || !readImageFile(&progress, argv[3], &b)) return 1;
  double share = 0, largest = 0;
  if (!gwscene::colourCloseness(a, b, tolerance, share, largest)) {
    std::fprintf(stderr, "gwscene: the images need colour channels of one size\n");
    return 1;
  }
  std::printf("close %.6f largest %.6g\n", share, largest);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "make") return make(argc, argv);
  if (command == "denoise") return denoise(argc, argv);
  if (command == "psnr") return psnr(argc, argv);
  if (command == "close") return closeness(argc, argv);
  return usage();
}
