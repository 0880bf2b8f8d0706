/*
 * Checks RIFile from both sides: files made by its own writer must read back with the same
 * content, and small files built byte by byte with Builder must end in exact result codes.
 * fillRegion and writeEverything supply the full file for the round trip, note, refusal and index
 * tests, while a recording callback turns deliveries into text lines that can be compared. The
 * damaged files rest on one layout: a 32-byte file header, then records that start with a 40-byte
 * header, so a first record begins at 32 and its payload at 72. The index tests compare
 * ReadInfoTags with QlimgWalk, a separate walk over the same bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include "qlimgwalk.h"
#include "qutils/bufstream.h"
#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/regiondata.h"
#include "qutils/stringhashtable.h"
#include "recordingcallback.h"
#include "renderimage/RIFile.h"

namespace {

using ritest::RecordingCallback;
using ritest::VecStream;
using Bytes = std::vector<uint8_t>;

using ritest::Builder;
using ritest::deflate;

// Returns the raw bytes of n consecutive floats in host byte order. floats(6, 1.0f) gives 1 to 6
// in 24 bytes, exactly the pixels of a 3 x 2 one-float channel.
Bytes floats(int n, float start) {
  Bytes out(size_t(n) * 4);
  for (int i = 0; i < n; ++i) {
    float v = start + float(i);
    std::memcpy(out.data() + 4 * i, &v, 4);
  }
  return out;
}

// Keeps the first n bytes to imitate a truncated file. n must not exceed the size, because resize
// would then append zeros instead of cutting.
Bytes cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// The result of Open is not looked at, so a damaged header too shows up as the code that Read
// returns.
int readBytes(const Bytes& bytes, RecordingCallback& cb) {
  VecStream s(bytes);
  RIFile file;
  file.Open("x", &s);
  return file.Read(cb);
}

// A region of 5 x 3 with a colour, a float and an int channel of distinct values.
void fillRegion(QUtils::QLRegionData& region) {
  QUtils::ImageRect rect;
  rect.set(0, 0, 5, 3);
  region.setRegion(rect);
  // The channel count and types are set before the buffers are allocated, and the loop below takes
  // its buffer pointers and pixel sizes after that.
  region.setNumChannels(3);
  region.setChannelInfo(0, 2, 126, "RGB color");
  region.setChannelInfo(1, 1, 142, "noiseLevel");
  region.setChannelInfo(2, 4, 200, "ids");
  region.allocateBuffers();
  for (int c = 0; c < 3; ++c) {
    QUtils::ChunkedBuffer* b = region.channels[c].buffer;
    for (int k = 0; k < 15; ++k)
      for (int f = 0; f < b->bytesPerPixel / 4; ++f) {
        // The channel offset of 1000 exceeds the largest k * 3 + f, so channels cannot be mistaken
        // for one another. Channel 1, pixel 2, float 0 holds (1000 + 6) * 0.5 = 503. The int
        // channel receives float bit patterns as well, which is enough because the comparison is
        // by bytes.
        float v = float(c * 1000 + k * 3 + f) * 0.5f;
        std::memcpy(b->element(k) + 4 * f, &v, 4);
      }
  }
}

// Every record kind through the writer.
Bytes writeEverything(QUtils::QLRegionData& region) {
  VecStream s;
  RIFile f;
  f.Create("x", &s);
  f.WriteHeader(0);
  f.WTResolution(5, 3, 0.0f);
  f.WTTileInfo(16, 16, 1);
  f.WTChannelInfo(&region);
  // One call with -1 writes the three channels, which the reader later delivers as three separate
  // pixel calls. 7 and 9 come back as the aux values.
  f.WTRegion(&region, -1, 7, 9);
  CameraInfo camera{};
  camera.cameraTransform[5] = 2.0f;
  camera.cameraProjection = 1;
  camera.cameraFov = 45.0f;
  camera.cameraFNumber = 8.0f;
  f.WTCameraInfo(camera);
  QUtils::StringHashTable info;
  info.set("renderer", QUtils::CharString("quilon"));
  info.set("time", QUtils::CharString("12.5"));
  f.WTQuilonInfo(info);
  f.WTRenderRegion(RenderRegion{{1, 2, 3, 4, 5}});
  const unsigned char preview[2 * 2 * 3] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  f.WTPreview(preview, 2, 2);
  f.WTSceneInfo(SceneInfo(3, "a scene"));
  f.WTStamp("stamp!", 6);
  f.WTNote("the note");
  f.WTStampText("stamp text");
  f.WTOverlayTexts("over", 4);
  f.WTQuilonSettings("set", 3);
  f.WTColorCorrections("cc", 2);
  f.WTQuilonRTSettings("rt", 2);
  PBufStream cache;
  cache.allocate(5);
  std::memcpy(cache.getBuffer(), "cache", 5);
  cache.open();
  f.WTLightCache(&cache);
  f.WTMarker(42);
  // The bytes are copied out after Close, so they include whatever closing adds to the stream.
  f.Close();
  return s.bytes;
}

// Expected callback lines for writeEverything, in file order. Pixel deliveries are compared
// separately through cb.pixels. The tile info and the stamp text were written too but have no line
// here, because the reader passes over them without a callback.
const char* kEverything =
    "size 5x3 1\n"
    "channels 3\n"
    "channel 0 type 2 id 126 RGB color\n"
    "channel 1 type 1 id 142 noiseLevel\n"
    "channel 2 type 4 id 200 ids\n"
    "camera 2 1 45 8\n"
    "info renderer=quilon time=12.5\n"
    "region 1 2 3 4 5\n"
    "preview 4 2x2 010203 040506 070809 0a0b0c\n"
    "scene 3 a scene\n"
    "stamp at 0 size 6:stamp!\n"
    "note the note\n"
    "overlay at 0 size 4:over\n"
    "settings at 0 size 3:set\n"
    "corrections at 0 size 2:cc\n"
    "rtsettings at 0 size 2:rt\n"
    "lightcache at 0 size 5:cache\n"
    "marker 42\n";

TEST(QlimgReader, EveryRecordArrivesAsWrittenTwice) {
  QUtils::QLRegionData region;
  fillRegion(region);
  VecStream s(writeEverything(region));
  RIFile file;
  ASSERT_FALSE(file.Open("x", &s).isError());
  // The second pass runs on the same open file, so Read has to go back to the start by itself and
  // leave nothing behind that changes the next result.
  for (int pass = 0; pass < 2; ++pass) {
    RecordingCallback cb;
    ASSERT_EQ(file.Read(cb), 0);
    std::string text = cb.text();
    // Just the leading part is compared, so the callback may record further text after the marker
    // line.
    EXPECT_EQ(text.substr(0, std::strlen(kEverything)), kEverything);
    ASSERT_EQ(cb.pixels.size(), 3u);
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(cb.pixels[c].bytes, ritest::channelBytes(region, c)) << c;
      EXPECT_EQ(cb.pixels[c].call, "pixels " + std::to_string(c) + " n 15 at 0,0 5x3 aux 7 9");
    }
  }

  // Into a region, as the denoiser reads.
  ritest::RegionCallback into;
  ASSERT_EQ(file.Read(into), 0);
  ASSERT_EQ(into.region.channels.count, 3);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(ritest::channelBytes(into.region, c), ritest::channelBytes(region, c));
}

// With readTheNote off, Read writes the callback's noteText into the stream instead of delivering
// the stored note. The new text has 9 characters against 8 in "the note", yet the file size must
// not change, so the record has room beyond its text. Growing the file would move the records
// behind it and make their index offsets wrong.
TEST(QlimgReader, NoteReadOrReplacedInPlace) {
  QUtils::QLRegionData region;
  fillRegion(region);
  VecStream s(writeEverything(region));
  const size_t size = s.bytes.size();
  RIFile file;
  file.Open("x", &s);
  RecordingCallback replace;
  replace.readTheNote = false;
  replace.noteText = "rewritten";
  ASSERT_EQ(file.Read(replace), 0);
  EXPECT_EQ(s.bytes.size(), size);
  RecordingCallback again;
  ASSERT_EQ(file.Read(again), 0);
  EXPECT_NE(again.text().find("note rewritten\n"), std::string::npos);
  // Everything else is where it was.
  EXPECT_EQ(QlimgWalk::indexMismatches(QlimgWalk::walk(s.bytes)).size(), 0u);
}

TEST(QlimgReader, CodesOfSmallFiles) {
  const Bytes raw = floats(6, 1.0f);
  const Bytes packed = deflate(raw);
  const Bytes shortRaw(raw.begin(), raw.end() - 1);
  // One 80-byte channel list entry: the type 1 at byte 4 and the name from byte 16. The rest is
  // zero, which gives the expected line "channel 0 type 1 id 0 a".
  const Bytes list = [] {
    Bytes b(80, 0);
    b[4] = 1;
    std::memcpy(b.data() + 16, "a", 1);
    return b;
  }();
  // filter maps a record id to the answer the callback gives for it, code is the expected result
  // of Read, and calls holds the callback lines expected before Read ends, also when it ends in an
  // error.
  struct Case {
    const char* name;
    Bytes bytes;
    std::map<uint32_t, int> filter;
    int code;
    const char* calls;
  };
  // In pixel records the fourth and fifth numbers are width and height, so 3 x 2 floats need 24
  // bytes and both 23 and 5 for 1 x 1 must fail. A filter answer of -1 skips a record, so the 3
  // bytes of record 258 are never inflated, while 0 stops the read with -9. The 65536 x 65536
  // cases give 2^32 pixels, a product that wraps to 0 in 32 bits and would then pass a size check.
  // A bad record size gives -5 even for record 257, whose content is not delivered.
  const std::vector<Case> cases = {
      {"header only", Builder().b, {}, 0, ""},
      {"list entry size 81", Builder().rec(262, {1, 81}, list).b, {}, 0, ""},
      {"inflated one byte short", Builder().rec(260, {1, 0, 0, 3, 2}, deflate(shortRaw)).b, {}, -15, ""},
      {"inflated one byte long", Builder().rec(260, {1, 0, 0, 1, 1}, deflate(Bytes(5, 1))).b, {}, -15, ""},
      {"garbage payload", Builder().rec(260, {1, 0, 0, 3, 2}, Bytes(20, 7)).b, {}, -14, ""},
      {"description without pixels",
       Builder().rec(256, {3, 2}).rec(258, {2, 0, 0, 3, 2}, Bytes(3, 0)).rec(262, {1, 80}, list).b,
       {{258, -1}}, 0, "size 3x2 1\nchannels 1\nchannel 0 type 1 id 0 a\n"},
      {"filter answers 0", Builder().rec(256, {3, 2}).b, {{256, 0}}, -9, ""},
      {"wrong magic", Builder(1, "PMQX").b, {}, -3, ""},
      {"header cut short", cut(Builder().b, 20), {}, -2, ""},
      {"cut inside a record header", cut(Builder().rec(256, {3, 2}).b, 50), {}, -4, ""},
      {"cut inside a compressed payload", cut(Builder().rec(260, {1, 0, 0, 3, 2}, packed).b, 80), {}, -13, ""},
      {"cut inside a raw payload", cut(Builder(0).rec(260, {1, 0, 0, 3, 2}, raw).b, 80), {}, -16, ""},
      {"record size 0", Builder().rec(278, {1}).rec(256, {1, 1}, {}, 0).b, {}, -5, "marker 1\n"},
      {"record size 39", Builder().rec(256, {1, 1}, {}, 39).b, {}, -5, ""},
      {"unread record past the end", Builder().rec(257, {1}, {}, 1000).b, {}, -5, ""},
      {"stream text past the end", Builder().rec(268, {100}, Bytes(10, 1)).b, {}, -22, ""},
      {"scene info shorter than its value", Builder().rec(267, {}, Bytes(2, 0)).b, {}, -1, ""},
      {"pixel count beyond the buffer", Builder().rec(260, {1, 0, 0, 65536, 65536}, packed).b, {}, -15, ""},
      {"raw pixel count beyond the buffer", Builder(0).rec(260, {1, 0, 0, 65536, 65536}, raw).b, {}, -16, ""},
      {"raw payload of another size", Builder(0).rec(260, {1, 0, 0, 3, 3}, raw).b, {}, -16, ""},
      {"preview of another size", Builder().rec(266, {2, 2}, Bytes(11, 0)).b, {}, -20, ""},
      {"stamp text and tile info never delivered",
       Builder().rec(257, {1, 2, 3}).rec(271, {}, Bytes{'a', 0}).rec(263, {0}).b, {}, 0, ""},
  };
  for (const Case& c : cases) {
    RecordingCallback cb;
    cb.filter = c.filter;
    EXPECT_EQ(readBytes(c.bytes, cb), c.code) << c.name;
    std::string calls;
    for (auto& line : cb.calls) calls += line + "\n";
    EXPECT_EQ(calls, c.calls) << c.name;
    // No case may hand over pixels, so a payload has to be checked in full before the pixel
    // callback is made.
    EXPECT_EQ(cb.pixelCalls, 0) << c.name;
  }
  // A file cut at a record boundary reads as far as it goes.
  RecordingCallback boundary;
  // The end of the file right after a complete record counts as a normal end, even though no index
  // follows. The one call is the size line.
  EXPECT_EQ(readBytes(Builder().rec(256, {3, 2}).b, boundary), 0);
  EXPECT_EQ(boundary.calls.size(), 1u);
}

TEST(QlimgReader, RefusedOperationsGiveTheirCodes) {
  QUtils::QLRegionData region;
  fillRegion(region);
  const Bytes file = writeEverything(region);
  // Maps the callback operation that refuses to the code Read must return. Several operations
  // share a code, such as -23 for the stamp, overlay and settings texts, so the operation name is
  // added to the failure output.
  const std::vector<std::pair<const char*, int>> refusals = {
      {"setImageSize", -12},     {"setChannelCount", -10},    {"addChannel", -11},
      {"writePixels", -17},      {"setCameraInfo", -18},      {"setQuilonInfo", -26},
      {"setRenderRegion", -19},  {"setPreview", -21},         {"setSceneInfo", -1},
      {"setStamp", -23},         {"setOverlayTexts", -23},    {"setQuilonSettings", -23},
      {"setColorCorrections", -25}, {"setQuilonRTSettings", -23}, {"setLightCache", -27},
      {"setMarker", -27},
  };
  for (auto [operation, code] : refusals) {
    RecordingCallback cb;
    cb.refuse = operation;
    VecStream s(file);
    RIFile f;
    f.Open("x", &s);
    EXPECT_EQ(f.Read(cb), code) << operation;
    // Checked against the full file size because most refusals happen well before the last record,
    // so Read must move the stream there on its error path too.
    EXPECT_EQ(s.pos, int64_t(file.size())) << operation;  // the stream stands at its end
    const QUtils::ErrorChain reason = f.lastReadError();
    ASSERT_TRUE(reason.isError()) << operation;
    EXPECT_NE(std::string(reason.getRecord()->message).find("refused"), std::string::npos) << operation;
  }
}

// The reason of a failed read names the record, where it starts and what is wrong with it.
TEST(QlimgReader, FailuresNameTheirRecord) {
  const Bytes packed = deflate(floats(6, 1.0f));
  struct Case {
    Bytes bytes;
    int code;
    const char* reason;
  };
  // The offsets in the messages follow from the layout: a record without payload takes 40 bytes,
  // so the one after it starts at 32 + 40 = 72. Cutting at 90 leaves 18 bytes of that second
  // header, too few to name the record, so the message gives just the offset. The channel number
  // is the eighth value of a pixel record, 4 in the damaged case and 0 where it is left out.
  const std::vector<Case> cases = {
      {Builder(1, "PMQX").b, -3, "not a .qlimg file (no \"PMQL\" at its start)"},
      {cut(Builder().b, 20), -2, "the file header cannot be read"},
      {cut(Builder().rec(256, {3, 2}).rec(278, {1}).b, 90), -4, "Record header at offset 72 cut short"},
      {Builder().rec(256, {3, 2}).rec(260, {1, 0, 0, 3, 2, 0, 0, 4}, Bytes(20, 7)).b, -14,
       "Record 260 (channel 4 data) at offset 72: compressed pixel data damaged (it does not inflate)"},
      {Builder().rec(260, {1, 0, 0, 3, 3}, packed).b, -15,
       "Record 260 (channel 0 data) at offset 32: pixel data does not hold the record's 3 x 3 pixels"},
      {cut(Builder().rec(260, {1, 0, 0, 3, 2}, packed).b, 80), -13,
       "Record 260 (channel 0 data) at offset 32: compressed pixel data cut short or unreadable"},
      {Builder().rec(268, {100}, Bytes(10, 1)).b, -22, "Record 268 (stamp) at offset 32: data cut short or unreadable"},
      {Builder().rec(256, {1, 1}, {}, 39).b, -5,
       "Record 256 (resolution) at offset 32: its size 39 is below the 40 bytes of its header"},
      {Builder().rec(278, {1}, {}, 1000).b, -5, "Record 278 (marker) at offset 32: it runs past the end of the file"},
  };
  // One RIFile serves all the cases, so a reason left over from the previous read would show up as
  // a wrong message.
  RIFile f;
  for (const Case& c : cases) {
    VecStream s(c.bytes);
    f.Open("x", &s);
    RecordingCallback cb;
    EXPECT_EQ(f.Read(cb), c.code) << c.reason;
    const QUtils::ErrorChain reason = f.lastReadError();
    const QUtils::ErrorRecord* r = reason.getRecord();
    // This has to be a fatal assertion, since the next lines dereference r.
    ASSERT_NE(r, nullptr) << c.reason;
    EXPECT_EQ(r->code, c.code);
    EXPECT_STREQ(r->message, c.reason);
  }
  // A good read clears the reason of the one before.
  VecStream good(Builder().rec(260, {1, 0, 0, 3, 2}, packed).b);
  f.Open("x", &good);
  RecordingCallback cb;
  EXPECT_EQ(f.Read(cb), 0);
  EXPECT_FALSE(f.lastReadError().isError());
  // A file that was never opened must still give a reason along with its code.
  RIFile closed;
  EXPECT_EQ(closed.Read(cb), -1);
  const QUtils::ErrorChain reason = closed.lastReadError();
  ASSERT_TRUE(reason.isError());
  EXPECT_STREQ(reason.getRecord()->message, "the file is not open");
}

TEST(QlimgReader, StreamFailingMidPayload) {
  const Bytes packed = deflate(floats(600, 0.0f));
  // Both tuples must have the same type for the braced list to work in the loop, so the flags are
  // unsigned and the payloads are Bytes in each. Flags 1 goes with a deflated payload and flags 0
  // with raw floats. The codes equal those of a file cut inside the payload.
  for (auto [flags, payload, code] : {std::tuple{1u, packed, -13}, std::tuple{0u, floats(600, 0.0f), -16}}) {
    VecStream s(Builder(flags).rec(260, {1, 0, 0, 30, 20}, payload).b);
    // 32 bytes of file header, 40 of record header and 10 of payload: both headers can be read and
    // the failure falls inside the pixel data.
    s.failAt = 32 + 40 + 10;
    RIFile f;
    f.Open("x", &s);
    RecordingCallback cb;
    EXPECT_EQ(f.Read(cb), code);
    EXPECT_EQ(s.pos, int64_t(s.bytes.size()));
  }
}

TEST(QlimgIndex, LoadedScannedAndAppended) {
  QUtils::QLRegionData region;
  fillRegion(region);
  const Bytes bytes = writeEverything(region);
  const QlimgWalk::File walked = QlimgWalk::walk(bytes);
  {
    VecStream s(bytes);
    RIFile f;
    f.Open("x", &s);
    ASSERT_EQ(f.ReadInfoTags(), 0);
    std::vector<uint32_t> ids;
    for (int i = 0; i < f.countInfoTags(); ++i) ids.push_back(f.getInfoTag(i)->header.id);
    // The expected ids come from the separate walk, in file order. Record 263 is the index itself
    // and does not list itself.
    std::vector<uint32_t> want;
    for (auto& r : walked.records)
      if (QlimgWalk::inIndex(r.id) && r.id != 263) want.push_back(r.id);
    EXPECT_EQ(ids, want);
    EXPECT_EQ(s.bytes.size(), bytes.size());  // read only: nothing cut

    // Queries.
    EXPECT_EQ(f.getInfoTag(-1), nullptr);
    EXPECT_EQ(f.getInfoTag(f.countInfoTags()), nullptr);
    // The second argument is the position where the search starts. With a single stamp in the
    // file, starting one past it finds nothing, and a negative start is refused rather than taken
    // as 0.
    int stamp = f.findInfoTag(268, 0);
    ASSERT_GE(stamp, 0);
    EXPECT_EQ(f.findInfoTag(268, stamp + 1), -1);
    EXPECT_EQ(f.findInfoTag(268, -1), -1);
    EXPECT_EQ(f.getInfoTagDataSize(stamp), 6);
    EXPECT_EQ(f.getInfoTagDataSize(-1), -1);
    // Holds exactly the 6 bytes of the stamp without a terminating zero, so the string below is
    // built with an explicit length.
    char text[6];
    EXPECT_EQ(f.readInfoTagData(stamp, text), 0);
    EXPECT_EQ(std::string(text, 6), "stamp!");
    EXPECT_EQ(f.readInfoTagData(99, text), -1);
    // Passing -1 starts before the first tag, and passing the previous result moves on. The colour
    // channel is stored as record 258 and the float channel as 260, so both ids count as channel
    // data.
    int first = f.nextChannelDataTag(-1);
    ASSERT_GE(first, 0);
    EXPECT_EQ(f.getInfoTag(first)->header.id, 258u);
    int second = f.nextChannelDataTag(first);
    EXPECT_EQ(f.getInfoTag(second)->header.id, 260u);
    EXPECT_EQ(f.nextChannelDataTag(f.countInfoTags() - 1), -1);
    // 40 bytes of record header plus 2 of the 6 data bytes, so the read breaks off inside the
    // data. This stays last in the block because the stream keeps failing from here on.
    s.failAt = int64_t(f.getInfoTag(stamp)->offset) + 42;
    EXPECT_EQ(f.readInfoTagData(stamp, text), -3);
  }
  {
    // Without an index offset the scan lists every record.
    Bytes noIndex = bytes;
    // Bytes 12 to 19 of the file header hold the offset of the index record. Zero means there is
    // none, and ReadInfoTags then walks the records, so the count equals that of the walk and
    // includes record 263.
    std::memset(noIndex.data() + 12, 0, 8);
    VecStream s(noIndex);
    RIFile f;
    f.Open("x", &s);
    ASSERT_EQ(f.ReadInfoTags(), 0);
    ASSERT_EQ(f.countInfoTags(), int(walked.records.size()));
    for (uint32_t id : {264u, 265u, 267u, 275u, 263u}) EXPECT_GE(f.findInfoTag(id, 0), 0) << id;
  }
  {
    // Append, ReadInfoTags, WTNote, Close: the old entries and the note, the old index gone.
    VecStream s(bytes);
    RIFile f;
    ASSERT_FALSE(f.Append("x", &s).isError());
    ASSERT_EQ(f.ReadInfoTags(), 0);
    ASSERT_FALSE(f.WTNote("appended").isError());
    ASSERT_FALSE(f.Close().isError());
    QlimgWalk::File after = QlimgWalk::walk(s.bytes);
    EXPECT_TRUE(QlimgWalk::indexMismatches(after).empty());
    int indexes = 0;
    for (auto& r : after.records) indexes += r.id == 263;
    EXPECT_EQ(indexes, 1);
    // One more record in total: the old index is dropped, the note is added and a new index is
    // written.
    EXPECT_EQ(after.records.size(), walked.records.size() + 1);
    RecordingCallback cb;
    RIFile again;
    s.open();
    again.Open("x", &s);
    EXPECT_EQ(again.Read(cb), 0);
    // The note has to follow the marker directly, which shows that it was written where the old
    // index stood.
    EXPECT_NE(cb.text().find("marker 42\nnote appended\n"), std::string::npos) << cb.text();
  }
}

TEST(QlimgIndex, DamagedIndexes) {
  const Bytes base = Builder().rec(256, {3, 2}).rec(278, {5}).b;
  // Appends an index record to base and points the header at offset, which need not be where the
  // record really is. Entries are 48 bytes, each filled with its own number, so the index record
  // takes 40 + 48 * entries bytes.
  auto withIndex = [&](uint32_t count, uint64_t offset, int entries) {
    Builder b;
    b.b = base;
    Bytes payload;
    for (int i = 0; i < entries; ++i) payload.insert(payload.end(), 48, uint8_t(i));
    b.rec(263, {count}, payload);
    std::memcpy(b.b.data() + 12, &offset, 8);
    return b.b;
  };
  // code and count are what ReadInfoTags gives after Open. sizeAfterAppend is the stream size once
  // the same bytes went through Append and ReadInfoTags, which cuts off a usable index or a broken
  // tail to make room for new records.
  struct Case {
    const char* name;
    Bytes bytes;
    int code;
    int count;
    size_t sizeAfterAppend;
  };
  // base is 32 + 40 + 40 = 112 bytes. The count 0x80000000 times 48 wraps to 0 in 32 bits, so the
  // list has to be limited by the payload, which holds 2 entries. A wrong offset leads to a scan
  // that finds 3 records, and the 88 bytes of the index record stay as an ordinary record. In the
  // last two cases the scan stops at 72 with one good record, and appending cuts the file there.
  const std::vector<Case> cases = {
      {"huge count", withIndex(0x80000000u, base.size(), 2), 0, 2, base.size()},
      {"offset at an earlier record", withIndex(1, 32, 1), 0, 3, base.size() + 88},
      {"offset past the end", withIndex(1, 1u << 30, 1), 0, 3, base.size() + 88},
      {"record size 0", Builder().rec(256, {1}).rec(257, {}, {}, 0).b, -3, 1, 72},
      {"cut header", cut(Builder().rec(256, {1}).rec(257, {}).b, 100), -4, 1, 72},
  };
  for (const Case& c : cases) {
    VecStream s(c.bytes);
    RIFile f;
    f.Open("x", &s);
    EXPECT_EQ(f.ReadInfoTags(), c.code) << c.name;
    EXPECT_EQ(f.countInfoTags(), c.count) << c.name;
    VecStream a(c.bytes);
    RIFile g;
    g.Append("x", &a);
    g.ReadInfoTags();
    EXPECT_EQ(a.bytes.size(), c.sizeAfterAppend) << c.name;
  }
  VecStream bad(Builder(1, "XXXX").b);
  RIFile f;
  f.Open("x", &bad);
  // ReadInfoTags has its own codes: a wrong magic is -2 here but -3 from Read, while a file that
  // is not open gives -1 from both.
  EXPECT_EQ(f.ReadInfoTags(), -2);
  RIFile none;
  EXPECT_EQ(none.ReadInfoTags(), -1);
  RecordingCallback cb;
  EXPECT_EQ(none.Read(cb), -1);
}

}  // namespace
