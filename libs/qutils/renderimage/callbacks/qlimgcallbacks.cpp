/*
 * Implements the callbacks that pick single records out of a .qlimg file, and the path-based
 * functions built on them. Each function opens an RIFile and passes a callback to Read; filterTag
 * answers 1 or -1 per record header, and the setters keep what arrives. Scene, marker and size
 * collect in DescriptionCallback and go to a QLIMGInfo through describe once reading is over. A
 * preview takes up to two reads of the open file: first for a stored preview, then, if none was
 * drawn, one made from a channel.
 */
#include "renderimage/callbacks/qlimgcallbacks.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "qutils/chunkedbuffer.h"
#include "qutils/filestream.h"
#include "renderimage/RIFile.h"
#include "renderimage/preview/previewconvert.h"

namespace {

constexpr uint32_t kAccessReadWrite = 0xC0000000u;
constexpr uint32_t kShareRead = 1;
constexpr uint32_t kModeExisting = 0;
constexpr int kChunk = 32768;

}  // namespace

int DescriptionCallback::setImageSize(int w, int h, float) {
  width = w, height = h;
  return true;
}

// The text is freed here, so it must come from new[], and the caller finds a null pointer
// afterwards. The copy has to be taken before that.
bool DescriptionCallback::setSceneInfo(SceneInfo& s) {
  scene = s;
  delete[] s.text;
  s.text = nullptr;
  return true;
}

bool DescriptionCallback::setMarker(int m) {
  // The flag tells a stored marker of 0 from no marker at all.
  marker = m, markerPresent = true;
  return true;
}

// Size comes from the arguments, not the fields, so that a caller can report 0 x 0 after a failed
// read. A null info is ignored, and settingsPresent is left for the caller to set.
void DescriptionCallback::describe(QLIMGInfo* info, int w, int h) const {
  if (!info) return;
  info->width = w;
  info->height = h;
  info->sceneValue = scene.value;
  info->sceneText = scene.text ? scene.text : "";
  info->marker = marker;
  info->markerPresent = markerPresent;
}

int ReadNoteCallback::filterTag(const RITagHeader& header) {
  if (header.id != 269) return -1;
  noteFound = true;
  return 1;
}

// Cuts the note to size - 1 bytes and ends it with a zero: with size 8, "long note" becomes "long
// no". A null text leaves the buffer as it was.
bool ReadNoteCallback::readNote(const char* text) {
  if (!text) return true;
  if (!buffer || size <= 0) return true;
  size_t n = strnlen(text, size_t(size - 1));
  std::memcpy(buffer, text, n);
  buffer[n] = 0;
  return true;
}

int ReplaceNoteCallback::filterTag(const RITagHeader& header) {
  switch (header.id) {
    // Remembered from the header alone; ReplaceQLIMGNote uses it to decide whether a note must be
    // appended.
    case 269: noteFound = true; return 1;
    case 256:
    case 267:
    case 278: return 1;
    default: return -1;
  }
}

// Copies the whole source from its start, whatever its position. Sizes above INT_MAX are refused
// because allocate takes an int. An empty source skips loadFrom and counts as success; otherwise
// every byte must have been written.
bool BlobCallback::copy(PBufStream& source, PBufStream& target) {
  int64_t n = source.getSize();
  if (n < 0 || n > INT_MAX) return false;
  target.allocate(int(n));
  target.open();
  source.seekSet(0);
  int64_t got = 0, put = 0;
  int e = n > 0 ? target.loadFrom(&source, n, got, put, kChunk) : 0;
  target.close();
  return e == 0 && put == n;
}

bool BlobCallback::take(PBufStream& source) {
  // Set before the copy, so it says that the record was there, not that its bytes arrived.
  found = true;
  return copy(source, bytes);
}

int ReadPreviewCallback::filterTag(const RITagHeader& header) {
  switch (header.id) {
    case 256:
    case 266:
    case 267:
    case 273:
    case 276:
    case 278: return 1;
    default: return -1;
  }
}

// Fits the stored preview into the target, centred on black. A 200 x 100 preview in a 100 x 100
// target gets scale 0.5, becomes 100 x 50 and starts at row 25. Unusable input returns true with
// previewFound unset and the pixels untouched, so the caller can still build a preview from a
// channel.
bool ReadPreviewCallback::setPreview(QUtils::ChunkedBuffer* stored, int count, int w, int h) {
  // A stored preview without pixels counts as absent.
  if (!stored || w <= 0 || h <= 0 || int64_t(w) * h != count || stored->bytesPerPixel < 3) return true;
  if (previewWidth <= 0 || previewHeight <= 0 || !pixels) return true;
  const float scale = std::min(float(previewWidth) / float(w), float(previewHeight) / float(h));
  // The lower bound of 1 keeps very thin images visible: 1000 x 1 scaled by 0.1 would otherwise
  // have height 0.
  const int sw = std::clamp(int(float(w) * scale), 1, previewWidth);
  const int sh = std::clamp(int(float(h) * scale), 1, previewHeight);
  std::vector<uint32_t> source(static_cast<size_t>(count)), scaled(static_cast<size_t>(sw) * sh);
  for (int i = 0; i < count; ++i) {
    const unsigned char* p = stored->element(i);
    // Packs the first three bytes with full alpha, the first in the lowest bits; the unpacking
    // below relies on that order.
    source[size_t(i)] = 0xFF000000u | uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
  }
  scaleRGBA32Bilinear(w, h, sw, sh, source.data(), scaled.data());
  const int ox = (previewWidth - sw) / 2, oy = (previewHeight - sh) / 2;
  std::memset(pixels, 0, size_t(previewWidth) * previewHeight * 3);
  for (int y = 0; y < sh; ++y)
    for (int x = 0; x < sw; ++x) {
      uint32_t v = scaled[size_t(y) * sw + x];
      unsigned char* out = pixels + (size_t(y + oy) * previewWidth + size_t(x + ox)) * 3;
      unsigned char c[3] = {(unsigned char)(v & 0xFF), (unsigned char)((v >> 8) & 0xFF), (unsigned char)((v >> 16) & 0xFF)};
      if (corrector) {
        // Scaling by 256 both ways returns every byte unchanged if the corrector alters nothing;
        // the clamp catches results outside 0 to 255. The corrector gets the position within the
        // scaled image, without the centring offset.
        float f[3] = {c[0] * (1.0f / 256.0f), c[1] * (1.0f / 256.0f), c[2] * (1.0f / 256.0f)};
        corrector->correctRun(f, nullptr, 1, x, y, 0);
        for (int k = 0; k < 3; ++k) c[k] = (unsigned char)std::clamp(f[k] * 256.0f, 0.0f, 255.0f);
      }
      std::memcpy(out, c, 3);
    }
  previewFound = true;
  return true;
}

bool ReadPreviewCallback::setQuilonSettings(PBufStream&) {
  settingsPresent = true;
  return true;
}

// Paints the whole target before anything is read, so margins and areas without pixels show the
// background, or black if none is given. Without a usable target nothing is written.
MakePreviewCallback::MakePreviewCallback(int previewWidth, int previewHeight, unsigned char* pixels, bool keepAspect,
                                         const unsigned char background[3], bool descriptionOnly,
                                         PixelCorrector* corrector)
    : previewWidth(previewWidth),
      previewHeight(previewHeight),
      pixels(pixels),
      keepAspect(keepAspect),
      descriptionOnly(descriptionOnly),
      corrector(corrector) {
  if (!pixels || previewWidth <= 0 || previewHeight <= 0) return;
  const unsigned char black[3] = {0, 0, 0};
  const unsigned char* c = background ? background : black;
  for (int64_t i = 0; i < int64_t(previewWidth) * previewHeight; ++i) std::memcpy(pixels + i * 3, c, 3);
}

int MakePreviewCallback::filterTag(const RITagHeader& header) {
  if (descriptionOnly && (RIFile::isChannelData(header.id) || header.id == 278)) return -1;
  return 1;
}

// With keepAspect the canvas is the image enlarged on one side to the target's shape, with the
// image centred in it. For 3840 x 2160 into 100 x 100, e is 3840, so the canvas becomes 3840 x
// 3840 with offsetY 840. For 1000 x 2000 into 200 x 100, b is 4000 and offsetX 1500. Products are
// formed in 64 bits, and a side above INT_MAX is refused.
int MakePreviewCallback::setImageSize(int w, int h, float aspect) {
  DescriptionCallback::setImageSize(w, h, aspect);
  canvasWidth = w, canvasHeight = h, offsetX = offsetY = 0;
  if (!keepAspect || w <= 0 || h <= 0 || previewWidth <= 0 || previewHeight <= 0) return true;
  const int64_t e = int64_t(w) * previewHeight / previewWidth;
  if (h < e) {
    if (e > INT_MAX) return false;
    canvasHeight = int(e);
    offsetY = int((e - h) / 2);
    return true;
  }
  const int64_t b = int64_t(h) * previewWidth / previewHeight;
  if (w < b) {
    if (b > INT_MAX) return false;
    canvasWidth = int(b);
    offsetX = int((b - w) / 2);
  }
  return true;
}

int MakePreviewCallback::addChannel(int index, int, int id, const char*) {
  // If several channels match, the last one added is used.
  if (id == 1 || id == 126) channelIndex = index, channelId = id;
  return true;
}

int MakePreviewCallback::writePixels(QUtils::ChunkedBuffer* buffer, int, int index, int x0, int y0, int w, int h,
                                     int, int) {
  // Other channels are passed over without an error, as is everything when no channel matched.
  if (index != channelIndex || channelIndex < 0) return true;
  const unsigned char white[3] = {255, 255, 255};
  PixelCorrector* list[1] = {corrector};
  // Block positions are moved by the centring offset in 64 bits and clamped, since the sum could
  // leave the int range.
  convertChannelForPreview(1, 0, 2, channelId, buffer, nullptr, canvasWidth, canvasHeight,
                           int(std::clamp<int64_t>(int64_t(x0) + offsetX, INT_MIN, INT_MAX)),
                           int(std::clamp<int64_t>(int64_t(y0) + offsetY, INT_MIN, INT_MAX)), w, h, pixels,
                           previewWidth, previewHeight, white, kPreviewClamp, corrector ? list : nullptr,
                           corrector ? 1 : 0, 0, nullptr);
  return true;
}

bool ReadQLIMGNote(const char* path, char* buffer, int size) {
  if (!path || !buffer || size <= 0) return false;
  // Emptied first, so a missing note or a file that does not open leaves an empty string. True
  // means that the file was read, not that it has a note.
  buffer[0] = 0;
  RIFile file;
  if (file.Open(path, nullptr).isError()) return false;
  ReadNoteCallback callback(buffer, size);
  int result = file.Read(callback);
  file.Close();
  return result == 0;
}

// Works in two steps on one stream: Read with a callback that holds the new text, then, if no note
// record was met, an append. Appending to a file that has a note would leave it with two.
bool ReplaceQLIMGNote(const char* path, const char* text, int, QLIMGInfo* info) {
  if (!path || !text) return false;
  // Existing files only: a missing path is not created.
  PFileStream stream;
  stream.setParams(path, kAccessReadWrite, kShareRead, kModeExisting);
  if (stream.open() != 0) return false;
  RIFile file;
  if (file.Open(path, &stream).isError()) {
    stream.close();
    return false;
  }
  ReplaceNoteCallback callback(text);
  const int result = file.Read(callback);
  file.Close();
  // A file that did not read whole is neither cut nor appended to.
  if (result == 0 && !callback.noteFound && !file.Append(path, &stream).isError()) {
    // The info records are read before anything is added; the note is written only if that
    // succeeds.
    if (file.ReadInfoTags() == 0) {
      file.WTNote(text);
    } else {
      stream.close();  // nothing is written by the Close below
    }
    file.Close();
  }
  callback.describe(info, callback.width, callback.height);
  return result == 0;
}

namespace {

// Shared by the three functions below. The answer is the result of Read alone; callback.found is
// not looked at. The copy to the target happens after the file is closed, from the bytes the
// callback kept.
bool readBlob(const char* path, BlobCallback& callback, PBufStream* target) {
  if (!path) return false;
  RIFile file;
  if (file.Open(path, nullptr).isError()) return false;
  int result = file.Read(callback);
  file.Close();
  if (target) BlobCallback::copy(callback.bytes, *target);
  return result == 0;
}

}  // namespace

bool ReadQLIMGSettings(const char* path, PBufStream* settings) {
  if (!settings) return false;
  ReadQuilonSettingsCallback callback;
  return readBlob(path, callback, settings);
}

bool ReadQLIMGRTSettings(const char* path, PBufStream* settings) {
  if (!settings) return false;
  ReadQuilonRTSettingsCallback callback;
  return readBlob(path, callback, settings);
}

bool ReadQLIMGColorCorrections(const char* path, PBufStream* corrections) {
  // Without a stream only the answer is given.
  ReadColorCorrectionsCallback callback(corrections != nullptr);
  return readBlob(path, callback, corrections);
}

// A stored preview wins and is always fitted on black; keepAspect and background only shape one
// made from a channel.
bool ReadQLIMGPreview(const char* path, int previewWidth, int previewHeight, unsigned char* pixels, QLIMGInfo* info,
                      bool keepAspect, const unsigned char background[3], PixelCorrector* corrector) {
  if (!path || !pixels || previewWidth <= 0 || previewHeight <= 0) return false;
  // Keeps three bytes per pixel within an int: 30000 x 30000 is refused.
  if (int64_t(previewWidth) * previewHeight > INT_MAX / 3) return false;
  RIFile file;
  if (file.Open(path, nullptr).isError()) return false;
  ReadPreviewCallback stored(previewWidth, previewHeight, pixels, corrector);
  int result = file.Read(stored);
  // Taken from the first pass, as neither describe nor the second pass fills it in.
  if (info) info->settingsPresent = stored.settingsPresent;
  if (stored.previewFound) {
    file.Close();
    stored.describe(info, stored.width, stored.height);
    return result == 0;
  }
  MakePreviewCallback made(previewWidth, previewHeight, pixels, keepAspect, background, false, corrector);
  // Replaces the result of the first pass, so a failure there does not count if this one succeeds.
  result = file.Read(made);
  file.Close();
  // A failed read reports a size of 0 x 0.
  made.describe(info, result != 0 ? 0 : made.width, result != 0 ? 0 : made.height);
  return result == 0;
}
