// Reader callbacks for the tests, the fuzz target and qlimgtool: one that records every call as a
// line of text (pixels apart, by channel), and one that fills a region as the denoiser does.
// Both take writePixels calls for different channels at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qutils/framebuffer/regiondata.h"
#include "qutils/stream.h"
#include "renderimage/RIFileBase.h"

namespace ritest {

// A file in memory, readable and writable, that can cut itself: reads that reach failAt answer
// failCode with the bytes before it.
class VecStream : public PStream {
 public:
  std::vector<uint8_t> bytes;
  int64_t pos = 0;
  int64_t failAt = -1;
  int failCode = 5;
  bool opened = true;

  VecStream() = default;
  explicit VecStream(std::vector<uint8_t> b) : bytes(std::move(b)) {}
  int open() override;
  int close() override;
  int flush() override { return 0; }
  int write(const void* buffer, int count, int& written) override;
  int read(void* buffer, int count, int& got) override;
  int seekSet(int64_t p) override;
  int seekCur(int64_t d) override { return seekSet(pos + d); }
  int seekEnd(int64_t d) override { return seekSet(int64_t(bytes.size()) + d); }
  int64_t getSize() override { return int64_t(bytes.size()); }
  int truncate() override;
  int64_t tell() override { return pos; }
  int eof() override { return pos >= int64_t(bytes.size()); }
  int isOpen() override { return opened; }
};

class RecordingCallback : public RIFileCallback {
 public:
  struct Pixels {
    std::string call;  // the parameters, as a line
    std::vector<uint8_t> bytes;
  };

  // Answers of filterTag by record id (others: 1).
  std::map<uint32_t, int> filter;
  // The operation to refuse ("setImageSize", "writePixels", ...), empty for none.
  std::string refuse;
  // What readNote(null) answers and the note written back when it is false.
  bool readTheNote = true;
  std::string noteText;

  std::vector<std::string> calls;
  std::map<int, Pixels> pixels;  // by running index
  std::map<int, int> types;      // channel types by index, from addChannel
  int pixelCalls = 0;

  int filterTag(const RITagHeader& tag) override;
  int setImageSize(int width, int height, float pixelAspect) override;
  int setChannelCount(int count) override;
  int addChannel(int index, int type, int id, const char* name) override;
  int writePixels(QUtils::ChunkedBuffer* buffer, int pixelCount, int index, int x0, int y0, int width, int height,
                  int aux1, int aux2) override;
  bool setCameraInfo(const CameraInfo& camera) override;
  bool setQuilonInfo(QUtils::StringHashTable& info) override;
  bool setRenderRegion(const RenderRegion& region) override;
  bool setPreview(QUtils::ChunkedBuffer* buffer, int pixelCount, int width, int height) override;
  bool setSceneInfo(SceneInfo& scene) override;
  bool setStamp(PBufStream& s) override { return blob("stamp", s); }
  bool readNote(const char* text) override;
  const char* getNoteText() override { return noteText.c_str(); }
  bool setOverlayTexts(PBufStream& s) override { return blob("overlay", s); }
  bool setQuilonSettings(PBufStream& s) override { return blob("settings", s); }
  bool setColorCorrections(PBufStream& s) override { return blob("corrections", s); }
  bool setQuilonRTSettings(PBufStream& s) override { return blob("rtsettings", s); }
  bool setLightCache(PBufStream& s) override { return blob("lightcache", s); }
  bool setMarker(int marker) override;

  // Every call in order with the pixel calls by channel index at the end.
  std::string text() const;

 private:
  bool accept(const char* operation, const std::string& line);
  bool blob(const char* name, PBufStream& s);
  std::mutex lock;
};

// Fills a region channel by channel, each channel's pixels under its own lock.
class RegionCallback : public RIFileCallback {
 public:
  QUtils::QLRegionData region;
  int setImageSize(int width, int height, float pixelAspect) override;
  int setChannelCount(int count) override;
  int addChannel(int index, int type, int id, const char* name) override;
  int writePixels(QUtils::ChunkedBuffer* buffer, int pixelCount, int index, int x0, int y0, int width, int height,
                  int aux1, int aux2) override;

 private:
  std::vector<std::unique_ptr<std::mutex>> locks;
};

// A .qlimg file put together byte by byte.
struct Builder {
  std::vector<uint8_t> b;
  explicit Builder(uint32_t flags = 1, const char* magic = "PMQL");
  // A record; a negative size means 40 plus the payload.
  Builder& rec(uint32_t id, std::vector<uint32_t> p, const std::vector<uint8_t>& payload = {}, int64_t size = -1);
};

// compress2 at the default level.
std::vector<uint8_t> deflate(const std::vector<uint8_t>& raw);

// The pixel bytes of a region channel, in row order.
std::vector<uint8_t> channelBytes(const QUtils::QLRegionData& region, int index);

}  // namespace ritest
