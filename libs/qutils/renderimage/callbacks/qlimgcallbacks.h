// Single questions about a .qlimg file by path: its note (read, or rewritten in place or appended),
// its renderer settings, real-time settings, colour corrections, or an RGB preview.
#pragma once

#include <cstdint>
#include <string>

#include "qutils/bufstream.h"
#include "qutils/interfaces/pixelcorrector.h"
#include "renderimage/RIFileBase.h"

struct QLIMGInfo {
  int width = 0;
  int height = 0;
  int sceneValue = 0;
  bool settingsPresent = false;
  int marker = 0;
  bool markerPresent = false;
  std::string sceneText;
};

// The reader's four required operations, answering true.
class AcceptingCallback : public RIFileCallback {
 public:
  int setImageSize(int, int, float) override { return true; }
  int setChannelCount(int) override { return true; }
  int addChannel(int, int, int, const char*) override { return true; }
  int writePixels(QUtils::ChunkedBuffer*, int, int, int, int, int, int, int, int) override { return true; }
};

// Keeps what a file says of itself: image size, scene information and marker.
class DescriptionCallback : public AcceptingCallback {
 public:
  int setImageSize(int w, int h, float) override;
  bool setSceneInfo(SceneInfo& s) override;
  bool setMarker(int m) override;
  // Into the info record (when there is one), with width and height as given.
  void describe(QLIMGInfo* info, int w, int h) const;

  int width = 0, height = 0;
  SceneInfo scene;
  int marker = 0;
  bool markerPresent = false;
};

class ReadNoteCallback : public AcceptingCallback {
 public:
  ReadNoteCallback(char* buffer, int size) : buffer(buffer), size(size) {}
  int filterTag(const RITagHeader& header) override;
  bool readNote(const char* text) override;
  const char* getNoteText() override { return buffer; }

  char* buffer;
  int size;
  bool noteFound = false;
};

class ReplaceNoteCallback : public DescriptionCallback {
 public:
  explicit ReplaceNoteCallback(const char* text) : text(text) {}
  int filterTag(const RITagHeader& header) override;
  bool readNote(const char* t) override { return t != nullptr; }
  const char* getNoteText() override { return text; }

  const char* text;
  bool noteFound = false;
};

// Copies a record's bytes into its own stream.
class BlobCallback : public AcceptingCallback {
 public:
  explicit BlobCallback(uint32_t id) : id(id) {}
  int filterTag(const RITagHeader& header) override { return header.id == id ? 1 : -1; }
  // Sizes the target to the source's bytes, opens it, copies in 32768-byte chunks and closes it.
  static bool copy(PBufStream& source, PBufStream& target);

  uint32_t id;
  PBufStream bytes;
  bool found = false;

 protected:
  bool take(PBufStream& source);
};

class ReadQuilonSettingsCallback : public BlobCallback {
 public:
  ReadQuilonSettingsCallback() : BlobCallback(273) {}
  bool setQuilonSettings(PBufStream& s) override { return take(s); }
};

class ReadQuilonRTSettingsCallback : public BlobCallback {
 public:
  ReadQuilonRTSettingsCallback() : BlobCallback(276) {}
  bool setQuilonRTSettings(PBufStream& s) override { return take(s); }
};

class ReadColorCorrectionsCallback : public BlobCallback {
 public:
  explicit ReadColorCorrectionsCallback(bool hasStream) : BlobCallback(274), hasStream(hasStream) {}
  // Without a caller's stream nothing is copied.
  bool setColorCorrections(PBufStream& s) override { return hasStream ? take(s) : true; }
  bool hasStream;
};

class ReadPreviewCallback : public DescriptionCallback {
 public:
  ReadPreviewCallback(int previewWidth, int previewHeight, unsigned char* pixels, PixelCorrector* corrector)
      : previewWidth(previewWidth), previewHeight(previewHeight), pixels(pixels), corrector(corrector) {}
  int filterTag(const RITagHeader& header) override;
  bool setPreview(QUtils::ChunkedBuffer* stored, int count, int w, int h) override;
  bool setQuilonSettings(PBufStream&) override;

  int previewWidth, previewHeight;
  unsigned char* pixels;
  PixelCorrector* corrector;
  bool previewFound = false, settingsPresent = false;
};

class MakePreviewCallback : public DescriptionCallback {
 public:
  MakePreviewCallback(int previewWidth, int previewHeight, unsigned char* pixels, bool keepAspect,
                      const unsigned char background[3], bool descriptionOnly, PixelCorrector* corrector);
  int filterTag(const RITagHeader& header) override;
  int setImageSize(int w, int h, float) override;
  int addChannel(int index, int type, int id, const char* name) override;
  int writePixels(QUtils::ChunkedBuffer* buffer, int n, int index, int x0, int y0, int w, int h, int, int) override;
  void* getPixels() override { return pixels; }

  int canvasWidth = 0, canvasHeight = 0;
  int previewWidth, previewHeight;
  unsigned char* pixels;
  bool keepAspect;
  int offsetX = 0, offsetY = 0;
  bool descriptionOnly;
  int channelIndex = -1, channelId = 0;
  PixelCorrector* corrector;
};

bool ReadQLIMGNote(const char* path, char* buffer, int size);
bool ReplaceQLIMGNote(const char* path, const char* text, int unused, QLIMGInfo* info);
bool ReadQLIMGSettings(const char* path, PBufStream* settings);
bool ReadQLIMGRTSettings(const char* path, PBufStream* settings);
bool ReadQLIMGColorCorrections(const char* path, PBufStream* corrections);
// An RGB preview of exactly previewWidth x previewHeight pixels.
bool ReadQLIMGPreview(const char* path, int previewWidth, int previewHeight, unsigned char* pixels, QLIMGInfo* info,
                      bool keepAspect, const unsigned char background[3], PixelCorrector* corrector);
