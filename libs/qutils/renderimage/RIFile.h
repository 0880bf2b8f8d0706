// The .qlimg render image file: a 32-byte header, tagged records and an index record written by
// Close. Channel data is compressed and inflated on the calling thread.
#pragma once

#include <cstdint>
#include <functional>

#include "qutils/filereplace.h"
#include "qutils/memstream.h"
#include "qutils/plist.h"
#include "qutils/table.h"
#include "renderimage/RIFileBase.h"

class PFileStream;

namespace QUtils {
class StringHashTable;
}

// One index entry: a copy of a record's header and the file offset of that header.
struct INFOTAG {
  RITagHeader header;
  uint64_t offset;
};
static_assert(sizeof(INFOTAG) == 48, "an index entry is 48 bytes");

class RIFile : public RIFileBase {
 public:
  RIFile();
  ~RIFile() override;
  RIFile(const RIFile&) = delete;
  RIFile& operator=(const RIFile&) = delete;

  // Without a stream, the new file replaces path only once Close has written its index.
  QUtils::ErrorChain Create(const char* path, PStream* stream) override;
  // Opens an existing file for reading.
  QUtils::ErrorChain Open(const char* path, PStream* stream) override;
  // Opens or creates the file for writing in place.
  QUtils::ErrorChain Append(const char* path, PStream* stream);
  QUtils::ErrorChain Close() override;
  // Reads the file front to back, one callback call per record: 0 or a negative code.
  int Read(RIFileCallback& callback) override;
  // Handles one record whose header was just read; the stream stands at its payload.
  int readTag(const RITagHeader& tag, RIFileCallback& callback);
  // Loads the index (or rebuilds it by scanning the records); after Append it also cuts the old
  // index off. 0 or a negative code.
  int ReadInfoTags();
  static void initQuilonInfoTable(QUtils::StringHashTable& table);

  int countInfoTags() const { return infoTags.count; }
  // Null when i is out of range.
  const INFOTAG* getInfoTag(int i) const;
  // The record's payload length, -1 when i is out of range.
  int64_t getInfoTagDataSize(int i) const;
  // Reads the record's payload: 0, -1 out of range, -2 seek failed, -3 read failed or short.
  int readInfoTagData(int i, void* buffer);
  // The first entry at or after start with that record id; -1 when none.
  int findInfoTag(uint32_t id, int start) const;
  // The first channel data entry after i; -1 when none.
  int nextChannelDataTag(int i) const;
  static bool isQLIMGFile(const char* path);
  // Whether channel data payloads are zlib streams (the header's flag word, once read).
  bool channelDataPacked() const { return header[20] & 1; }
  // The stream's size, -1 without a stream.
  int64_t getStreamSize() const { return stream ? stream->getSize() : -1; }

  QUtils::ErrorChain WriteHeader(int flags) override;
  QUtils::ErrorChain WriteTagHeader(uint32_t id, int64_t payloadLength, uint32_t p0 = 0, uint32_t p1 = 0,
                                    uint32_t p2 = 0, uint32_t p3 = 0, uint32_t p4 = 0, uint32_t p5 = 0,
                                    uint32_t p6 = 0, uint32_t p7 = 0);

  QUtils::ErrorChain WTResolution(int width, int height, float pixelAspect) override;
  QUtils::ErrorChain WTTileInfo(int a, int b, int c) override;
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

  QUtils::ErrorChain WTPreview(const unsigned char* pixels, int width, int height);
  QUtils::ErrorChain WTStamp(const void* bytes, int n);
  QUtils::ErrorChain WTNote(const char* text);
  QUtils::ErrorChain WTOverlayTexts(const void* bytes, int n);
  QUtils::ErrorChain WTQuilonSettings(const void* bytes, int n);
  QUtils::ErrorChain WTColorCorrections(const void* bytes, int n);
  QUtils::ErrorChain WTQuilonRTSettings(const void* bytes, int n);
  QUtils::ErrorChain WTLightCache(PStream* source);

  // One channel data record (258 to 261, 270) of width x height pixels, compressed when the
  // header's flag word says so.
  QUtils::ErrorChain WTChan(const QUtils::ChunkedBuffer* pixels, int index, int type, int x0, int y0, int width,
                            int height, int aux1, int aux2);
  // Uncompressed channel data with the eight parameters given; width p3, height p4.
  QUtils::ErrorChain WTInt(const QUtils::ChunkedBuffer* pixels, uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3,
                           uint32_t p4, uint32_t p5, uint32_t p6, uint32_t p7);
  QUtils::ErrorChain WTFloat(const QUtils::ChunkedBuffer* pixels, uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3,
                             uint32_t p4, uint32_t p5, uint32_t p6, uint32_t p7);
  QUtils::ErrorChain WT2Float(const QUtils::ChunkedBuffer* pixels, uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3,
                              uint32_t p4, uint32_t p5, uint32_t p6, uint32_t p7);
  QUtils::ErrorChain WT3Float(const QUtils::ChunkedBuffer* pixels, uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3,
                              uint32_t p4, uint32_t p5, uint32_t p6, uint32_t p7);
  QUtils::ErrorChain _WT3Float(const float* pixels, uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4,
                               uint32_t p5, uint32_t p6, uint32_t p7);

  // For every channel record of the region, the running index its data record carries (the
  // index of its entry in the channel list this file wrote), or -1 when it gets no record.
  // Counted records without storage use up their number.
  void numberRegionChannels(QUtils::QLRegionData* region, QUtils::Table<int>& numbers) const;

  int getLastError() const { return lastError; }

  // Record id and pixel size of a channel type; false for a type without pixels.
  static bool channelRecordOf(int type, uint32_t& id, int& pixelSize);
  static bool isChannelData(uint32_t id) { return (id >= 258 && id <= 261) || id == 270; }
  // width x height from a record, INT_MAX + 1 for any count beyond an int.
  static int64_t pixelCount(uint32_t width, uint32_t height) {
    uint64_t n = uint64_t(width) * height;
    return n > uint64_t(INT32_MAX) ? int64_t(INT32_MAX) + 1 : int64_t(n);
  }
  // Bytes per pixel of a channel data record id; 0 for any other id.
  static int channelPixelSize(uint32_t id);

 protected:
  // Inflates a channel payload into the first n pixels of the buffer (allocated for them): 0 when
  // the zlib stream ends, its checksum holds and it gave exactly those pixels; -15 when it holds
  // more or fewer, -14 for any other fault.
  static int inflatePixels(const unsigned char* payload, int64_t length, QUtils::ChunkedBuffer& pixels, int n);
  // The same with the payload handed over in pieces: next sets the next piece (a count of 0 at the
  // end) and answers 0, or a code of its own, which the inflation then answers.
  using PayloadPieces = std::function<int(const unsigned char*& bytes, int64_t& count)>;
  static int inflatePixels(const PayloadPieces& next, QUtils::ChunkedBuffer& pixels, int n);
  // Reads exactly count bytes; 0, the stream's code, or -1 when fewer came.
  int readBytes(void* bytes, int64_t count);
  // Bytes from the stream's position to its end (0 when unknown).
  int64_t bytesLeft();
  // Reads and checks the file header into `header`: 0, -2 unreadable, -3 wrong magic.
  int readFileHeader();
  // Reads the next record header: 1 got one, 0 clean end, -1 cut short or failed.
  int nextTagHeader(RITagHeader& tag);
  // The next record of a read: 1 with its payload's end and whether the payload lies inside the
  // stream, 0 at a clean end, -4 cut short, -5 for a size below a header.
  int nextRecord(RITagHeader& tag, int64_t& end, bool& inside);
  // The checks of a channel data record before anything is allocated or read: 0, or the code its
  // read gives (-15 pixels the payload cannot hold, -13 or -16 a payload past the end, -17 a frame
  // larger than the pixel limit: the image of the resolution record or the record's own; the
  // limit's refusal is kept for the read's reason). The stream stands at the record's payload.
  int checkChannelData(const RITagHeader& tag);
  // readFailure, with the pixel limit's text for the record it refused.
  QUtils::ErrorChain failureOf(const char* context, int code, const RITagHeader* tag, int64_t offset) const;
  int readChannelData(const RITagHeader& tag, RIFileCallback& callback);
  // The reason of a failed read: the code, the record (null: none) and its header's offset.
  static QUtils::ErrorChain readFailure(const char* context, int code, const RITagHeader* tag, int64_t offset);
  int readNoteTag(const RITagHeader& tag, RIFileCallback& callback);
  int readInfoTag(const RITagHeader& tag, RIFileCallback& callback);
  int readBlobTag(const RITagHeader& tag, int readCode, int refusedCode, bool (RIFileCallback::*set)(PBufStream&),
                  RIFileCallback& callback);

  // Writes count bytes; 0, the stream's code, or -1 when fewer bytes moved.
  int writeBytes(const void* bytes, int64_t count);
  // A record whose header is written directly (not indexed) with a plain payload.
  QUtils::ErrorChain writeUnindexed(const char* context, uint32_t id, const void* const* parts,
                                    const int64_t* lengths, int partCount, const char* failure);
  QUtils::ErrorChain writeBlob(const char* context, uint32_t id, const void* bytes, int n, const char* missing,
                               const char* failure);
  QUtils::ErrorChain writeTyped(const char* context, uint32_t id, int pixelSize, const QUtils::ChunkedBuffer* pixels,
                                const uint32_t p[8]);
  // Sends n pixels of the buffer to the stream.
  int writePixels(const QUtils::ChunkedBuffer* pixels, int n);
  bool growBuffer(unsigned char*& buffer, size_t& capacity, size_t size);
  void releaseInfoTags();
  // Forgets the stream (and an unfinished replacement) before a new Create, Open or Append.
  void begin(bool forWriting, bool keepTags);
  // Makes and opens the owned file stream; 0 or the system error.
  int openOwned(const char* path, uint32_t access, uint32_t mode);
  void releaseStream();

  PStream* stream = nullptr;
  PFileStream* ownedStream = nullptr;
  int lastError = 0;
  bool writing = false;
  PList<INFOTAG> infoTags{100};
  PMemStream memStream{1000};
  unsigned char header[32] = {};
  unsigned char* packBuffer = nullptr;
  size_t packCapacity = 0;
  unsigned char* rawBuffer = nullptr;
  size_t rawCapacity = 0;
  // The image size of the last resolution record a read handed on (0 x 0 before one), and the
  // pixel limit's refusal of a channel data record with that record's header offset.
  int64_t frameWidth = 0, frameHeight = 0;
  QUtils::ErrorChain limitRefusal;
  int64_t limitRefusalAt = -1;
  // Flags that keep a region channel out of the channel list last written.
  int channelListMask = 0x200;
  // The file Create made, put in place by Close.
  QUtils::FileReplacement replacement;
};
