// qimgtool: test support for the image loaders.
//   qimgtool info FILE                    format id by content, the header record and the status
//   qimgtool load FILE --sink gray|color|float [--dump OUT]
//                                         loads through the extension dispatch; OUT is a PAM file
//                                         (gray, color) or a PFM file (float)
//   qimgtool save IN OUT [--bits N] [--quality N] [--compression N] [--tga-type N] [--interleaved]
//                                         loads IN as a float image and saves it through the image
//                                         writer by OUT's extension (colour only)
//   qimgtool checksum FILE                the checksum text stored in the file's comment
//   qimgtool versions                     the image libraries linked in
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qutils/image/color8bit.h"
#include "qutils/image/defaultimagewriter.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/gray8bit.h"
#include "qutils/image/loaders.h"
#include "qutils/image/writerqueries.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: qimgtool info FILE\n"
               "       qimgtool load FILE --sink gray|color|float [--dump OUT.pam|OUT.pfm]\n"
               "       qimgtool save IN OUT [--bits N] [--quality N] [--compression N] [--tga-type N] "
               "[--interleaved]\n"
               "       qimgtool checksum FILE\n"
               "       qimgtool versions\n");
  return 2;
}

void printStatus(const QUtils::ErrorChain& chain) {
  char text[1024];
  chain.getErrorMessages(text, sizeof text);
  std::printf("status %d: %s\n", chain.getErrorCode(0), text);
}

// Callers pass a record that started as all zeros, so after a failed load the fields that the
// loader did not set print as 0.
void printInfo(const IMGINFO& info) {
  std::printf("width %d height %d bits %d channels %d bytesPerPixel %d\n", info.width, info.height, info.bits,
              info.channels, info.bytesPerPixel);
}

int info(const char* name) {
  QUtils::ErrorChain detection;
  int row = detectImageTypeInternal(&detection, name);
  // row is a place in the loader table, not the format id; a negative row means that no loader was
  // found for the content, and prints -1.
  std::printf("format %d\n", row >= 0 ? int(kImageLoaders[row].formatId) : -1);
  IMGINFO header{};
  // Runs even when detection found nothing; the exit status rests on this call alone.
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
  // Needs rows without padding, since the samples go out in one block: a 4 by 3 RGB image is 36
  // bytes. The cast comes first, so 40000 by 30000 by 3 is not multiplied as int, where it would
  // overflow.
  std::fwrite(data, 1, size_t(width) * height * depth, f);
  return std::fclose(f) == 0;
}

// PFM rows run from the bottom; RGB only.
bool dumpPfm(const char* out, FPImage& image) {
  FILE* f = std::fopen(out, "wb");
  if (!f) return false;
  // The negative scale marks little-endian floats, the order in which a little-endian machine
  // holds them in memory.
  std::fprintf(f, "PF\n%d %d\n-1.0\n", image.getWidth(), image.getHeight());
  for (int y = image.getHeight() - 1; y >= 0; --y)
    for (int x = 0; x < image.getWidth(); ++x) std::fwrite(image.getPixel(x, y), sizeof(float), 3, f);
  // fclose writes out what is still buffered, so its result is part of the success.
  return std::fclose(f) == 0;
}

// The sink decides which image class the loader fills, and so which dump format fits. An unknown
// sink returns before anything is loaded. dumped starts true, so without --dump only the load's
// own status decides the exit status.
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

// Accepts whole numbers from -1000000 to 1000000. Empty text is refused because strtol would leave
// end on the terminator. On overflow strtol returns a limit of long, which lies outside the range,
// so errno need not be read. The value stays as it was on failure.
bool parseInt(const char* text, int& value) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!*text || *end || v < -1000000 || v > 1000000) return false;
  value = int(v);
  return true;
}

// The cast is not checked at run time: the object found under I::ID has to be an I.
template <class I>
I* findInterface(QUtils::ImageWriterInterface* writer) {
  return static_cast<I*>(writer->getPlugin()->getInterface(I::ID));
}

// Applies the options to the writer's settings first, then loads and writes. Reading argv[2] and
// argv[3] relies on the argument count checked in main.
int save(int argc, char** argv) {
  const char* in = argv[2];
  const char* out = argv[3];
  QUtils::ImageWriterInterface* writer = NewImageWriter();
  if (!writer) return 1;
  bool ok = true;
  for (int i = 4; i < argc && ok; ++i) {
    int value = 0;
    // The next argument is tried as a number before the option is known. --interleaved takes none,
    // so it is tested before hasValue; the options that use the value skip it with their own ++i.
    bool hasValue = i + 1 < argc && parseInt(argv[i + 1], value);
    if (std::strcmp(argv[i], "--interleaved") == 0) {
      findInterface<QUtils::TiffSettingsInterface>(writer)->setInterleaved(1);
    } else if (!hasValue) {
      ok = false;
    } else if (std::strcmp(argv[i], "--bits") == 0) {
      // The format to write is not worked out here, so the depth goes to the settings of all four
      // formats.
      findInterface<QUtils::ExrSettingsInterface>(writer)->setBitsPerChannel(value);
      findInterface<QUtils::PngSettingsInterface>(writer)->setBitsPerChannel(value);
      findInterface<QUtils::TiffSettingsInterface>(writer)->setBitsPerChannel(value);
      findInterface<QUtils::SgiSettingsInterface>(writer)->setBitsPerChannel(value);
      ++i;
    } else if (std::strcmp(argv[i], "--quality") == 0) {
      findInterface<QUtils::JpegSettingsInterface>(writer)->setQuality(value);
      ++i;
    } else if (std::strcmp(argv[i], "--compression") == 0) {
      findInterface<QUtils::ExrSettingsInterface>(writer)->setCompression(value);
      findInterface<QUtils::PngSettingsInterface>(writer)->setCompressionLevel(value);
      ++i;
    } else if (std::strcmp(argv[i], "--tga-type") == 0) {
      findInterface<QUtils::TgaSettingsInterface>(writer)->setImageType(value);
      ++i;
    } else {
      ok = false;
    }
  }
  if (!ok) {
    DeleteImageWriter(writer);
    return usage();
  }
  QUtils::ErrorChain result;
  // A null image means that the load failed; result then still holds the load's status, which is
  // printed below. A loaded image belongs to this function.
  FPImage* image = loadFPImage(in, result);
  if (image) {
    // Flag 0x2: the colour (with its alpha) only, no separate alpha file.
    result = writer->write(out, -1, image, 0x2, 0);
    delete image;
  }
  DeleteImageWriter(writer);
  printStatus(result);
  return result.isError() ? 1 : 0;
}

int checksum(const char* name) {
  // Room for 40 characters and the terminating zero.
  char text[41] = {};
  if (!GetImageChecksum(name, text, sizeof text)) {
    std::printf("no checksum\n");
    return 1;
  }
  std::printf("%s\n", text);
  return 0;
}

int versions() {
  QUtils::Table<LibraryVersion> list;
  GetImageLibraryVersions(list);
  for (int i = 0; i < list.count; ++i) std::printf("%s %s\n", list[i].first.ptr(), list[i].second.ptr());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "info") == 0) return info(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "load") == 0) {
    std::string sink = "color";
    const char* dump = nullptr;
    // An option without its value, such as --sink at the end, falls through to the usage text.
    // When an option is repeated, the last one counts.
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
  if (argc >= 4 && std::strcmp(argv[1], "save") == 0) return save(argc, argv);
  if (argc == 3 && std::strcmp(argv[1], "checksum") == 0) return checksum(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "versions") == 0) return versions();
  return usage();
}
