// The multi-channel OpenEXR render image file: a scan-line file (optionally one part per render
// element) or a tiled file written one region per tile, and a reader that regroups EXR channels
// into render-element channels. ExrFile forwards every operation to a file data object.
#pragma once

#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfMultiPartOutputFile.h>
#include <OpenEXR/ImfTiledOutputFile.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "qutils/charstring.h"
#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/regionchannelcallback.h"
#include "qutils/image/exrfiles.h"
#include "qutils/stringhashtable.h"
#include "qutils/table.h"
#include "renderimage/RIFileBase.h"

namespace QUtils {
class ThreadManager;
}

// Scan-line output file of several parts on the library's output stream.
class EXRMultiPartOutputFile : public EXROutputFileOn<Imf::MultiPartOutputFile> {
 public:
  EXRMultiPartOutputFile(const char* fileName, const Imf::Header* headers, int parts, bool overrideSharedAttributes,
                         int threads);
  ~EXRMultiPartOutputFile() override;
};

// Tiled output file on the library's output stream.
class EXRTiledOutputFile : public EXROutputFileOn<Imf::TiledOutputFile> {
 public:
  EXRTiledOutputFile(const char* fileName, const Imf::Header& header, int threads);
  ~EXRTiledOutputFile() override;
};

// Describes one channel of a region for setChannels; no pixel or fragment work.
class ExrRegionChannelCallback : public QUtils::RegionChannelCallback {
 public:
  ExrRegionChannelCallback(int type, int id, const char* name) : type(type), id(id), name(name) {}
  void initPixels(void* pixels, int count) override;
  int getType() override { return type; }
  int getId() override { return id; }
  const char* getName() override { return name.ptr(); }
  int getFlags() override { return 0; }

  int type = 1;
  int id = -1;
  QUtils::CharString name;
};

// Replaces each of the n floats at pixels by its nearest half value (ties to even), stored in
// the first two bytes of the float's own 4-byte slot.
void convertFloatsToHalfInPlace(void* pixels, size_t n);

class ExrFileDataBase {
 public:
  ExrFileDataBase();
  virtual ~ExrFileDataBase();
  ExrFileDataBase(const ExrFileDataBase&) = delete;
  ExrFileDataBase& operator=(const ExrFileDataBase&) = delete;

  virtual QUtils::ErrorChain create() = 0;
  virtual QUtils::ErrorChain close() = 0;
  virtual QUtils::ErrorChain setCameraInfo(const CameraInfo& camera);
  virtual QUtils::ErrorChain setQuilonInfo(const QUtils::StringHashTable& table);
  virtual QUtils::ErrorChain setChannels(const RegionChannelList* list) = 0;
  virtual void setFlags(int flags);
  virtual void setCompression(int value);
  virtual void setCropToAlpha(int value);
  virtual void setFileName(const char* name);
  virtual QUtils::ErrorChain setExtraAttributes(const char* text);
  virtual QUtils::ErrorChain writeRegion(QUtils::QLRegionData* region) = 0;
  virtual QUtils::ErrorChain setStampText(const char* text);

  // Opens fileName for reading.
  QUtils::ErrorChain open();
  // Reads the open file into the callback: 0, or -1 without a file or on any failure, with the
  // reason in readError (null after a read that succeeded).
  int read(RIFileCallback& callback);

  int width = 0, height = 0;
  float pixelAspect = 1.0f;
  int tileWidth = 0, tileHeight = 0;
  int bucketSizeVaries = 0;
  int severalZ = 0;
  int pixelType = 1;  // Imf::HALF or Imf::FLOAT for float channels
  int compressionSetting = 3;
  RenderRegion renderRegion{{-1, 0, 0, 0, 0}};
  int marker = 0;
  Imf::Header* headers = nullptr;  // array (scan-line) or one header (tiled)
  QUtils::Table<unsigned char*, 100> bandBuffers;
  EXRInputFile* inputFile = nullptr;
  // The group buffers of a read. Each is freed once handed over, unless keepReadBuffers holds them
  // for the next read of this object (a caller reading many files saves the fresh pages).
  std::vector<std::unique_ptr<QUtils::ChunkedBuffer>> readBuffers;
  bool keepReadBuffers = false;
  QUtils::CharString fileName;
  int created = 0;
  QUtils::ErrorChain readError;

 protected:
  Imf::Compression compression() const;
  // Imf::FLOAT when the channel flags ask for full floats, else the file's type; UINT for Int.
  Imf::PixelType channelPixelType(int type, int flags) const;
  // 1 when two or more of the kept callbacks have id 117.
  static int countSeveralZ(const RegionChannelList& list, int skipFlags);
  // Completes the output file unless discard is set (a write failed), then deletes it: without a
  // finish the unfinished file never replaces the named one.
  static QUtils::ErrorChain finishOutput(EXROStreamHolder* file, bool discard, const char* function);
  void freeBandBuffers();
  // The band buffer of slot i, made with the given size when missing; null when it cannot be had.
  unsigned char* bandBuffer(int i, size_t bytes);
  void closeInput();
  // Keeps the error as the reason of the read and answers -1.
  int fail(QUtils::ErrorChain error);
  // Kept group buffer i shaped for w x h elements of the given size; null when it cannot be had.
  QUtils::ChunkedBuffer* groupBuffer(size_t i, int w, int h, int element);
};

// One channel to write in a scan-line file.
struct ExrChannelEntry {
  int regionIndex = 0;
  int type = 0;
  int id = -1;
  int flags = 0;
  QUtils::CharString name;
  QUtils::CharString componentNames[4];
  int part = -1;
};

class ExrFileData : public ExrFileDataBase {
 public:
  explicit ExrFileData(bool multiPart);
  ~ExrFileData() override;

  QUtils::ErrorChain create() override;
  QUtils::ErrorChain close() override;
  QUtils::ErrorChain setCameraInfo(const CameraInfo& camera) override;
  QUtils::ErrorChain setQuilonInfo(const QUtils::StringHashTable& table) override;
  QUtils::ErrorChain setChannels(const RegionChannelList* list) override;
  void setCropToAlpha(int value) override;
  QUtils::ErrorChain setExtraAttributes(const char* text) override;
  QUtils::ErrorChain writeRegion(QUtils::QLRegionData* region) override;

  QUtils::ErrorChain createFile();

  bool multiPart;
  int cropToAlpha = 0;
  int dataWindow[4] = {};  // x0, y0, x1, y1 (x1, y1 exclusive)
  int bandStart = 0;
  CameraInfo camera{};
  QUtils::CharString extraAttributes;
  QUtils::StringHashTable renderInfo;
  int partCount = 0;
  EXRMultiPartOutputFile* outputFile = nullptr;
  QUtils::Table<ExrChannelEntry, 100> channels;
  int mainPart = -1;

 private:
  int findOrAddPart(QUtils::CharString& name, int otherFlag);
  QUtils::ErrorChain buildHeaders();
  void computeDataWindow(QUtils::QLRegionData* region);
  void writePart(QUtils::QLRegionData* region, int part);

  int headerCapacity = 0;
  QUtils::ThreadManager* stagingThreads = nullptr;  // made by the first band staged on workers
  QUtils::CharString createError;  // text of a failed creation; later regions fail with it
  bool writeFailed = false;        // a write threw: the file is discarded at close
};

class ExrTiledFileData : public ExrFileDataBase {
 public:
  ExrTiledFileData();
  ~ExrTiledFileData() override;

  QUtils::ErrorChain create() override;
  QUtils::ErrorChain close() override;
  QUtils::ErrorChain setChannels(const RegionChannelList* list) override;
  QUtils::ErrorChain writeRegion(QUtils::QLRegionData* region) override;

  EXRTiledOutputFile* outputFile = nullptr;

 private:
  QUtils::CharString createError;
  bool writeFailed = false;
};

class ExrFile : public RIFileBase {
 public:
  // 0 scan-line, 1 tiled, 2 scan-line with one part per render element.
  explicit ExrFile(int kind);
  ~ExrFile() override;
  ExrFile(const ExrFile&) = delete;
  ExrFile& operator=(const ExrFile&) = delete;

  QUtils::ErrorChain Create(const char* path, PStream* stream) override;
  QUtils::ErrorChain Open(const char* path, PStream* stream) override;
  QUtils::ErrorChain Close() override;
  int Read(RIFileCallback& callback) override;
  // Why the last Read answered non-zero ("[ExrFileDataBase::read] Error reading OpenExr file: ...");
  // null when it succeeded or no read was made.
  QUtils::ErrorChain lastReadError() const override;
  QUtils::ErrorChain WriteHeader(int flags) override;
  QUtils::ErrorChain WTResolution(int width, int height, float pixelAspect) override;
  QUtils::ErrorChain WTTileInfo(int tileWidth, int tileHeight, int bucketSizeVaries) override;
  QUtils::ErrorChain WTRegion(QUtils::QLRegionData* region, int unused, int aux1, int aux2) override;
  QUtils::ErrorChain WTChannelInfo(const RegionChannelList& channels) override;
  QUtils::ErrorChain WTChannelInfo(QUtils::QLRegionData* region) override;
  QUtils::ErrorChain WTCameraInfo(const CameraInfo& camera) override;
  QUtils::ErrorChain WTQuilonInfo(const QUtils::StringHashTable& info) override;
  QUtils::ErrorChain WTRenderRegion(const RenderRegion& region) override;
  QUtils::ErrorChain WTExtraAttributes(const char* text) override;
  QUtils::ErrorChain WTSceneInfo(const SceneInfo& scene) override;
  QUtils::ErrorChain WTStampText(const char* text) override;
  QUtils::ErrorChain WTMarker(int marker) override;

  void setCompression(int value);
  void setCropToAlpha(int value);
  void setKeepReadBuffers(bool keep);

  ExrFileDataBase* data = nullptr;
  int kind = 0;
};
