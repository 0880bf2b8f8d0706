// Reading .qlimg files: the sequential record reader, the index loader and the index queries.
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "qutils/bufstream.h"
#include "qutils/chunkedbuffer.h"
#include "qutils/filestream.h"
#include "qutils/image/pixellimit.h"
#include "qutils/stringhashtable.h"
#include "renderimage/RIFile.h"

using QUtils::ChunkedBuffer;

namespace {

// Pixel buffers are asked for in blocks of this size. One block's bytes stay well within the
// 32-bit count that zlib takes as output room.
constexpr int kBlockBytes = 32 * 1024 * 1024;
// A replaced note is written as exactly this many bytes, text first and zeros after it.
constexpr int kNoteBytes = 1024;
constexpr int kInfoScan = 256;
// Deflate codes at most 258 bytes in two bits.
constexpr int64_t kInflateRatio = 1032;

// A record's size counts its own 40-byte header, so a size of 140 leaves a payload of 100. The
// subtraction is done in 64 bits because a damaged size below 40 has to come out negative, not
// huge.
int64_t payloadOf(const RITagHeader& tag) { return int64_t(tag.size) - 40; }

}  // namespace

// An id that is not channel data gives 0.
int RIFile::channelPixelSize(uint32_t id) {
  switch (id) {
    case 258: return 12;
    case 259: return 8;
    case 260:
    case 261: return 4;
    case 270: return 16;
    default: return 0;
  }
}

// Wraps a payload already in memory as a source of one piece: the first call hands over all of it,
// the second an empty piece, which the other overload takes as the end of the input.
int RIFile::inflatePixels(const unsigned char* payload, int64_t length, ChunkedBuffer& pixels, int n) {
  bool given = false;
  return inflatePixels(
      [&](const unsigned char*& bytes, int64_t& count) {
        bytes = payload;
        count = given ? 0 : length;
        given = true;
        return 0;
      },
      pixels, n);
}

// Inflates a payload that arrives in pieces straight into the blocks of pixels, which must already
// have room for n pixels. Returns 0 when the stream ends after exactly the expected bytes, -15
// when its length is wrong and -14 when it is damaged or cut short; a nonzero code from next is
// passed on as it is.
int RIFile::inflatePixels(const PayloadPieces& next, ChunkedBuffer& pixels, int n) {
  const int64_t bytes = int64_t(n) * pixels.bytesPerPixel;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return -14;
  // The pixels block by block, then one byte more, which only a stream too long reaches.
  unsigned char beyond = 0;
  // Counts the output room handed to zlib so far, not the bytes it has produced.
  int64_t given = 0;
  bool beyondGiven = false, inputLeft = true;
  int block = 0;
  int result = Z_OK;
  for (;;) {
    // A new piece is fetched only once zlib has used up the last one, so a source may reuse its
    // buffer for each piece. An empty piece clears inputLeft, and next is not called again.
    if (z.avail_in == 0 && inputLeft) {
      const unsigned char* piece = nullptr;
      int64_t count = 0;
      if (int e = next(piece, count)) {
        inflateEnd(&z);
        return e;
      }
      inputLeft = count > 0;
      z.next_in = const_cast<Bytef*>(piece);
      z.avail_in = uInt(count);
    }
    // The zeroed z_stream starts without room, so the first block is set here too. With 5,000,000
    // pixels of 4 bytes and 2,000,000 pixels per block, the rooms are 8,000,000, 8,000,000 and
    // 4,000,000 bytes, then the single byte. With n at 0 that byte is the only room.
    if (z.avail_out == 0) {
      if (given < bytes) {
        const int64_t room = std::min<int64_t>(int64_t(pixels.pixelsPerBlock) * pixels.bytesPerPixel, bytes - given);
        z.next_out = pixels.blocks[block++];
        z.avail_out = uInt(room);
        given += room;
      } else if (!beyondGiven) {
        z.next_out = &beyond;
        z.avail_out = 1;
        beyondGiven = true;
      }
    }
    result = inflate(&z, Z_NO_FLUSH);
    // Stuck for want of input with more of it to come: the next piece.
    if (result == Z_OK || (result == Z_BUF_ERROR && z.avail_in == 0 && inputLeft)) continue;
    break;
  }
  const int64_t produced = int64_t(z.total_out);
  inflateEnd(&z);
  // The stream may end too early, or just one byte too late in the extra byte; the total tells
  // both from a full record.
  if (result == Z_STREAM_END) return produced == bytes ? 0 : -15;
  // Out of room before the stream ended: more data than the record holds.
  if (result == Z_BUF_ERROR && beyondGiven && z.avail_out == 0) return -15;
  return -14;
}

// The stream's read takes an int count, so longer reads go in pieces of at most INT_MAX. A short
// read is a failure (-1), a stream error keeps its own code, and a count of 0 succeeds without
// touching the stream.
int RIFile::readBytes(void* bytes, int64_t count) {
  unsigned char* p = static_cast<unsigned char*>(bytes);
  while (count > 0) {
    int piece = int(std::min<int64_t>(count, INT_MAX));
    int got = 0;
    int e = stream->read(p, piece, got);
    if (e != 0) return e;
    if (got != piece) return -1;
    p += piece;
    count -= piece;
  }
  return 0;
}

// An unknown size or position, or a position past the end, counts as nothing left, so the callers'
// payload checks then refuse any payload that is not empty.
int64_t RIFile::bytesLeft() {
  int64_t size = stream->getSize();
  int64_t here = stream->tell();
  return size >= 0 && here >= 0 && here <= size ? size - here : 0;
}

// Clears what an earlier read left behind, the frame size and the pixel limit's refusal, before it
// touches the stream. On success the stream stands at the first record.
int RIFile::readFileHeader() {
  frameWidth = frameHeight = 0;
  limitRefusal = QUtils::ErrorChain();
  limitRefusalAt = -1;
  if (stream->seekSet(0) != 0) return -2;
  int got = 0;
  if (stream->read(header, sizeof(header), got) != 0 || got != int(sizeof(header))) return -2;
  return std::memcmp(header, "PMQL", 4) == 0 ? 0 : -3;
}

// Returns 1 for a whole header, 0 when the file ends exactly between two records and -1 for an
// error or a header cut short.
int RIFile::nextTagHeader(RITagHeader& tag) {
  int got = 0;
  int e = stream->read(&tag, sizeof(tag), got);
  if (e == 0 && got == 0) return 0;
  return e == 0 && got == int(sizeof(tag)) ? 1 : -1;
}

// On 1 the stream stands at the payload and end is where the next record starts: a header at 1000
// with size 140 gives a payload at 1040 and an end of 1140. A payload running past the file is
// only reported through inside, so the caller can let the record's own handler fail first with a
// more exact code.
int RIFile::nextRecord(RITagHeader& tag, int64_t& end, bool& inside) {
  int next = nextTagHeader(tag);
  if (next <= 0) return next < 0 ? -4 : 0;
  int64_t start = stream->tell();
  // The next record starts size bytes after this one; a size below a header would go nowhere.
  if (tag.size < 40 || start < 0) return -5;
  end = start + payloadOf(tag);
  inside = payloadOf(tag) <= bytesLeft();
  return 1;
}

int RIFile::Read(RIFileCallback& callback) {
  readError = QUtils::ErrorChain();
  if (!stream || !stream->isOpen()) {
    readError = readFailure("RIFile::Read", -1, nullptr, -1);
    return -1;
  }
  int result = readFileHeader();
  RITagHeader tag;
  int64_t at = -1;
  bool haveTag = false;
  while (result == 0) {
    at = stream->tell();
    int64_t end = 0;
    bool inside = false;
    int next = nextRecord(tag, end, inside);
    // After -4 the tag is only partly filled, so the message must not use it. After -5 it is whole
    // and its size explains the failure.
    haveTag = next != -4;
    if (next <= 0) {
      result = next;
      break;
    }
    result = readTag(tag, callback);
    // The seek starts the next record at the right place however much of the payload the handler
    // read, which is what lets readTag skip records or stop early. The check comes after readTag
    // so that a code from the handler wins over -5.
    if (result == 0 && (!inside || stream->seekSet(end) != 0)) result = -5;
  }
  if (result != 0) {
    readError = failureOf("RIFile::Read", result, haveTag ? &tag : nullptr, at);
    // The stream is left at its end after a failure, just as when the loop has run out of records.
    stream->seekEnd(0);
  }
  return result;
}

namespace {

const char* recordName(uint32_t id) {
  switch (id) {
    case 256: return "resolution";
    case 262: return "channel list";
    case 263: return "index";
    case 264: return "camera";
    case 265: return "render region";
    case 266: return "preview";
    case 267: return "scene information";
    case 268: return "stamp";
    case 269: return "note";
    case 271: return "stamp text";
    case 272: return "overlay texts";
    case 273: return "renderer settings";
    case 274: return "colour corrections";
    case 275: return "render information";
    case 276: return "real-time settings";
    case 277: return "light cache";
    case 278: return "marker";
    default: return "unknown";
  }
}

// What a read code says of the record that gave it.
std::string failureText(int code, const RITagHeader* tag) {
  const uint32_t id = tag ? tag->id : 0;
  switch (code) {
    // Without a tag, -1 comes from the check for an open stream at the start of Read; handlers
    // return it with their tag. Scene information uses the same code when the callback refuses it,
    // hence the longer text.
    case -1:
      if (!tag) return "the file is not open";
      return id == 267 ? "cut short, unreadable or refused" : "cut short or unreadable";
    case -2: return "the file header cannot be read";
    case -3: return "not a .qlimg file (no \"PMQL\" at its start)";
    // Two causes share this code: nextRecord refuses a size below 40, and Read finds a record that
    // does not lie whole in the file. The size tells them apart.
    case -5:
      if (tag && tag->size < 40)
        return "its size " + std::to_string(tag->size) + " is below the 40 bytes of its header";
      return "it runs past the end of the file";
    case -9: return "the read was aborted";
    case -10: return "channel count refused";
    case -11: return "channel entry refused";
    case -12: return "image size refused";
    case -13: return "compressed pixel data cut short or unreadable";
    case -14: return "compressed pixel data damaged (it does not inflate)";
    case -15:
      return "pixel data does not hold the record's " + std::to_string(tag ? tag->p[3] : 0) + " x " +
             std::to_string(tag ? tag->p[4] : 0) + " pixels";
    case -16: return "uncompressed pixel data cut short or of the wrong size";
    case -17: return "pixels refused";
    case -18: return "camera refused";
    case -19: return "render region refused";
    case -20: return "preview cut short or unreadable";
    case -21: return "preview refused";
    case -22:
    case -24: return "data cut short or unreadable";
    case -23:
    case -25:
    case -27: return "refused";
    // For the light cache this is a failed read, for render information a refusal by the callback,
    // so the text depends on the id.
    case -26: return id == 277 ? "data cut short or unreadable" : "refused";
    default: return "read error " + std::to_string(code);
  }
}

}  // namespace

QUtils::ErrorChain RIFile::readFailure(const char* context, int code, const RITagHeader* tag, int64_t offset) {
  const long long at = offset;
  // The header is incomplete here, so the offset is all that can be told about the record.
  if (code == -4) return QUtils::makeError(context, code, "Record header at offset %lld cut short", at);
  const std::string text = failureText(code, tag);
  if (!tag) return QUtils::makeError(context, code, "%s", text.c_str());
  if (isChannelData(tag->id))
    return QUtils::makeError(context, code, "Record %u (channel %u data) at offset %lld: %s", tag->id, tag->p[7], at,
                             text.c_str());
  return QUtils::makeError(context, code, "Record %u (%s) at offset %lld: %s", tag->id, recordName(tag->id), at,
                           text.c_str());
}

// Code -17 is given both when the callback refuses pixels and when the pixel limit does. The
// limit's own message is used only if the offset is that of the record it refused; otherwise the
// general text applies.
QUtils::ErrorChain RIFile::failureOf(const char* context, int code, const RITagHeader* tag, int64_t offset) const {
  const QUtils::ErrorRecord* refusal = limitRefusal.getRecord();
  if (code != -17 || !tag || !refusal || offset != limitRefusalAt) return readFailure(context, code, tag, offset);
  return QUtils::makeError(context, code, "Record %u (channel %u data) at offset %lld: %s", tag->id, tag->p[7],
                           static_cast<long long>(offset), refusal->message);
}

// Expects the stream at the start of the payload. The callback's filter decides first: 0 stops the
// whole read with -9, -1 skips this record as a success, and other values let it be read. Ids
// without a case are skipped as well.
int RIFile::readTag(const RITagHeader& tag, RIFileCallback& callback) {
  int filter = callback.filterTag(tag);
  if (filter == 0) return -9;
  if (filter == -1) return 0;
  const int64_t payload = payloadOf(tag);
  switch (tag.id) {
    case 256: {
      float aspect = 0.0f;
      // The word holds the bits of a float, so it is copied, not converted: 0x3F800000 gives 1.0.
      // A zero word stands for an aspect of 1.
      std::memcpy(&aspect, &tag.p[2], 4);
      if (tag.p[2] == 0) aspect = 1.0f;
      // Kept for checkChannelData, which holds later channel records against the pixel limit with
      // this frame size.
      frameWidth = tag.p[0];
      frameHeight = tag.p[1];
      return callback.setImageSize(int(tag.p[0]), int(tag.p[1]), aspect) ? 0 : -12;
    }
    case 258:
    case 259:
    case 260:
    case 261:
    case 270: return readChannelData(tag, callback);
    case 262: {
      // p[1] is the size of one entry. A list with entries of another size is passed over without
      // telling the callback.
      if (tag.p[1] != 80) return 0;
      if (!callback.setChannelCount(int(tag.p[0]))) return -10;
      // Entries past the record's payload are not its own.
      const int64_t entries = std::min<int64_t>(tag.p[0], payload / 80);
      for (int64_t i = 0; i < entries; ++i) {
        unsigned char entry[80];
        int got = 0;
        // A short read ends the list without a code of its own; if the record runs past the end of
        // the file, Read then reports -5.
        if (stream->read(entry, sizeof(entry), got) != 0 || got != int(sizeof(entry))) break;
        // An entry holds three integers in bytes 0 to 11 and the name from byte 16. At most 63
        // bytes of the name are taken, so the terminator fits in the 64.
        uint32_t words[3];
        std::memcpy(words, entry, sizeof(words));
        char name[64];
        std::memcpy(name, entry + 16, 63);
        name[63] = 0;
        if (!callback.addChannel(int(words[0]), int(words[1]), int(words[2]), name)) return -11;
      }
      return 0;
    }
    case 264: {
      CameraInfo camera;
      // A payload longer than the structure is accepted; the rest is passed over by the seek in
      // Read.
      if (payload < int64_t(sizeof(camera)) || readBytes(&camera, sizeof(camera)) != 0) return -1;
      return callback.setCameraInfo(camera) ? 0 : -18;
    }
    case 265: {
      RenderRegion region;
      if (payload < int64_t(sizeof(region)) || readBytes(&region, sizeof(region)) != 0) return -1;
      return callback.setRenderRegion(region) ? 0 : -19;
    }
    case 266: {
      int64_t n = pixelCount(tag.p[0], tag.p[1]);
      // The payload must match exactly at 3 bytes per pixel: 160 x 90 needs 43,200. The INT_MAX
      // test has to hold before the casts to int below. A preview of no pixels passes and reaches
      // the callback with an empty buffer.
      if (n > INT_MAX || payload != n * 3 || payload > bytesLeft()) return -20;
      ChunkedBuffer pixels(3, kBlockBytes);
      if (n > 0 && !pixels.allocate(int(n), 3, kBlockBytes, int(tag.p[0]))) return -20;
      int got = 0;
      if (n > 0 && (pixels.readFromStream(stream, 0, int(n), &got) != 0 || got != int(n))) return -20;
      return callback.setPreview(&pixels, int(n), int(tag.p[0]), int(tag.p[1])) ? 0 : -21;
    }
    case 267: {
      if (payload < 4 || payload > bytesLeft()) return -1;
      SceneInfo scene;
      std::unique_ptr<char[]> text(new (std::nothrow) char[size_t(payload - 4) + 1]);
      if (!text || readBytes(&scene.value, 4) != 0 || readBytes(text.get(), payload - 4) != 0) return -1;
      text[size_t(payload - 4)] = 0;
      // From here the unique_ptr no longer frees the text; the pointer travels on in scene.
      scene.text = text.release();
      return callback.setSceneInfo(scene) ? 0 : -1;
    }
    case 268: return readBlobTag(tag, -22, -23, &RIFileCallback::setStamp, callback);
    case 272: return readBlobTag(tag, -22, -23, &RIFileCallback::setOverlayTexts, callback);
    case 273: return readBlobTag(tag, -22, -23, &RIFileCallback::setQuilonSettings, callback);
    case 276: return readBlobTag(tag, -22, -23, &RIFileCallback::setQuilonRTSettings, callback);
    case 274: return readBlobTag(tag, -24, -25, &RIFileCallback::setColorCorrections, callback);
    case 277: return readBlobTag(tag, -26, -27, &RIFileCallback::setLightCache, callback);
    case 269: return readNoteTag(tag, callback);
    case 275: return readInfoTag(tag, callback);
    case 278: return callback.setMarker(int(tag.p[0])) ? 0 : -27;
    default: return 0;
  }
}

// Tests a channel record from its header alone, before memory is taken for it, and answers 0 or
// the code to fail with. Bit 0 of header byte 20 says whether channel data is compressed, which
// also selects the codes. The stream must still stand right after the record header.
int RIFile::checkChannelData(const RITagHeader& tag) {
  const bool packed = header[20] & 1;
  const int readFailed = packed ? -13 : -16;
  const int wrongSize = packed ? -15 : -16;
  const int64_t n = pixelCount(tag.p[3], tag.p[4]);
  const int64_t bytes = n * channelPixelSize(tag.id);
  const int64_t payload = payloadOf(tag);
  // Nothing is allocated for pixels the payload cannot hold.
  if (n > INT_MAX) return wrongSize;
  // A compressed payload of 100 bytes can account for at most 101 * 1032 = 104,232 bytes here, so
  // a 200 x 200 record of 4-byte pixels, 160,000 bytes, is refused unread.
  if (packed && bytes > (payload + 1) * kInflateRatio) return wrongSize;
  if (!packed && payload != bytes) return wrongSize;
  if (payload > bytesLeft()) return readFailed;
  // The frame the pixels go into, the image's or the record's own, is asked of the pixel limit
  // before anything is allocated for it.
  for (const auto& [w, h] : {std::pair(frameWidth, frameHeight), std::pair<int64_t, int64_t>(tag.p[3], tag.p[4])}) {
    QUtils::ErrorChain refused = QUtils::checkImagePixels("RIFile::Read", w, h);
    if (refused.isError()) {
      // The first in the file: the threaded read goes on after it.
      if (!limitRefusal.isError()) {
        limitRefusal = refused;
        // No payload has been read yet, so stepping back over the header gives the record's start,
        // the same offset that Read passes to failureOf.
        limitRefusalAt = stream->tell() - int64_t(sizeof(RITagHeader));
      }
      return -17;
    }
  }
  return 0;
}

int RIFile::readChannelData(const RITagHeader& tag, RIFileCallback& callback) {
  const bool packed = header[20] & 1;
  const int wrongSize = packed ? -15 : -16;
  const int pixelSize = channelPixelSize(tag.id);
  const int64_t n = pixelCount(tag.p[3], tag.p[4]);
  const int64_t payload = payloadOf(tag);
  // Must come before the casts of n to int and the allocation, since it bounds both.
  if (int e = checkChannelData(tag)) return e;
  ChunkedBuffer pixels(pixelSize, kBlockBytes);
  if (n > 0 && !pixels.allocate(int(n), pixelSize, kBlockBytes, int(tag.p[3]))) return wrongSize;
  if (packed) {
    // The buffer is a member and serves one record after another. It is asked for at least one
    // byte even for an empty payload, which then fails in inflatePixels with -14: even a record of
    // no pixels needs a complete stream.
    if (!growBuffer(packBuffer, packCapacity, size_t(std::max<int64_t>(payload, 1)))) return -13;
    if (readBytes(packBuffer, payload) != 0) return -13;
    if (int e = inflatePixels(packBuffer, payload, pixels, int(n))) return e;
  } else if (n > 0) {
    int got = 0;
    if (pixels.readFromStream(stream, 0, int(n), &got) != 0 || got != int(n)) return -16;
  }
  // The buffer is local and gone once this function returns, so the callback has to take the
  // pixels during the call. p[7] is the channel, p[3] and p[4] are the width and height.
  return callback.writePixels(&pixels, int(n), int(tag.p[7]), int(tag.p[1]), int(tag.p[2]), int(tag.p[3]),
                              int(tag.p[4]), int(tag.p[5]), int(tag.p[6]))
             ? 0
             : -17;
}

// Reads a record whose first word is the length of its data and hands it to the given setter as a
// memory stream. The length may be smaller than the payload, but not larger. The two codes let
// record kinds report a failed read and a refusal differently.
int RIFile::readBlobTag(const RITagHeader& tag, int readCode, int refusedCode,
                        bool (RIFileCallback::*set)(PBufStream&), RIFileCallback& callback) {
  const int64_t n = tag.p[0];
  if (n > INT_MAX || n > payloadOf(tag) || n > bytesLeft()) return readCode;
  PBufStream blob;
  blob.allocate(int(n));
  if (n > 0 && readBytes(blob.getBuffer(), n) != 0) return readCode;
  blob.open();
  // The setter finds the data from its first byte; the stream ends with this function.
  blob.seekSet(0);
  return (callback.*set)(blob) ? 0 : refusedCode;
}

int RIFile::readNoteTag(const RITagHeader& tag, RIFileCallback& callback) {
  const int64_t payload = payloadOf(tag);
  // A note that does not lie whole in the file is neither read nor rewritten.
  if (payload > bytesLeft()) return 0;
  // A call with null only asks whether the callback wants the text. If it does not, its own note
  // text is written over the record in place. Failures return 0 either way, so a bad note does not
  // by itself end the read.
  if (callback.readNote(nullptr)) {
    std::unique_ptr<char[]> text(new (std::nothrow) char[size_t(payload) + 1]);
    if (!text || readBytes(text.get(), payload) != 0) return 0;
    text[size_t(payload)] = 0;
    callback.readNote(text.get());
    return 0;
  }
  // The replacement never writes past the record's own payload.
  if (payload < kNoteBytes) return 0;
  const char* note = callback.getNoteText();
  // At most 1023 characters are taken, so at least one zero follows. A note of 5 characters is
  // written as 5 bytes and 1019 zeros.
  int length = note ? int(strnlen(note, kNoteBytes - 1)) : 0;
  unsigned char zeros[kNoteBytes] = {};
  // Nothing has been read on this path, so the stream still stands at the payload and the text
  // lands on its first byte.
  if (length > 0 && writeBytes(note, length) != 0) return 0;
  writeBytes(zeros, kNoteBytes - length);
  return 0;
}

int RIFile::readInfoTag(const RITagHeader& tag, RIFileCallback& callback) {
  const int64_t payload = payloadOf(tag);
  if (payload > bytesLeft()) return -1;
  std::unique_ptr<char[]> text(new (std::nothrow) char[size_t(payload) + 1]);
  if (!text || readBytes(text.get(), payload) != 0) return -1;
  // The added terminator bounds the last text even when the payload does not end in one.
  text[size_t(payload)] = 0;
  QUtils::StringHashTable table;
  initQuilonInfoTable(table);
  // Past at most 256 characters and one more byte: where the next text starts.
  auto skip = [&](int64_t at) { return at + int64_t(strnlen(text.get() + at, size_t(std::min<int64_t>(kInfoScan, payload - at)))) + 1; };
  // Names and values alternate, each ended by a NUL. For the 6 bytes "ab", NUL, "cd", NUL, the
  // name is at 0, its value at 3, and the loop ends at 6. A name of 300 characters is split: its
  // key is the first 257 and its value starts at 257.
  for (int64_t at = 0; at < payload;) {
    const char* name = text.get() + at;
    at = skip(at);
    // A last name with no value after it is dropped.
    if (at >= payload) break;
    // The name ends at its NUL, or where the value starts.
    std::string key(name, strnlen(name, size_t(text.get() + at - name)));
    // A name that occurs again replaces the value stored before.
    auto found = table.find(key.c_str());
    if (found != table.end())
      found.value() = QUtils::CharString(text.get() + at);
    else
      table.set(key.c_str(), QUtils::CharString(text.get() + at));
    at = skip(at);
  }
  return callback.setQuilonInfo(table) ? 0 : -26;
}

void RIFile::initQuilonInfoTable(QUtils::StringHashTable& table) {
  // This build carries no revision text, so the table starts empty.
  table = QUtils::StringHashTable();
}

// Fills infoTags from the index stored at the end of the file, or, if there is none that fits, by
// walking the record headers. Failing to read the file header closes the stream; a failure during
// the walk keeps the entries found so far and leaves it open.
int RIFile::ReadInfoTags() {
  if (!stream) return -1;
  releaseInfoTags();
  // Read into a local array first, so the header member changes only once the file is known to be
  // of this kind.
  unsigned char fileHeader[32];
  int got = 0;
  int e = stream->seekSet(0);
  if (e == 0) e = stream->read(fileHeader, sizeof(fileHeader), got);
  if (e != 0) {
    stream->close();
    return e;
  }
  if (got != int(sizeof(fileHeader)) || std::memcmp(fileHeader, "PMQL", 4) != 0) {
    stream->close();
    return -2;
  }
  std::memcpy(header, fileHeader, sizeof(header));
  const int64_t size = stream->getSize();
  uint64_t offset = 0;
  std::memcpy(&offset, fileHeader + 12, 8);
  RITagHeader tag;
  // The index is trusted only as the last record of the file.
  if (offset >= 32 && int64_t(offset) < size && stream->seekSet(int64_t(offset)) == 0 && nextTagHeader(tag) == 1 &&
      tag.id == 263 && int64_t(offset) + int64_t(tag.size) == size) {
    // The stored count is capped by what fits in the record: a count of 1000 with room for 10
    // entries reads 10.
    int64_t room = (size - int64_t(offset) - 40) / int64_t(sizeof(INFOTAG));
    int64_t n = std::min<int64_t>(tag.p[0], room);
    for (int64_t i = 0; i < n; ++i) {
      INFOTAG entry;
      if (readBytes(&entry, sizeof(entry)) != 0) break;
      infoTags.append(entry);
    }
    // When writing, the old index is cut off so that new records start where it lay. If the cut
    // fails, the stream is at least put back there and the index gets overwritten.
    if (writing && (stream->seekSet(int64_t(offset)) != 0 || stream->truncate() != 0)) stream->seekSet(int64_t(offset));
    return 0;
  }
  int result = 0;
  // Records begin right after the 32-byte file header.
  int64_t at = 32;
  if (stream->seekSet(at) != 0) return -3;
  while (at < size) {
    if (nextTagHeader(tag) != 1) {
      result = -4;
      break;
    }
    // A size below 40 must stop the walk, since a size of 0 would leave it on the same record for
    // good.
    if (tag.size < 40 || at + int64_t(tag.size) > size || stream->seekSet(at + int64_t(tag.size)) != 0) {
      result = -3;
      break;
    }
    // The offset is that of the record's header, so readers of the data add 40 to it.
    INFOTAG entry{tag, uint64_t(at)};
    infoTags.append(entry);
    at += tag.size;
  }
  // Here at is the start of the first bad record, so a file open for writing is cut back to its
  // last whole one. In a file of 400 bytes with records at 32 (size 100) and 132 (size 500), the
  // first is kept and the file is cut to 132; the result is still -3.
  if (result != 0 && writing && stream->seekSet(at) == 0) stream->truncate();
  return result;
}

const INFOTAG* RIFile::getInfoTag(int i) const { return i >= 0 && i < infoTags.count ? infoTags.at(i) : nullptr; }

int64_t RIFile::getInfoTagDataSize(int i) const {
  const INFOTAG* tag = getInfoTag(i);
  return tag ? int64_t(tag->header.size) - 40 : -1;
}

// The buffer must hold getInfoTagDataSize(i) bytes. The stream is left after the data, so a caller
// in the middle of other reading has to seek back.
int RIFile::readInfoTagData(int i, void* buffer) {
  const INFOTAG* tag = getInfoTag(i);
  if (!tag) return -1;
  if (!stream || stream->seekSet(int64_t(tag->offset) + 40) != 0) return -2;
  // Entries from a stored index were taken over without a check of their sizes, so n can be
  // negative or reach past the file here.
  int64_t n = int64_t(tag->header.size) - 40;
  if (n < 0 || n > bytesLeft() || readBytes(buffer, n) != 0) return -3;
  return 0;
}

// The search includes start itself; to go on after a hit, pass its index plus one.
int RIFile::findInfoTag(uint32_t id, int start) const {
  if (start < 0) return -1;
  for (int i = start; i < infoTags.count; ++i)
    if (infoTags.at(i)->header.id == id) return i;
  return -1;
}

// Unlike findInfoTag, this starts after i, so the last result can be passed straight back and -1
// begins at the first entry.
int RIFile::nextChannelDataTag(int i) const {
  for (int k = std::max(i + 1, 0); k < infoTags.count; ++k)
    if (isChannelData(infoTags.at(k)->header.id)) return k;
  return -1;
}

bool RIFile::isQLIMGFile(const char* path) {
  if (!path) return false;
  PFileStream file;
  file.setParams(path, 0x80000000u, 1, 0);
  if (file.open() != 0) return false;
  unsigned char bytes[32];
  int got = 0;
  // All 32 bytes of the file header must be there: a shorter file is refused even if it starts
  // with the right four letters.
  bool ok = file.read(bytes, sizeof(bytes), got) == 0 && got == int(sizeof(bytes)) && std::memcmp(bytes, "PMQL", 4) == 0;
  file.close();
  return ok;
}
