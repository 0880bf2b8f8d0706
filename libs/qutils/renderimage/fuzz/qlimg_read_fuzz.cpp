// Any bytes as a .qlimg file: the first byte picks whether the note is read or rewritten; the rest
// is opened from memory and read through a callback that touches every pixel it is given, with one
// and with three decoding threads, which must give the same code and reason and, when the read
// succeeds on an image of at most 256 x 256 pixels, the same pixels where records overlap; then
// its index is loaded for appending on a copy.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qutils/bufstream.h"
#include "qutils/chunkedbuffer.h"
#include "qutils/stringhashtable.h"
#include "renderimage/RIFileMT.h"

namespace {

class Touching : public RIFileCallback {
 public:
  bool rewriteNote = false;
  uint32_t sum = 0;
  // What the records leave in each channel (by index and pixel size), later ones over earlier.
  std::map<std::pair<int, int>, std::vector<uint8_t>> canvas;
  int setImageSize(int w, int h, float) override {
    width = w > 0 && h > 0 && w <= 256 && h <= 256 ? w : 0;
    height = h;
    return 1;
  }
  int setChannelCount(int count) override { return count >= 0; }
  int addChannel(int, int, int, const char* name) override { return name != nullptr; }
  int writePixels(QUtils::ChunkedBuffer* pixels, int n, int index, int x0, int y0, int w, int, int, int) override {
    uint32_t local = 0;
    for (int k = 0; k < n; ++k) local += pixels->element(k)[pixels->bytesPerPixel - 1];
    std::lock_guard<std::mutex> hold(lock);
    sum += local;
    if (width > 0 && w > 0) {
      const int bpp = pixels->bytesPerPixel;
      std::vector<uint8_t>& c = canvas[{index, bpp}];
      c.resize(size_t(width) * size_t(height) * size_t(bpp));
      for (int k = 0; k < n; ++k) {
        const int64_t x = int64_t(x0) + k % w, y = int64_t(y0) + k / w;
        if (x >= 0 && y >= 0 && x < width && y < height)
          std::memcpy(&c[size_t((y * width + x) * bpp)], pixels->element(k), size_t(bpp));
      }
    }
    return 1;
  }
  bool setPreview(QUtils::ChunkedBuffer* pixels, int n, int, int) override {
    for (int k = 0; k < n; ++k) sum += pixels->element(k)[2];
    return true;
  }
  bool setQuilonInfo(QUtils::StringHashTable& info) override {
    for (auto it = info.begin(); it != info.end(); it.next()) sum += uint32_t(it.value().length());
    return true;
  }
  bool setStamp(PBufStream& s) override { return touch(s); }
  bool setLightCache(PBufStream& s) override { return touch(s); }
  bool readNote(const char* text) override {
    if (!text) return !rewriteNote;
    while (*text) sum += uint8_t(*text++);
    return true;
  }
  const char* getNoteText() override { return "fuzz"; }

 private:
  bool touch(PBufStream& s) {
    for (int64_t i = 0; i < s.getSize(); ++i) sum += s.getBuffer()[i];
    return true;
  }
  std::mutex lock;
  int width = 0, height = 0;
};

// The read's code and reason, then what the channels hold.
std::string readCopy(RIFileMT& file, const uint8_t* data, size_t size, bool rewriteNote) {
  std::vector<uint8_t> bytes(data, data + size);
  PBufStream stream;
  stream.setBuffer(bytes.empty() ? nullptr : bytes.data(), int64_t(bytes.size()));
  stream.open();
  Touching callback;
  callback.rewriteNote = rewriteNote;
  file.Open("fuzz", &stream);
  const int result = file.Read(callback);
  const QUtils::ErrorChain reason = file.lastReadError();
  std::string answer = std::to_string(result);
  if (reason.isError()) answer += std::string(" ") + reason.getRecord()->message;
  // A failed read leaves what it leaves: later records may be decoded before the failure is known.
  for (const auto& [key, bytes] : callback.canvas)
    if (result == 0)
      answer += "\n" + std::to_string(key.first) + " " + std::string(bytes.begin(), bytes.end());
  file.Close();
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 22)) return 0;
  static RIFileMT single(nullptr, 1);
  static RIFileMT threaded(nullptr, 3);
  const bool rewriteNote = data[0] & 2;
  const std::string sequential = readCopy(single, data + 1, size - 1, rewriteNote);
  // The threaded reader answers every file as the sequential one does.
  if (readCopy(threaded, data + 1, size - 1, rewriteNote) != sequential) __builtin_trap();

  std::vector<uint8_t> copy(data + 1, data + size);
  PBufStream appended;
  appended.setBuffer(copy.empty() ? nullptr : copy.data(), int64_t(copy.size()));
  RIFile index;
  index.Append("fuzz", &appended);
  index.ReadInfoTags();
  for (int i = index.nextChannelDataTag(-1); i >= 0; i = index.nextChannelDataTag(i)) index.getInfoTagDataSize(i);
  index.Close();
  return 0;
}
