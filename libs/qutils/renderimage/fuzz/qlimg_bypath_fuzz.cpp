// Any bytes as a .qlimg file on disk, asked by path: its note, settings, a small preview (stored,
// or made from the colour channel with and without keep aspect), a preview bitmap from its index
// records, a read with one and with three decoding threads (which must give the same code and
// reason), and a note replaced in a copy.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "image/fuzz/fuzzfiles.h"
#include "qutils/bufstream.h"
#include "renderimage/RIFile.h"
#include "renderimage/RIFileMT.h"
#include "renderimage/callbacks/qlimgcallbacks.h"
#include "renderimage/preview/previewconvert.h"

namespace {

// Takes every record as it comes.
struct Accepting : RIFileCallback {
  int setImageSize(int, int, float) override { return 1; }
  int setChannelCount(int) override { return 1; }
  int addChannel(int, int, int, const char*) override { return 1; }
  int writePixels(QUtils::ChunkedBuffer*, int, int, int, int, int, int, int, int) override { return 1; }
};

// The read's code and reason.
std::string readWith(RIFile& file, const std::string& path) {
  Accepting callback;
  if (file.Open(path.c_str(), nullptr).isError()) return "not opened";
  const int result = file.Read(callback);
  const QUtils::ErrorChain reason = file.lastReadError();
  std::string answer = std::to_string(result);
  if (reason.isError()) answer += std::string(" ") + reason.getRecord()->message;
  file.Close();
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = Fuzz::scratchName("bypath", ".qlimg");
  static const std::string copy = Fuzz::scratchName("bypath_copy", ".qlimg");
  if (!Fuzz::writeScratch(path, data, size) || !Fuzz::writeScratch(copy, data, size)) return 0;

  char note[64];
  ReadQLIMGNote(path.c_str(), note, sizeof(note));
  PBufStream settings;
  ReadQLIMGSettings(path.c_str(), &settings);
  const unsigned char background[3] = {10, 20, 30};
  std::vector<unsigned char> preview(17 * 9 * 3);
  QLIMGInfo info;
  ReadQLIMGPreview(path.c_str(), 17, 9, preview.data(), &info, true, background, nullptr);
  ReadQLIMGPreview(path.c_str(), 9, 17, preview.data(), nullptr, false, background, nullptr);

  RIFile file;
  if (!file.Open(path.c_str(), nullptr).isError()) {
    if (file.ReadInfoTags() == 0) {
      CCPreviewInfo ccInfo;
      delete[] CreateColorCorrectedPreview(file, 8, 6, size > 40 ? data[40] % 7 : 2, &ccInfo, nullptr);
    }
    file.Close();
  }

  static RIFileMT threaded(nullptr, 3);
  RIFile sequential;
  if (readWith(threaded, path) != readWith(sequential, path)) __builtin_trap();

  ReplaceQLIMGNote(copy.c_str(), "a replaced note", 0, &info);
  ReadQLIMGNote(copy.c_str(), note, sizeof(note));
  return 0;
}
