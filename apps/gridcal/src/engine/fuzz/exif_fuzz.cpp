// Feeds bytes to the Exif reader as a TIFF structure, as an APP1 payload and as a file, then asks
// every query. Any answer is fine; crashes, leaks and hangs are not.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "lensengine/exifreader.h"

namespace {

void queryAll(const ExifReader& reader) {
  float focal = 0, focal35 = 0, equivalent = 0, fNumber = 0;
  reader.getFocalLength(focal, focal35, equivalent);
  reader.getFNumber(fNumber);
  uint8_t value[16];
  for (int tag : {256, 271, 305, 306, 33437, 37386, 40962, 41486, 41488, 41989}) {
    reader.getTagValue(tag, value, sizeof value);
    if (const char* text = reader.getStringTag(tag)) (void)text[0];
  }
  int tag = 0;
  QUtils::CharString text;
  for (int i = -1; i <= reader.getNumTags() && i < 64; i++) reader.getTagText(i, tag, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int length = size > 0x7fffffff ? 0x7fffffff : int(size);
  {
    ExifReader reader;
    reader.parseTiffData(data, length);
    reader.parseExifSegment(data, length);
    queryAll(reader);
  }
  static const std::string name =
      (std::filesystem::temp_directory_path() / ("lensengine_exif_fuzz_" + std::to_string(getpid()))).string();
  FILE* file = std::fopen(name.c_str(), "wb");
  if (!file) return 0;
  bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
  if (std::fclose(file) == 0 && written) {
    ExifReader reader;
    reader.readFile(name.c_str());
    queryAll(reader);
  }
  std::remove(name.c_str());
  return 0;
}
