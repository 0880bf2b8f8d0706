// qimgtool: test support for the image loaders.
//   qimgtool info FILE                    format id by content, the header record and the status
//   qimgtool load FILE --sink gray|color|float [--dump OUT]
//                                         loads through the extension dispatch; OUT is a PAM file
//                                         (gray, color) or a PFM file (float)
#include <cstdio>
#include <cstring>
#include <string>

#include "qutils/image/color8bit.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/gray8bit.h"
#include "qutils/image/loaders.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: qimgtool info FILE\n"
               "       qimgtool load FILE --sink gray|color|float [--dump OUT.pam|OUT.pfm]\n");
  return 2;
}

void printStatus(const QUtils::ErrorChain& chain) {
  char text[1024];
  chain.getErrorMessages(text, sizeof text);
  std::printf("status %d: %s\n", chain.getErrorCode(0), text);
}

void printInfo(const IMGINFO& info) {
  std::printf("width %d height %d bits %d channels %d bytesPerPixel %d\n", info.width, info.height, info.bits,
              info.channels, info.bytesPerPixel);
}

int info(const char* name) {
  QUtils::ErrorChain detection;
  int row = detectImageTypeInternal(&detection, name);
  std::printf("format %d\n", row >= 0 ? int(kImageLoaders[row].formatId) : -1);
  IMGINFO header{};
  QUtils::ErrorChain result = LoadImageHeader(name, &header);
  printInfo(header);
  printStatus(result);
  return result.getErrorCode(0) == 0 ? 0 : 1;
}

bool dumpPam(const char* out, int width, int height, int depth, const uint8_t* data) {
  FILE* f = std::fopen(out, "wb");
  if (!f) return false;
  std::fprintf(f, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n", width, height, depth,
               depth == 1 ? "GRAYSCALE" : "RGB");
  std::fwrite(data, 1, size_t(width) * height * depth, f);
  return std::fclose(f) == 0;
}

// PFM rows run from the bottom; RGB only.
bool dumpPfm(const char* out, FPImage& image) {
  FILE* f = std::fopen(out, "wb");
  if (!f) return false;
  std::fprintf(f, "PF\n%d %d\n-1.0\n", image.getWidth(), image.getHeight());
  for (int y = image.getHeight() - 1; y >= 0; --y)
    for (int x = 0; x < image.getWidth(); ++x) std::fwrite(image.getPixel(x, y), sizeof(float), 3, f);
  return std::fclose(f) == 0;
}

int load(const char* name, const std::string& sink, const char* dump) {
  IMGINFO header{};
  QUtils::ErrorChain result;
  bool dumped = true;
  if (sink == "gray") {
    Gray8bit image;
    result = LoadImageFileSimple(name, &image, &header);
    if (dump && result.getErrorCode(0) == 0) dumped = dumpPam(dump, image.width, image.height, 1, image.data);
  } else if (sink == "color") {
    Color8Bit image;
    result = LoadImageFileSimple(name, &image, &header);
    if (dump && result.getErrorCode(0) == 0) dumped = dumpPam(dump, image.width, image.height, 3, image.data);
  } else if (sink == "float") {
    FPImage image;
    result = LoadImageFileSimple(name, &image, &header);
    if (dump && result.getErrorCode(0) == 0) dumped = dumpPfm(dump, image);
  } else {
    return usage();
  }
  printInfo(header);
  printStatus(result);
  if (!dumped) std::fprintf(stderr, "qimgtool: cannot write %s\n", dump);
  return result.getErrorCode(0) == 0 && dumped ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "info") == 0) return info(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "load") == 0) {
    std::string sink = "color";
    const char* dump = nullptr;
    for (int i = 3; i < argc; ++i) {
      if (std::strcmp(argv[i], "--sink") == 0 && i + 1 < argc)
        sink = argv[++i];
      else if (std::strcmp(argv[i], "--dump") == 0 && i + 1 < argc)
        dump = argv[++i];
      else
        return usage();
    }
    return load(argv[2], sink, dump);
  }
  return usage();
}
