/*
 * Turns reader callbacks into something a test can compare, and makes the files that go into the
 * reader. RecordingCallback formats a call into one line and appends it under a shared mutex;
 * pixel calls go into a map by channel index, so text() doesn't depend on the order in which
 * threads deliver channels. RegionCallback needs the image size, then the channel count, then
 * addChannel before pixels, and copies them under one mutex per channel. Builder and deflate put
 * file bytes together, VecStream serves them with an optional failure point, and channelBytes
 * reads a filled region back.
 */
#include "recordingcallback.h"

#include <zlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "qutils/bufstream.h"
#include "qutils/chunkedbuffer.h"
#include "qutils/stringhashtable.h"

namespace ritest {

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 511 characters is cut, since vsnprintf ends its output within the 512 bytes.
std::string format(const char* fmt, ...) {
  char buffer[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buffer, sizeof(buffer), fmt, args);
  va_end(args);
  return buffer;
}

}  // namespace

int VecStream::open() {
  opened = true;
  pos = 0;
  return 0;
}

int VecStream::close() {
  opened = false;
  return 0;
}

// Grows the vector first, so a write from a position past the end leaves a gap of zeros before it.
int VecStream::write(const void* buffer, int count, int& written) {
  written = count;
  if (pos + count > int64_t(bytes.size())) bytes.resize(size_t(pos + count));
  if (count > 0) std::memcpy(bytes.data() + pos, buffer, size_t(count));
  pos += count;
  return 0;
}

// With 100 bytes, failAt 50 and pos 40, a read of 20 delivers 10 bytes together with failCode and
// leaves pos at 50. A read that ends exactly at 50 still succeeds.
int VecStream::read(void* buffer, int count, int& got) {
  int64_t end = std::min<int64_t>(pos + std::max(count, 0), int64_t(bytes.size()));
  bool fail = failAt >= 0 && end > failAt;
  // The max keeps end from falling behind pos when the position is already beyond failAt; the read
  // then gives no bytes.
  if (fail) end = std::max(pos, failAt);
  got = int(std::max<int64_t>(0, end - pos));
  if (got > 0) std::memcpy(buffer, bytes.data() + pos, size_t(got));
  pos += got;
  return fail ? failCode : 0;
}

int VecStream::seekSet(int64_t p) {
  if (p < 0) return -1;
  pos = p;
  return 0;
}

int VecStream::truncate() {
  if (pos < int64_t(bytes.size())) bytes.resize(size_t(pos));
  return 0;
}

// The line is recorded before the answer is decided, so text() shows a refused call too. An empty
// refuse matches no operation.
bool RecordingCallback::accept(const char* operation, const std::string& line) {
  std::lock_guard<std::mutex> hold(lock);
  calls.push_back(line);
  return refuse != operation;
}

int RecordingCallback::filterTag(const RITagHeader& tag) {
  auto it = filter.find(tag.id);
  return it == filter.end() ? 1 : it->second;
}

int RecordingCallback::setImageSize(int width, int height, float pixelAspect) {
  return accept("setImageSize", format("size %dx%d %g", width, height, pixelAspect));
}

int RecordingCallback::setChannelCount(int count) {
  return accept("setChannelCount", format("channels %d", count));
}

int RecordingCallback::addChannel(int index, int type, int id, const char* name) {
  {
    // This lock has to end with its block: accept() takes the same mutex, which is not recursive,
    // and would deadlock.
    std::lock_guard<std::mutex> hold(lock);
    types[index] = type;
  }
  return accept("addChannel", format("channel %d type %d id %d %s", index, type, id, name));
}

// Pixels are copied before the lock is taken, so parallel channels wait for each other only while
// storing. A second call for the same index replaces the first, though pixelCalls counts both.
int RecordingCallback::writePixels(QUtils::ChunkedBuffer* buffer, int pixelCount, int index, int x0, int y0,
                                   int width, int height, int aux1, int aux2) {
  Pixels p;
  p.call = format("pixels %d n %d at %d,%d %dx%d aux %d %d", index, pixelCount, x0, y0, width, height, aux1, aux2);
  for (int k = 0; k < pixelCount; ++k)
    p.bytes.insert(p.bytes.end(), buffer->element(k), buffer->element(k) + buffer->bytesPerPixel);
  std::lock_guard<std::mutex> hold(lock);
  ++pixelCalls;
  pixels[index] = std::move(p);
  return refuse != "writePixels";
}

bool RecordingCallback::setCameraInfo(const CameraInfo& camera) {
  return accept("setCameraInfo", format("camera %g %d %g %g", camera.cameraTransform[5], camera.cameraProjection,
                                        camera.cameraFov, camera.cameraFNumber));
}

// The hash table is sorted through a map so that the line doesn't depend on its iteration order.
bool RecordingCallback::setQuilonInfo(QUtils::StringHashTable& info) {
  std::map<std::string, std::string> sorted;
  for (auto it = info.begin(); it != info.end(); it.next())
    sorted[it.key()] = it.value().ptr() ? it.value().ptr() : "(null)";
  std::string line = "info";
  for (auto& [k, v] : sorted) line += " " + k + "=" + v;
  return accept("setQuilonInfo", line);
}

bool RecordingCallback::setRenderRegion(const RenderRegion& r) {
  return accept("setRenderRegion",
                format("region %d %d %d %d %d", r.values[0], r.values[1], r.values[2], r.values[3], r.values[4]));
}

bool RecordingCallback::setPreview(QUtils::ChunkedBuffer* buffer, int pixelCount, int width, int height) {
  std::string line = format("preview %d %dx%d", pixelCount, width, height);
  for (int k = 0; k < pixelCount && k < 16; ++k)
    line += format(" %02x%02x%02x", buffer->element(k)[0], buffer->element(k)[1], buffer->element(k)[2]);
  return accept("setPreview", line);
}

// The callback owns the text: it is copied into the line, then freed, and the pointer is cleared
// so the caller's record keeps no dangling address.
bool RecordingCallback::setSceneInfo(SceneInfo& scene) {
  std::string line = format("scene %d %s", scene.value, scene.text ? scene.text : "(null)");
  delete[] scene.text;
  scene.text = nullptr;
  return accept("setSceneInfo", line);
}

// Null is a question, answered without a record; a real note is recorded and accepted even when
// refuse names readNote.
bool RecordingCallback::readNote(const char* text) {
  if (!text) return readTheNote;
  accept("readNote", std::string("note ") + text);
  return true;
}

bool RecordingCallback::setMarker(int marker) { return accept("setMarker", format("marker %d", marker)); }

// Bytes are appended by size, not as a C string, so zeros inside them survive. The short name is
// mapped to the setter's name because refuse is compared with that.
bool RecordingCallback::blob(const char* name, PBufStream& s) {
  std::string line = format("%s at %lld size %lld:", name, (long long)s.tell(), (long long)s.getSize());
  line.append(reinterpret_cast<const char*>(s.getBuffer()), size_t(s.getSize()));
  const char* op = !std::strcmp(name, "stamp")         ? "setStamp"
                   : !std::strcmp(name, "overlay")     ? "setOverlayTexts"
                   : !std::strcmp(name, "settings")    ? "setQuilonSettings"
                   : !std::strcmp(name, "corrections") ? "setColorCorrections"
                   : !std::strcmp(name, "rtsettings")  ? "setQuilonRTSettings"
                                                       : "setLightCache";
  return accept(op, line);
}

// Takes no lock, so call it once the callbacks are over. The sum depends on byte order: bytes 1, 2
// give 1, then 16777619 ^ 2, printed as 01000191.
std::string RecordingCallback::text() const {
  std::string out;
  for (const std::string& c : calls) out += c + "\n";
  for (const auto& [index, p] : pixels) {
    uint32_t sum = 0;
    for (uint8_t b : p.bytes) sum = sum * 16777619u ^ b;
    out += p.call + format(" sum %08x\n", sum);
  }
  return out;
}

int RegionCallback::setImageSize(int width, int height, float) {
  QUtils::ImageRect rect;
  rect.set(0, 0, width, height);
  region.setRegion(rect);
  return 1;
}

int RegionCallback::setChannelCount(int count) {
  if (count < 0 || count > 4096) return 0;
  region.setNumChannels(count);
  locks.clear();
  // Mutexes can't be moved, so the vector holds pointers to them and can still grow.
  for (int i = 0; i < count; ++i) locks.push_back(std::make_unique<std::mutex>());
  return 1;
}

int RegionCallback::addChannel(int index, int type, int id, const char* name) {
  if (index < 0 || index >= region.channels.count || type < 1 || type > 6) return 0;
  region.setChannelInfo(index, type, id, name);
  region.allocateChannelBuffer(index);
  return 1;
}

int RegionCallback::writePixels(QUtils::ChunkedBuffer* buffer, int pixelCount, int index, int x0, int y0, int width,
                                int height, int, int) {
  if (index < 0 || index >= region.channels.count || !region.channels[index].buffer) return 0;
  // The product is taken in 64 bits; in 32 bits 65536 x 65536 would wrap to 0 and match an empty
  // buffer.
  if (int64_t(width) * height != pixelCount || x0 < 0 || y0 < 0 || x0 + width > region.width ||
      y0 + height > region.height)
    return 0;
  std::lock_guard<std::mutex> hold(*locks[size_t(index)]);
  region.writeChannelPixels(buffer, region.channels[index].type, index, x0, y0, width, height);
  return 1;
}

namespace {
void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
}  // namespace

// Writes 32 bytes: the magic and seven words, with the 64-bit index offset at byte 12 left zero.
Builder::Builder(uint32_t flags, const char* magic) {
  b.insert(b.end(), magic, magic + 4);
  for (uint32_t v : {1u, 3u, 0u, 0u, flags, 0u, 0u}) put32(b, v);
}

// An explicit size goes into the header only; the payload is still written whole, which makes
// records whose size is wrong. Parameters are padded or cut to eight, keeping the header at 40
// bytes.
Builder& Builder::rec(uint32_t id, std::vector<uint32_t> p, const std::vector<uint8_t>& payload, int64_t size) {
  put32(b, id);
  put32(b, size >= 0 ? uint32_t(size) : uint32_t(40 + payload.size()));
  p.resize(8);
  for (uint32_t v : p) put32(b, v);
  b.insert(b.end(), payload.begin(), payload.end());
  return *this;
}

std::vector<uint8_t> deflate(const std::vector<uint8_t>& raw) {
  // Holds the capacity going in; compress2 replaces it with the real length, to which the result
  // is then cut.
  uLongf n = compressBound(uLong(raw.size()));
  std::vector<uint8_t> out(n);
  compress2(out.data(), &n, raw.data(), uLong(raw.size()), Z_DEFAULT_COMPRESSION);
  out.resize(n);
  return out;
}

std::vector<uint8_t> channelBytes(const QUtils::QLRegionData& region, int index) {
  std::vector<uint8_t> out;
  const QUtils::ChunkedBuffer* b = region.channels[index].buffer;
  if (!b) return out;
  for (int k = 0; k < region.width * region.height; ++k)
    out.insert(out.end(), b->element(k), b->element(k) + b->bytesPerPixel);
  return out;
}

}  // namespace ritest
