/*
 * Writes a tagged image file: a fixed header, then tags made of a 40-byte header and a payload,
 * and at the end an index of tags. Create, Open or Append installs a stream, owned or given, and
 * the writers send their bytes to it through writeBytes, or writePixels for chunked pixels.
 * WriteTagHeader notes a tag's position in infoTags; Close writes that table as the index and puts
 * its offset into the file header. WriteHeader has to run before WTChan, because a flag byte of
 * the header kept in memory decides whether pixels are packed. WTChannelInfo has to precede
 * WTRegion, because it sets the mask by which channels are numbered. A file created by path is
 * built beside its target and takes its place only when Close succeeds.
 */
#include "renderimage/RIFile.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "qutils/chunkedbuffer.h"
#include "qutils/fileops.h"
#include "qutils/filestream.h"
#include "qutils/framebuffer/channelrecord.h"
#include "qutils/framebuffer/regionchannelcallback.h"
#include "qutils/framebuffer/regiondata.h"
#include "qutils/stringhashtable.h"

// Integers, floats and whole structs are copied out unconverted. The test of header[20] in WTChan
// relies on this order too: the low byte of the word at offset 20 comes first.
static_assert(std::endian::native == std::endian::little, "records are written as they lie in memory");

using QUtils::ChunkedBuffer;
using QUtils::ErrorChain;
using QUtils::makeError;
using QUtils::makeErrorFrom;

namespace {

// The C library's text of an errno value, without the number.
std::string errorText(int e) { return QUtils::getSystemErrorDescription(e); }

// What follows the message of a failed write whose stream answered code: the system's text of an
// errno value, after its number unless the message shows it already; nothing for other codes.
std::string cause(int code, bool numbered = false) {
  // writeBytes answers -1 for a short write, which has no system text, so the message then stands
  // alone. Code 28 gives " (28) " and the system's text, or one space and the text when numbered
  // is true. The leading space belongs to the result; writeUnindexed counts on it.
  if (code <= 0) return "";
  char number[16] = " ";
  if (!numbered) std::snprintf(number, sizeof number, " (%i) ", code);
  return number + errorText(code);
}

// Values for PFileStream::setParams. The read-write value is the read bit 0x80000000 plus
// 0x40000000.
constexpr uint32_t kAccessRead = 0x80000000u;
constexpr uint32_t kAccessReadWrite = 0xC0000000u;
constexpr uint32_t kShareRead = 1;
constexpr uint32_t kModeExisting = 0;
constexpr uint32_t kModeOpenOrCreate = 2;
constexpr uint32_t kModeCreateAnew = 3;

// Size of a note's payload, whatever the length of its text.
constexpr int kNoteBytes = 1024;
// Longest name or value in characters, without the terminating zero that WTQuilonInfo adds.
constexpr int kInfoTextMax = 255;
constexpr int kLightCacheChunk = 32768;
constexpr int kChannelEntryBytes = 80;

// One payload entry of the channel list, written straight from memory, so the order and size of
// the fields are the file format.
struct ChannelEntry {
  uint32_t index;
  uint32_t type;
  uint32_t id;
  uint32_t flags;
  char name[64];
};
// Four 4-byte integers and 64 name bytes make 80. WTChannelInfo multiplies by this constant for
// the payload length but writes sizeof(ChannelEntry) bytes per entry, so the two must agree.
static_assert(sizeof(ChannelEntry) == kChannelEntryBytes, "a channel entry is 80 bytes");

// The entry starts zeroed and at most 63 characters of the name are copied, so the name stays
// terminated and no stray memory reaches the file. A null name leaves 64 zeros.
ChannelEntry makeEntry(int index, int type, int id, int flags, const char* name) {
  ChannelEntry e{};
  e.index = uint32_t(index);
  e.type = uint32_t(type);
  e.id = uint32_t(id);
  e.flags = uint32_t(flags);
  if (name) {
    size_t n = strnlen(name, sizeof(e.name) - 1);
    std::memcpy(e.name, name, n);
  }
  return e;
}

// Texts of render information are cut to what a reader takes back.
int infoLength(const char* text) { return text ? int(strnlen(text, kInfoTextMax)) : 0; }

}  // namespace

// Maps a channel type to its tag id and bytes per pixel. Types 2 and 5 share id 258 and 12 bytes;
// the type itself goes into the tag's first parameter, which keeps them apart. For an unknown type
// the outputs are left untouched.
bool RIFile::channelRecordOf(int type, uint32_t& id, int& pixelSize) {
  switch (type) {
    case 1: id = 260, pixelSize = 4; return true;
    case 3: id = 259, pixelSize = 8; return true;
    case 4: id = 261, pixelSize = 4; return true;
    case 6: id = 270, pixelSize = 16; return true;
    case 2:
    case 5: id = 258, pixelSize = 12; return true;
    default: return false;
  }
}

RIFile::RIFile() = default;

// The stream is deleted before the replacement is discarded, so nothing here still holds the
// temporary file when it is dropped. Close is not called, so no index is written.
RIFile::~RIFile() {
  delete ownedStream;
  // A file never closed does not replace its target.
  replacement.discard();
  delete[] packBuffer;
  delete[] rawBuffer;
}

// Frees the table as an unsigned char array, so its storage must have been allocated as one.
// Zeroing the fields leaves an empty table that append can fill again.
void RIFile::releaseInfoTags() {
  delete[] reinterpret_cast<unsigned char*>(infoTags.data);
  infoTags.data = nullptr;
  infoTags.count = 0;
  infoTags.capacity = 0;
}

// Deletes an owned stream only; a given one is merely forgotten and stays with its caller.
void RIFile::releaseStream() {
  delete ownedStream;
  ownedStream = nullptr;
  stream = nullptr;
}

// Common start of Create, Open and Append. A file still in progress on this object is abandoned
// without an index, its stream being released before its temporary file is discarded. The writing
// flag decides later whether Close adds an index.
void RIFile::begin(bool forWriting, bool keepTags) {
  releaseStream();
  replacement.discard();
  writing = forWriting;
  if (!keepTags) releaseInfoTags();
}

// The stream is installed before it is opened, so it remains in place after a failed open until
// Close or the next begin releases it.
int RIFile::openOwned(const char* path, uint32_t access, uint32_t mode) {
  ownedStream = new PFileStream();
  stream = ownedStream;
  ownedStream->setParams(path, access, kShareRead, mode);
  return ownedStream->open();
}

ErrorChain RIFile::Create(const char* path, PStream* given) {
  begin(true, false);
  // The mask that holds until a WTChannelInfo call sets its own.
  channelListMask = QUtils::ChannelFlags::NotSaved;
  if (given) {
    // A given stream is taken as it is: it is not opened here, and no replacement file is
    // involved.
    stream = given;
    lastError = 0;
    return {};
  }
  // The new file goes beside the target and replaces it when Close has written the index.
  int e = replacement.begin(path);
  if (e == 0) {
    e = openOwned(replacement.tempPath(), kAccessReadWrite, kModeCreateAnew);
    if (e != 0) replacement.discard();
  } else {
    // No temporary file could be started. An unopened stream is installed all the same, so stream
    // is non-null as after a failed open.
    ownedStream = new PFileStream();
    stream = ownedStream;
  }
  lastError = e;
  if (e != 0)
    return makeError("RIFile::Create", e, "Error creating file \"%s\" (%i): %s", path ? path : "", e,
                     errorText(e).c_str());
  return {};
}

// Opens with writing off, so Close adds no index and leaves the content as it is. As in Create, a
// given stream is not opened here.
ErrorChain RIFile::Open(const char* path, PStream* given) {
  begin(false, false);
  if (given) {
    stream = given;
    lastError = 0;
    return {};
  }
  int e = lastError = openOwned(path, kAccessRead, kModeExisting);
  if (e != 0)
    return makeError("RIFile::Open", e, "Error opening file \"%s\" (%i): %s", path ? path : "", e,
                     errorText(e).c_str());
  return {};
}

// Keeps the entries already in infoTags, so the index written by Close lists them before the newly
// added tags. It works on the named file itself, without a replacement, and unlike Create and Open
// it opens a given stream.
ErrorChain RIFile::Append(const char* path, PStream* given) {
  begin(true, true);
  int e = 0;
  if (given) {
    stream = given;
    e = stream->open();
  } else {
    e = openOwned(path, kAccessReadWrite, kModeOpenOrCreate);
  }
  lastError = e;
  if (e != 0)
    return makeError("RIFile::Append", e, "Error opening file \"%s\" for appending (%i): %s", path ? path : "", e,
                     errorText(e).c_str());
  return {};
}

// The stream takes an int count, so longer data goes in pieces: 3,000,000,000 bytes become
// 2,147,483,647 and 852,516,353. Returns 0, the stream's own error code, or -1 when a piece was
// written short. A count of 0 never touches the pointer, so an empty table with null data is fine.
int RIFile::writeBytes(const void* bytes, int64_t count) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  while (count > 0) {
    int piece = int(std::min<int64_t>(count, INT_MAX));
    int written = 0;
    int e = stream->write(p, piece, written);
    if (e != 0) return e;
    if (written != piece) return -1;
    p += piece;
    count -= piece;
  }
  return 0;
}

// Must be the first thing written, since Close seeks to an absolute offset inside it. Bytes 12 to
// 19 stay zero here and receive the index offset in Close.
ErrorChain RIFile::WriteHeader(int) {
  if (!stream) return makeError("RIFile::WriteHeader", -1, "No file stream");
  std::memset(header, 0, sizeof(header));
  std::memcpy(header, "PMQL", 4);
  const uint32_t one = 1, three = 3;
  std::memcpy(header + 4, &one, 4);
  std::memcpy(header + 8, &three, 4);
  // Sets bit 0 of header[20], which WTChan reads from this member to choose packed pixels.
  std::memcpy(header + 20, &one, 4);
  if (int code = writeBytes(header, sizeof(header)))
    return makeError("RIFile::WriteHeader", -1, "Error writing to stream.%s", cause(code).c_str());
  return {};
}

// The size field counts the 40 header bytes as well, hence the limit of 4,294,967,255 payload
// bytes for a 32-bit field. The caller must follow with exactly payloadLength bytes, or the next
// tag will not start where this size says.
ErrorChain RIFile::WriteTagHeader(uint32_t id, int64_t payloadLength, uint32_t p0, uint32_t p1, uint32_t p2,
                                  uint32_t p3, uint32_t p4, uint32_t p5, uint32_t p6, uint32_t p7) {
  if (!stream) return makeError("RIFile::WriteTagHeader", -1, "No file stream");
  if (payloadLength < 0 || payloadLength > int64_t(UINT32_MAX) - 40)
    return makeError("RIFile::WriteTagHeader", -1, "Channel data too large");
  INFOTAG tag;
  tag.header.id = id;
  tag.header.size = uint32_t(payloadLength + 40);
  const uint32_t p[8] = {p0, p1, p2, p3, p4, p5, p6, p7};
  std::memcpy(tag.header.p, p, sizeof(p));
  // Taken before the write, so the index points at the tag header and not at its payload.
  tag.offset = uint64_t(stream->tell());
  int e = writeBytes(&tag.header, sizeof(tag.header));
  if (e != 0)
    return makeError("RIFile::WriteTagHeader", -1, "Error writing to stream (%i).%s", e, cause(e, true).c_str());
  // Entered once the header is out but before the payload, so a tag whose payload fails afterwards
  // is still in the table.
  infoTags.append(tag);
  return {};
}

ErrorChain RIFile::WTResolution(int width, int height, float pixelAspect) {
  return WriteTagHeader(256, 0, uint32_t(width), uint32_t(height), std::bit_cast<uint32_t>(pixelAspect));
}

ErrorChain RIFile::WTTileInfo(int a, int b, int c) {
  return WriteTagHeader(257, 0, uint32_t(a), uint32_t(b), uint32_t(c));
}

ErrorChain RIFile::WTMarker(int marker) { return WriteTagHeader(278, 0, uint32_t(marker)); }

ErrorChain RIFile::WTExtraAttributes(const char*) { return {}; }

// Lists the channels that have neither skip flag and numbers them without gaps. With three
// channels, the second of them skipped, the entries get indexes 0 and 1, the payload is 160 bytes
// and the tag size 200.
ErrorChain RIFile::WTChannelInfo(const RegionChannelList& channels) {
  const char* context = "RIFile::WTChannelInfo";
  if (!stream) return makeError(context, -1, "No file stream");
  const int skip = QUtils::ChannelFlags::NoBuffer | QUtils::ChannelFlags::NotSaved;
  // Remembered for numberRegionChannels, which must leave out the same channels to arrive at the
  // same numbers.
  channelListMask = skip;
  int n = 0;
  // The payload length goes out before the entries, so this count and the loop below must apply
  // the same conditions, null handlers included.
  for (int i = 0; i < channels.count; ++i)
    if (channels[i] && !(channels[i]->getFlags() & skip)) ++n;
  ErrorChain e = WriteTagHeader(262, int64_t(n) * kChannelEntryBytes, uint32_t(n), kChannelEntryBytes);
  if (e.isError()) return makeErrorFrom(e, context, -1, "Error writing tag header.");
  int index = 0;
  for (int i = 0; i < channels.count; ++i) {
    QUtils::RegionChannelCallback* handler = channels[i];
    if (!handler) continue;
    int flags = handler->getFlags();
    if (flags & skip) continue;
    ChannelEntry entry = makeEntry(index++, handler->getType(), handler->getId(), flags, handler->getName());
    if (int code = writeBytes(&entry, sizeof(entry)))
      return makeError(context, -1, "Error writing channel %i%s", i, cause(code).c_str());
  }
  return {};
}

// The same list made from a region's records. The mask here is NotSaved alone, so a record flagged
// NoBuffer is listed and takes a number, which the other overload would not give it.
ErrorChain RIFile::WTChannelInfo(QUtils::QLRegionData* region) {
  const char* context = "RIFile::WTChannelInfo";
  if (!region) return makeError(context, -1, "No region data.");
  if (!stream) return makeError(context, -1, "No file stream");
  const int skip = QUtils::ChannelFlags::NotSaved;
  channelListMask = skip;
  int n = 0;
  for (int i = 0; i < region->channels.count; ++i)
    if (!(region->channels[i].flags & skip)) ++n;
  ErrorChain e = WriteTagHeader(262, int64_t(n) * kChannelEntryBytes, uint32_t(n), kChannelEntryBytes);
  if (e.isError()) return makeErrorFrom(e, context, -1, "Error writing tag header.");
  int index = 0;
  for (int i = 0; i < region->channels.count; ++i) {
    const QUtils::ChannelRecord& record = region->channels[i];
    if (record.flags & skip) continue;
    ChannelEntry entry = makeEntry(index++, record.type, record.id, record.flags, record.name);
    if (int code = writeBytes(&entry, sizeof(entry)))
      return makeError(context, -1, "Error writing info for channel %i.%s", i, cause(code).c_str());
  }
  return {};
}

// Writes a tag from separate pieces straight to the stream, without WriteTagHeader, so it gets no
// entry in infoTags and does not appear in the index. The size is the sum of the piece lengths
// plus 40.
ErrorChain RIFile::writeUnindexed(const char* context, uint32_t id, const void* const* parts, const int64_t* lengths,
                                  int partCount, const char* failure) {
  if (!stream) return makeError(context, -1, "No file stream");
  int64_t payload = 0;
  for (int i = 0; i < partCount; ++i) payload += lengths[i];
  RITagHeader h;
  h.id = id;
  h.size = uint32_t(payload + 40);
  if (int code = writeBytes(&h, sizeof(h)))
    return makeError(context, -1, "Error writing tag header.%s", cause(code).c_str());
  for (int i = 0; i < partCount; ++i)
    if (int code = writeBytes(parts[i], lengths[i])) {
      // With an empty failure text the message is the cause alone, and after a short write even
      // that is empty. The error is returned in either case.
      std::string text = failure + cause(code);
      if (!*failure && !text.empty()) text.erase(0, 1);  // the cause alone, without its separating space
      return makeError(context, -1, "%s", text.c_str());
    }
  return {};
}

// The fields are passed one by one, which fixes their order in the file independently of the
// struct's layout and padding. The payload is 64 + 10 * 4 = 104 bytes, the tag size 144.
ErrorChain RIFile::WTCameraInfo(const CameraInfo& camera) {
  const void* parts[11] = {camera.cameraTransform,      &camera.cameraProjection, &camera.cameraAperture,
                           &camera.cameraFov,           &camera.cameraTargetDistance, &camera.cameraNearRange,
                           &camera.cameraFarRange,      &camera.cameraNearClip,   &camera.cameraFarClip,
                           &camera.cameraFocalLength,   &camera.cameraFNumber};
  const int64_t lengths[11] = {64, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
  return writeUnindexed("RIFile::WTCameraInfo", 264, parts, lengths, 11, "Error writing camera information");
}

ErrorChain RIFile::WTRenderRegion(const RenderRegion& region) {
  const void* parts[5] = {&region.values[0], &region.values[1], &region.values[2], &region.values[3],
                          &region.values[4]};
  const int64_t lengths[5] = {4, 4, 4, 4, 4};
  return writeUnindexed("RIFile::WTRenderRegion", 265, parts, lengths, 5, "");
}

// The payload is a 4-byte value and the text with its terminator: "ab" gives 4 + 3 = 7 bytes. A
// null text is written as a lone terminator.
ErrorChain RIFile::WTSceneInfo(const SceneInfo& scene) {
  static const char kNone = 0;
  const char* text = scene.text ? scene.text : &kNone;
  const void* parts[2] = {&scene.value, text};
  const int64_t lengths[2] = {4, int64_t(std::strlen(text)) + 1};
  return writeUnindexed("RIFile::WTSceneInfo", 267, parts, lengths, 2, "Error writing scene info");
}

// Writes the table as name, zero, value, zero for each pair, in a tag that is not entered in the
// index. Name "a" with value "bcd" takes 1 + 3 + 2 = 6 bytes.
ErrorChain RIFile::WTQuilonInfo(const QUtils::StringHashTable& info) {
  const char* context = "RIFile::WTQuilonInfo";
  if (!stream) return makeError(context, -1, "No file stream");
  int64_t payload = 0;
  // Lengths are cut by infoLength here and again in the writing loop; both passes must use it, or
  // the size in the header would not match the bytes that follow.
  for (auto it = info.begin(); it != info.end(); it.next())
    payload += infoLength(it.key()) + infoLength(it.value().ptr()) + 2;
  RITagHeader h;
  h.id = 275;
  h.size = uint32_t(payload + 40);
  if (int code = writeBytes(&h, sizeof(h)))
    return makeError(context, -1, "Error writing tag header.%s", cause(code).c_str());
  static const char kZero = 0;
  for (auto it = info.begin(); it != info.end(); it.next()) {
    const char* name = it.key();
    const char* value = it.value().ptr();
    int e = writeBytes(name, infoLength(name));
    if (e == 0) e = writeBytes(&kZero, 1);
    if (e != 0)
      return makeError(context, -1, "Error writing Quilon information name (%i).%s", e, cause(e, true).c_str());
    // A null value counts as length 0 above, so just its terminator is written.
    if (value) e = writeBytes(value, infoLength(value));
    if (e == 0) e = writeBytes(&kZero, 1);
    if (e != 0)
      return makeError(context, -1, "Error writing Quilon information value (%i).%s", e, cause(e, true).c_str());
  }
  return {};
}

// Shared body of the writers that store a caller's bytes unchanged. A negative n counts as 0, and
// the length is repeated in the tag's first parameter. The failure text is used as a format and
// must hold exactly one %i, for the error code.
ErrorChain RIFile::writeBlob(const char* context, uint32_t id, const void* bytes, int n, const char* missing,
                             const char* failure) {
  if (!bytes) return makeError(context, -1, "%s", missing);
  if (!stream) return makeError(context, -1, "No file stream");
  int64_t length = std::max(n, 0);
  ErrorChain e = WriteTagHeader(id, length, uint32_t(length));
  if (e.isError()) return makeErrorFrom(e, context, -1, "Error writing tag header.");
  if (int code = writeBytes(bytes, length)) {
    char text[256];
    std::snprintf(text, sizeof text, failure, code);
    return makeError(context, -1, "%s%s", text, cause(code, true).c_str());
  }
  return {};
}

ErrorChain RIFile::WTStamp(const void* bytes, int n) {
  return writeBlob("RIFile::WTStamp", 268, bytes, n, "No stamp", "Error writing stamp buffer (%i).");
}

ErrorChain RIFile::WTOverlayTexts(const void* bytes, int n) {
  return writeBlob("RIFile::WTOverlayTexts", 272, bytes, n, "No overlay texts",
                   "Error writing overlay texts buffer (%i).");
}

ErrorChain RIFile::WTQuilonSettings(const void* bytes, int n) {
  return writeBlob("RIFile::WTQuilonSettings", 273, bytes, n, "No Quilon Settings buffer",
                   "Error writing Quilon Settings buffer (%i).");
}

ErrorChain RIFile::WTColorCorrections(const void* bytes, int n) {
  return writeBlob("RIFile::WTColorCorrections", 274, bytes, n, "No Color Corrections buffer",
                   "Error writing Color Corrections buffer (%i).");
}

ErrorChain RIFile::WTQuilonRTSettings(const void* bytes, int n) {
  return writeBlob("RIFile::WTQuilonRTSettings", 276, bytes, n, "No Quilon Settings buffer",
                   "Error writing Quilon Settings buffer (%i).");
}

// Three bytes per pixel in one contiguous array: 640 by 480 gives 921,600 bytes. A negative side
// gives an empty payload, though the tag still carries the sides as passed.
ErrorChain RIFile::WTPreview(const unsigned char* pixels, int width, int height) {
  const char* context = "RIFile::WTPreview";
  if (!pixels) return makeError(context, -1, "No data buffer.");
  if (!stream) return makeError(context, -1, "No file stream");
  int64_t length = int64_t(std::max(width, 0)) * std::max(height, 0) * 3;
  if (length > INT_MAX) return makeError(context, -1, "Channel data too large");
  ErrorChain e = WriteTagHeader(266, length, uint32_t(width), uint32_t(height));
  if (e.isError()) return makeErrorFrom(e, context, -1, "Error writing tag header.");
  if (int code = writeBytes(pixels, length))
    return makeError(context, -1, "Error writing preview buffer (%i).%s", code, cause(code, true).c_str());
  return {};
}

// The terminator is part of the payload. No parameter holds the length; it follows from the tag
// size less 40.
ErrorChain RIFile::WTStampText(const char* text) {
  const char* context = "RIFile::WTStampText";
  if (!text) return makeError(context, -1, "No stamp text");
  if (!stream) return makeError(context, -1, "No file stream");
  int64_t length = int64_t(std::strlen(text)) + 1;
  ErrorChain e = WriteTagHeader(271, length);
  if (e.isError()) return makeErrorFrom(e, context, -1, "Error writing tag header.");
  if (int code = writeBytes(text, length))
    return makeError(context, -1, "Error writing stamp text (%i).%s", code, cause(code, true).c_str());
  return {};
}

ErrorChain RIFile::WTNote(const char* text) {
  const char* context = "RIFile::WTNote";
  if (!text) return makeError(context, -1, "No note");
  if (!stream) return makeError(context, -1, "No file stream");
  // Cut at 1023 characters so that at least one zero follows. A text of 5 characters is followed
  // by 1019 zeros.
  int length = int(strnlen(text, kNoteBytes - 1));
  unsigned char zeros[kNoteBytes] = {};
  ErrorChain e = WriteTagHeader(269, kNoteBytes);
  if (e.isError()) return makeErrorFrom(e, context, -1, "Error writing tag header.");
  // The text, then zeros to 1024 bytes: the first of them is the terminator.
  int code = writeBytes(text, length);
  if (code == 0) code = writeBytes(zeros, kNoteBytes - length);
  if (code != 0) return makeError(context, -1, "Error writing note (%i).%s", code, cause(code, true).c_str());
  return {};
}

// Copies the whole source, from its start, through a small buffer: 100,000 bytes go as three
// chunks of 32,768 and one of 1,696. The source must be open; it is left open, with its position
// moved.
ErrorChain RIFile::WTLightCache(PStream* source) {
  const char* context = "RIFile::WTLightCache";
  if (!source || !source->isOpen()) return makeError(context, -1, "Light cache stream not opened");
  int64_t size = source->getSize();
  if (size > 0x7FFFFFFF) return makeError(context, -2, "Light cache stream too large");
  if (!stream) return makeError(context, -1, "No file stream");
  if (size < 0) return makeError(context, -1, "Error writing light cache buffer (%i).", -1);
  ErrorChain e = WriteTagHeader(277, size, uint32_t(size));
  if (e.isError()) return makeErrorFrom(e, context, -1, "Error writing tag header.");
  // An empty source is a valid tag without payload, and its position is not touched.
  if (size == 0) return {};
  unsigned char chunk[kLightCacheChunk];
  int code = source->seekSet(0);
  for (int64_t left = size; code == 0 && left > 0;) {
    int piece = int(std::min<int64_t>(left, kLightCacheChunk));
    int got = 0;
    code = source->read(chunk, piece, got);
    // A short read would leave the payload shorter than the size already written, so it counts as
    // an error.
    if (code == 0 && got != piece) code = -1;
    if (code == 0) code = writeBytes(chunk, piece);
    left -= piece;
  }
  if (code != 0)
    return makeError(context, -1, "Error writing light cache buffer (%i).%s", code, cause(code, true).c_str());
  return {};
}

// Writes the first n pixels of a chunked buffer. The stream may report no error and still take
// fewer, which becomes -1 as in writeBytes.
int RIFile::writePixels(const ChunkedBuffer* pixels, int n) {
  int written = 0;
  int e = pixels->writeToStream(stream, 0, n, &written);
  if (e != 0) return e;
  return written < n ? -1 : 0;
}

// Makes room for at least size bytes without keeping the old content. The new array is obtained
// before the old one is freed, so after a failure the buffer and its capacity still match.
bool RIFile::growBuffer(unsigned char*& buffer, size_t& capacity, size_t size) {
  if (size <= capacity) return true;
  unsigned char* fresh = new (std::nothrow) unsigned char[size];
  if (!fresh) return false;
  delete[] buffer;
  buffer = fresh;
  capacity = size;
  return true;
}

// Writes one channel, raw or packed by zlib according to header[20]. The parameters carry type,
// position, sides and the channel's index, so the unpacked size can be worked out from type, width
// and height. The early returns leave lastError alone; later outcomes are stored in it.
ErrorChain RIFile::WTChan(const ChunkedBuffer* pixels, int index, int type, int x0, int y0, int width, int height,
                          int aux1, int aux2) {
  const char* context = "RIFile::WTChan";
  if (!pixels || pixels->isEmpty()) return makeError(context, -1, "No buffer channel.");
  uint32_t id = 0;
  int pixelSize = 0;
  if (!channelRecordOf(type, id, pixelSize)) return makeError(context, -1, "Unknown channel type: Id: %d", type);
  if (!stream) return makeError(context, -1, "No file stream");
  int64_t n = int64_t(std::max(width, 0)) * std::max(height, 0);
  int64_t length = n * pixelSize;
  ErrorChain result;
  const uint32_t p[8] = {uint32_t(type), uint32_t(x0), uint32_t(y0), uint32_t(width),
                         uint32_t(height), uint32_t(aux1), uint32_t(aux2), uint32_t(index)};
  // Keeps the pixel count and byte count within int, which the casts further down need.
  if (length > INT_MAX) {
    result = makeError(context, -1, "Channel data too large");
  } else if (!(header[20] & 1)) {
    ErrorChain e = WriteTagHeader(id, length, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
    if (e.isError())
      result = makeErrorFrom(e, context, -1, "Error writing tag header.");
    else if (int code = writePixels(pixels, int(n)))
      result = makeError(context, -1, "Error writing data buffer.%s", cause(code).c_str());
  } else if (n > pixels->blockPixelCapacity || !growBuffer(rawBuffer, rawCapacity, size_t(length))) {
    result = makeError(context, -1, "Error writing data into memory stream");
  } else {
    // The pixels go block by block into rawBuffer, the bytes the memory stream would give back.
    for (int64_t done = 0; done < n;) {
      // The buffer is contiguous only within a block, so a copy stops at a block's end. With 4096
      // pixels per block, 10,000 pixels go as 4096, 4096 and 1808.
      int64_t inBlock = std::min<int64_t>(n - done, pixels->pixelsPerBlock);
      std::memcpy(rawBuffer + done * pixelSize, pixels->element(int(done)), size_t(inBlock * pixelSize));
      done += inBlock;
    }
    uLongf packed = compressBound(uLong(length));
    // compressBound is the output size that is enough for zlib even with data that does not
    // shrink; the larger of the two estimates is taken.
    size_t wanted = std::max<size_t>(size_t(double(length) * 1.01 + 12), packed);
    if (!growBuffer(packBuffer, packCapacity, wanted)) {
      result = makeError(context, -1, "Error compressing data buffer.");
    } else {
      // On input this is the room available, perhaps more than wanted after an earlier larger
      // channel; compress2 replaces it with the packed length.
      packed = uLongf(packCapacity);
      if (compress2(packBuffer, &packed, rawBuffer, uLong(length), Z_DEFAULT_COMPRESSION) != Z_OK) {
        result = makeError(context, -1, "Error compressing data buffer.");
      } else {
        // The tag size needs the packed length, so the header waits for the compression. A failure
        // before this point leaves neither a tag nor an index entry.
        ErrorChain e = WriteTagHeader(id, int64_t(packed), p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
        if (e.isError())
          result = makeErrorFrom(e, context, -1, "Error writing tag header.");
        else if (int code = writeBytes(packBuffer, int64_t(packed)))
          result = makeError(context, -1, "Error writing data buffer.%s", cause(code).c_str());
      }
    }
  }
  lastError = result.getErrorCode();
  return result;
}

// Shared body of the WTInt and WTFloat family. The pixel count comes from p[3] and p[4], so
// callers must put width and height there, as WTChan does. Packing is left to WTChan.
ErrorChain RIFile::writeTyped(const char* context, uint32_t id, int pixelSize, const ChunkedBuffer* pixels,
                              const uint32_t p[8]) {
  if (!pixels || pixels->isEmpty()) return makeError(context, -1, "No data buffer.");
  if (!stream) return makeError(context, -1, "No file stream");
  int64_t n = int64_t(p[3]) * p[4];
  if (n * pixelSize > INT_MAX) return makeError(context, -1, "Channel data too large");
  ErrorChain e = WriteTagHeader(id, n * pixelSize, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
  if (e.isError()) return makeErrorFrom(e, context, -1, "Error writing tag header.");
  if (int code = writePixels(pixels, int(n)))
    return makeError(context, -1, "Error writing data buffer.%s", cause(code).c_str());
  return {};
}

ErrorChain RIFile::WTInt(const ChunkedBuffer* pixels, uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4,
                         uint32_t p5, uint32_t p6, uint32_t p7) {
  const uint32_t p[8] = {p0, p1, p2, p3, p4, p5, p6, p7};
  return writeTyped("RIFile::WTInt", 261, 4, pixels, p);
}

ErrorChain RIFile::WTFloat(const ChunkedBuffer* pixels, uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3,
                           uint32_t p4, uint32_t p5, uint32_t p6, uint32_t p7) {
  const uint32_t p[8] = {p0, p1, p2, p3, p4, p5, p6, p7};
  return writeTyped("RIFile::WTFloat", 260, 4, pixels, p);
}

ErrorChain RIFile::WT2Float(const ChunkedBuffer* pixels, uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3,
                            uint32_t p4, uint32_t p5, uint32_t p6, uint32_t p7) {
  const uint32_t p[8] = {p0, p1, p2, p3, p4, p5, p6, p7};
  return writeTyped("RIFile::WT2Float", 259, 8, pixels, p);
}

ErrorChain RIFile::WT3Float(const ChunkedBuffer* pixels, uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3,
                            uint32_t p4, uint32_t p5, uint32_t p6, uint32_t p7) {
  const uint32_t p[8] = {p0, p1, p2, p3, p4, p5, p6, p7};
  return writeTyped("RIFile::WT3Float", 258, 12, pixels, p);
}

// Takes a contiguous float array instead of a chunked buffer, at 12 bytes per pixel. As writeBytes
// splits long data, the limit is that of the 32-bit tag size and not that of int.
ErrorChain RIFile::_WT3Float(const float* pixels, uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4,
                             uint32_t p5, uint32_t p6, uint32_t p7) {
  const char* context = "RIFile::_WT3Float";
  if (!pixels) return makeError(context, -1, "No data buffer.");
  if (!stream) return makeError(context, -1, "No file stream");
  int64_t length = int64_t(p3) * p4 * 12;
  if (length > int64_t(UINT32_MAX) - 40) return makeError(context, -1, "Channel data too large");
  ErrorChain e = WriteTagHeader(258, length, p0, p1, p2, p3, p4, p5, p6, p7);
  if (e.isError()) return makeErrorFrom(e, context, -1, "Error writing tag header.");
  if (int code = writeBytes(pixels, length))
    return makeError(context, -1, "Error writing data buffer (%i).%s", code, cause(code, true).c_str());
  return {};
}

// Gives each channel the index it has in the list written by WTChannelInfo, or -1 if there is
// nothing to write. A listed channel with an empty buffer still uses up a number: saved, NotSaved,
// saved but empty, saved gives 0, -1, -1, 2. A null region gives an empty table.
void RIFile::numberRegionChannels(QUtils::QLRegionData* region, QUtils::Table<int>& numbers) const {
  numbers.setCount(region ? region->channels.count : 0);
  int next = 0;
  for (int i = 0; i < numbers.count; ++i) {
    const QUtils::ChannelRecord& record = region->channels[i];
    numbers[i] = -1;
    if (record.flags & channelListMask) continue;
    int number = next++;
    if (record.buffer && !record.buffer->isEmpty()) numbers[i] = number;
  }
}

ErrorChain RIFile::WTRegion(QUtils::QLRegionData* region, int, int aux1, int aux2) {
  const char* context = "RIFile::WTRegion";
  if (!region) return makeError(context, -1, "No region data.");
  if (!stream) return makeError(context, -1, "No file stream");
  QUtils::Table<int> numbers;
  numberRegionChannels(region, numbers);
  for (int i = 0; i < numbers.count; ++i) {
    if (numbers[i] < 0) continue;
    const QUtils::ChannelRecord& record = region->channels[i];
    ErrorChain e = WTChan(record.buffer, numbers[i], record.type, region->x0, region->y0, region->width,
                          region->height, aux1, aux2);
    if (e.isError()) {
      // After a failed channel the stream is released here, so later writes and a further Close
      // report that there is no stream. The caller gets the channel's error, not the outcome of
      // this Close.
      Close();
      return makeErrorFrom(e, context, -1, "Error writing channel buffer.");
    }
  }
  return {};
}

// Finishes a written file with its index, closes the stream, even a given one, and then settles
// the replacement. The first error is kept, but the steps of closing and releasing are carried out
// regardless.
ErrorChain RIFile::Close() {
  const char* context = "RIFile::Close";
  if (!stream) return makeError(context, -1, "No file stream.\n");
  ErrorChain result;
  bool open = stream->isOpen() != 0;
  if (open && writing) {
    int64_t offset = -1;
    if (stream->seekEnd(0) == 0) offset = stream->tell();
    // Counted before WriteTagHeader, which appends the index's own tag to infoTags; the index
    // therefore lists the tags before it and not itself.
    int n = infoTags.count;
    ErrorChain e;
    if (offset < 0) {
      result = makeError(context, -1, "Error seeking for info tags offset.");
    } else if ((e = WriteTagHeader(263, int64_t(n) * int64_t(sizeof(INFOTAG)), uint32_t(n))).isError()) {
      result = makeErrorFrom(e, context, -1, "Error writing tag header.");
    } else if (int code = writeBytes(infoTags.data, int64_t(n) * int64_t(sizeof(INFOTAG)))) {
      result = makeError(context, -1, "Error writing info tags buffer.%s", cause(code).c_str());
    } else if (stream->seekSet(12) != 0) {
      result = makeError(context, -1, "Error seeking for info tags offset.");
    } else {
      uint64_t u = uint64_t(offset);
      if (int code = writeBytes(&u, 8))
        result = makeError(context, -1, "Error writing info tags offset.%s", cause(code).c_str());
    }
  }
  if (int code = open ? stream->close() : 0; code != 0 && !result.isError())
    result = makeError(context, -1, "Error closing stream.%s", cause(code).c_str());
  // The stream has to be closed and gone before the commit below, so that the temporary file is
  // complete and no longer held from here when it replaces the target.
  releaseStream();
  releaseInfoTags();
  if (replacement.isOpen()) {
    // After an error the temporary file is dropped and the previous target stays as it was.
    if (result.isError()) {
      replacement.discard();
    } else if (int e = replacement.commit()) {
      result = makeError(context, e, "Error closing stream.%s", cause(e).c_str());
    }
  }
  return result;
}
