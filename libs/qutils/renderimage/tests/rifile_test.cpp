/*
 * Checks the .qlimg writer by writing records into memory or a temporary folder and walking the
 * resulting bytes with QlimgWalk, so sizes, offsets and parameters are compared with the layout
 * itself. The usual order of calls is Create, WriteHeader, the records, Close; Close appends the
 * index (record 263), which is why a walk finds one record more than a test wrote. FakeStream
 * keeps the bytes and can also cut writes short, which drives the error tests. Two interface tests
 * pin the virtual slots, default answers, record sizes and matrix layout that other code builds
 * on.
 */
#include "renderimage/RIFile.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <tuple>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "qlimgwalk.h"
#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/regiondata.h"
#include "qutils/stringhashtable.h"

namespace {

using QlimgWalk::File;
using QlimgWalk::Record;
using QUtils::ChunkedBuffer;
using QUtils::ErrorChain;

// A stream into memory that can fail: after `limit` bytes a write moves only what fits, and with
// a code it answers that code.
class FakeStream : public PStream {
 public:
  std::vector<uint8_t> bytes;
  int64_t pos = 0;
  // Negative means no limit. With code 0 a short write still returns success, so the writer can
  // notice it only by comparing written with count.
  int64_t limit = -1;
  int code = 0;
  bool opened = true;
  // These two show how a source stream was consumed: in how many calls, and how much was asked for
  // at once.
  int reads = 0;
  int largestRead = 0;

  int open() override {
    opened = true;
    pos = 0;
    return 0;
  }
  int close() override {
    opened = false;
    return 0;
  }
  int flush() override { return 0; }
  // The limit counts from the start of the stream, not from this call. With limit 41 and pos 40, a
  // write of 8 bytes stores one, moves pos to 41 and returns code.
  int write(const void* buffer, int count, int& written) override {
    written = count;
    if (limit >= 0 && pos + count > limit) written = int(std::max<int64_t>(0, limit - pos));
    if (pos + written > int64_t(bytes.size())) bytes.resize(size_t(pos + written));
    if (written > 0) std::memcpy(bytes.data() + pos, buffer, size_t(written));
    pos += written;
    return written < count ? code : 0;
  }
  // Reading past the end is no error here: got is smaller or zero while the result stays 0.
  int read(void* buffer, int count, int& got) override {
    ++reads;
    largestRead = std::max(largestRead, count);
    got = int(std::max<int64_t>(0, std::min<int64_t>(count, int64_t(bytes.size()) - pos)));
    if (got > 0) std::memcpy(buffer, bytes.data() + pos, size_t(got));
    pos += got;
    return 0;
  }
  int seekSet(int64_t p) override {
    pos = p;
    return 0;
  }
  int seekCur(int64_t d) override { return seekSet(pos + d); }
  int seekEnd(int64_t d) override { return seekSet(int64_t(bytes.size()) + d); }
  int64_t getSize() override { return int64_t(bytes.size()); }
  int64_t tell() override { return pos; }
  int eof() override { return pos >= int64_t(bytes.size()); }
  int isOpen() override { return opened; }
};

// The first record is the outermost message; the cause it wraps hangs behind it in next. Success
// gives an empty string.
std::string firstMessage(const ErrorChain& e) { return e.getRecord() ? e.getRecord()->message : ""; }
std::string firstFunction(const ErrorChain& e) {
  return e.getRecord() && e.getRecord()->functionName ? e.getRecord()->functionName : "";
}

// Declare it before any RIFile in a test: locals are destroyed in reverse order, so the file is
// gone before its folder is removed.
class TempFolder {
 public:
  TempFolder() {
    // Must be a writable array, because mkdtemp replaces the X characters in place.
    char name[] = "/tmp/rifile_test.XXXXXX";
    path = mkdtemp(name);
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
  std::string file(const char* name) const { return path + "/" + name; }
  std::string path;
};

// A region of w x h with channels (type, id, name, flags); pixels are a smooth ramp with noise.
std::unique_ptr<QUtils::QLRegionData> makeRegion(int w, int h,
                                                 const std::vector<std::tuple<int, int, const char*, int>>& channels) {
  auto region = std::unique_ptr<QUtils::QLRegionData>(new QUtils::QLRegionData);
  QUtils::ImageRect rect;
  rect.set(0, 0, w, h);
  region->setRegion(rect);
  region->setNumChannels(int(channels.size()));
  for (int i = 0; i < int(channels.size()); ++i) {
    auto [type, id, name, flags] = channels[size_t(i)];
    region->setChannelInfo(i, type, id, name);
    region->channels[i].flags = flags;
  }
  // Types and flags have to be set by now, since they decide the storage: a channel flagged 0x2
  // gets no buffer, and the pixel loop skips it.
  region->allocateBuffers();
  // A fixed seed makes every run produce the same pixels. It runs on from channel to channel, so
  // two channels of one type still differ in their noise.
  uint32_t seed = 1;
  for (int i = 0; i < region->channels.count; ++i) {
    ChunkedBuffer* b = region->channels[i].buffer;
    if (!b) continue;
    for (int k = 0; k < w * h; ++k) {
      float* px = reinterpret_cast<float*>(b->element(k));
      // Every four bytes are filled as a float whatever the channel's type, which is enough for
      // tests that compare bytes. The noise is at most 255/4096, about 0.06, on top of a ramp from
      // 0 to just below 1 along each row.
      for (int c = 0; c < b->bytesPerPixel / 4; ++c) {
        seed = seed * 1664525u + 1013904223u;
        px[c] = float(k % w) / float(w) + float(c) + float(seed >> 24) / 4096.0f;
      }
    }
  }
  return region;
}

// Gives the uncompressed payload that a record should hold: pixels in index order with nothing
// between them.
std::vector<uint8_t> rawPixels(const ChunkedBuffer& b, int n) {
  std::vector<uint8_t> out;
  for (int k = 0; k < n; ++k) out.insert(out.end(), b.element(k), b.element(k) + b.bytesPerPixel);
  return out;
}

File walkStream(const FakeStream& s) { return QlimgWalk::walk(s.bytes); }

// ---- Interface ----

struct MinimalCallback : RIFileCallback {
  // Everything not overridden here keeps the base class behaviour, which the first interface test
  // then checks.
  int setImageSize(int, int, float) override { return 1; }
  int setChannelCount(int) override { return 1; }
  int addChannel(int, int, int, const char*) override { return 1; }
  int writePixels(ChunkedBuffer*, int, int, int, int, int, int, int, int) override { return 1; }
};

// The slot of a virtual member in the Itanium C++ ABI: its pointer holds 1 + the vtable offset.
template <class F>
long slotOf(F f) {
  // A member function pointer is two words in this ABI, the function part and an adjustment of
  // this; only the first is used.
  static_assert(sizeof(F) == 2 * sizeof(long));
  long words[2];
  std::memcpy(words, &f, sizeof(words));
  // With 8-byte pointers the third virtual member has offset 16, so its word is 17 and (17 - 1) /
  // 8 gives slot 2.
  return (words[0] - 1) / long(sizeof(void*));
}

TEST(RenderImageInterface, CallbackSlotsInOrderWithDefaults) {
  const long slots[] = {
      slotOf(&RIFileCallback::filterTag),          slotOf(&RIFileCallback::setImageSize),
      slotOf(&RIFileCallback::setChannelCount),    slotOf(&RIFileCallback::addChannel),
      slotOf(&RIFileCallback::writePixels),        slotOf(&RIFileCallback::setCameraInfo),
      slotOf(&RIFileCallback::setQuilonInfo),      slotOf(&RIFileCallback::setRenderRegion),
      slotOf(&RIFileCallback::setPreview),         slotOf(&RIFileCallback::setSceneInfo),
      slotOf(&RIFileCallback::getPixels),          slotOf(&RIFileCallback::setStamp),
      slotOf(&RIFileCallback::readNote),           slotOf(&RIFileCallback::getNoteText),
      slotOf(&RIFileCallback::setOverlayTexts),    slotOf(&RIFileCallback::setQuilonSettings),
      slotOf(&RIFileCallback::setColorCorrections), slotOf(&RIFileCallback::setQuilonRTSettings),
      slotOf(&RIFileCallback::setLightCache),      slotOf(&RIFileCallback::setMarker),
  };
  // Code compiled against this class calls by slot number, so inserting or moving a virtual member
  // would make it call the wrong one. Counting from 0 also means that nothing virtual, not even a
  // destructor, comes before filterTag.
  for (long i = 0; i < 20; ++i) EXPECT_EQ(slots[i], i);
  // The overloaded WTChannelInfo is cast to one signature at a time, since its plain address would
  // be ambiguous.
  const long fileSlots[] = {
      slotOf(&RIFileBase::Create),          slotOf(&RIFileBase::Open),         slotOf(&RIFileBase::Close),
      slotOf(&RIFileBase::Read),            slotOf(&RIFileBase::WriteHeader),  slotOf(&RIFileBase::WTResolution),
      slotOf(&RIFileBase::WTTileInfo),      slotOf(&RIFileBase::WTRegion),
      slotOf(static_cast<ErrorChain (RIFileBase::*)(const RegionChannelList&)>(&RIFileBase::WTChannelInfo)),
      slotOf(static_cast<ErrorChain (RIFileBase::*)(QUtils::QLRegionData*)>(&RIFileBase::WTChannelInfo)),
      slotOf(&RIFileBase::WTCameraInfo),    slotOf(&RIFileBase::WTQuilonInfo), slotOf(&RIFileBase::WTRenderRegion),
      slotOf(&RIFileBase::WTExtraAttributes), slotOf(&RIFileBase::WTSceneInfo), slotOf(&RIFileBase::WTStampText),
      slotOf(&RIFileBase::WTMarker),
  };
  // The destructor takes two entries in this ABI (complete and deleting), so slot 1 is at 2.
  for (long i = 0; i < 17; ++i) EXPECT_EQ(fileSlots[i], i + 2);

  MinimalCallback cb;
  RITagHeader h;
  EXPECT_EQ(cb.filterTag(h), 1);
  EXPECT_TRUE(cb.setCameraInfo(CameraInfo{}));
  EXPECT_EQ(cb.getPixels(), nullptr);
  EXPECT_EQ(cb.getNoteText(), nullptr);
  EXPECT_TRUE(cb.readNote(nullptr));
  EXPECT_TRUE(cb.setMarker(3));
  // The default setSceneInfo must dispose of the text as well, so a callback that ignores scenes
  // leaves no text pointer behind.
  SceneInfo scene(4, "scene text");
  EXPECT_TRUE(cb.setSceneInfo(scene));
  EXPECT_EQ(scene.text, nullptr);
}

TEST(RenderImageInterface, RecordsAndMatrixConversions) {
  // Record 264 holds this struct as raw bytes, so its size is part of the file format: 40 + 104
  // gives the 144 bytes expected further down.
  EXPECT_EQ(sizeof(CameraInfo), 104u);
  SceneInfo a(7, "abc");
  SceneInfo b(a);
  // A copy needs its own text, because a callback that receives a SceneInfo frees the text with
  // delete[].
  ASSERT_NE(b.text, a.text);
  EXPECT_STREQ(b.text, "abc");

  float t[12], m[16], back[12];
  for (int i = 0; i < 12; ++i) t[i] = float(i + 1);
  transformToMatrix44(t, m);
  // The second and third triples trade places and the former second one changes sign: 4, 5, 6
  // lands in the third row as -4, -5, -6. The last triple fills the bottom row, and the fourth
  // column is 0, 0, 0, 1.
  const float expected[16] = {1, 2, 3, 0, 7, 8, 9, 0, -4, -5, -6, 0, 10, 11, 12, 1};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(m[i], expected[i]) << i;
  // The way back only moves numbers and flips signs, so exact float comparison is right here.
  matrix44ToTransform(m, back);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(back[i], t[i]) << i;
}

// ---- Files ----

TEST(RIFileWriter, EmptyFileIsHeaderAndEmptyIndex) {
  TempFolder dir;
  std::string path = dir.file("empty.qlimg");
  RIFile file;
  ASSERT_FALSE(file.Create(path.c_str(), nullptr).isError());
  ASSERT_FALSE(file.WriteHeader(0x20).isError());
  ASSERT_FALSE(file.Close().isError());
  std::vector<uint8_t> bytes = QlimgWalk::readFile(path);
  // 32 bytes of file header plus the 40-byte header of an index without entries.
  ASSERT_EQ(bytes.size(), 72u);
  // The 32 at byte 12 is the index offset: with no records in between, the index starts right
  // after the header. The 1 at byte 20 is what WriteHeader(0x20) leaves in the flags word; the
  // rest of the array is zero.
  const uint8_t header[32] = {'P', 'M', 'Q', 'L', 1, 0, 0, 0, 3, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(std::memcmp(bytes.data(), header, 32), 0);
  File f = QlimgWalk::walk(bytes);
  ASSERT_EQ(f.records.size(), 1u);
  EXPECT_EQ(f.records[0].id, 263u);
  EXPECT_EQ(f.records[0].size, 40u);
  EXPECT_EQ(f.records[0].p[0], 0u);
  EXPECT_TRUE(f.stop.empty());

  // A second close has nothing to close.
  EXPECT_EQ(firstMessage(file.Close()), "No file stream.\n");
}

TEST(RIFileWriter, DenoiserOutputFile) {
  const int W = 37, H = 11;
  auto region = makeRegion(W, H, {{2, 126, "RGB color", 1}});
  FakeStream s;
  RIFile file;
  ASSERT_FALSE(file.Create("out.qlimg", &s).isError());
  ASSERT_FALSE(file.WriteHeader(0x20).isError());
  ASSERT_FALSE(file.WTResolution(W, H, 1.0f).isError());
  ASSERT_FALSE(file.WTChannelInfo(region.get()).isError());
  ASSERT_FALSE(file.WTRenderRegion(RenderRegion{{0, 0, 0, W, H}}).isError());
  ASSERT_FALSE(file.WTRegion(region.get(), -1, 0, 0).isError());
  ASSERT_FALSE(file.Close().isError());

  File f = walkStream(s);
  ASSERT_TRUE(f.stop.empty()) << f.stop;
  ASSERT_EQ(f.records.size(), 5u);
  // Each offset is the previous one plus the previous size: 32 + 40 = 72, 72 + 120 = 192, 192 + 60
  // = 252. The data record ends at 292 + L, where the index begins.
  const Record &res = f.records[0], &list = f.records[1], &rr = f.records[2], &data = f.records[3],
               &index = f.records[4];
  EXPECT_EQ(res.id, 256u);
  EXPECT_EQ(res.offset, 32u);
  // The aspect ratio is stored as the bits of a float; this is 1.0f.
  EXPECT_EQ(res.p[2], 0x3F800000u);
  EXPECT_EQ(list.id, 262u);
  EXPECT_EQ(list.offset, 72u);
  EXPECT_EQ(list.size, 120u);
  auto entries = QlimgWalk::channelEntries(list);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].index, 0u);
  EXPECT_EQ(entries[0].type, 2u);
  EXPECT_EQ(entries[0].id, 126u);
  EXPECT_EQ(entries[0].flags, 1u);
  EXPECT_EQ(entries[0].name, "RGB color");
  EXPECT_EQ(rr.id, 265u);
  EXPECT_EQ(rr.offset, 192u);
  EXPECT_EQ(rr.size, 60u);
  EXPECT_EQ(data.id, 258u);
  EXPECT_EQ(data.offset, 252u);
  // The compressed length is zlib's choice, so everything behind the data record is expressed
  // through it.
  const uint32_t L = data.size - 40;
  // The order is channel type, corner, width and height, the two numbers handed to WTRegion, and
  // the channel's place in the list.
  const uint32_t p[8] = {2, 0, 0, W, H, 0, 0, 0};
  EXPECT_EQ(std::memcmp(data.p, p, sizeof(p)), 0);
  EXPECT_EQ(index.id, 263u);
  EXPECT_EQ(index.offset, 292u + L);
  // Four records come before the index but only three are listed, since the render region (265)
  // stays out of it. The index therefore takes 40 + 3 * 48 = 184 bytes, and 292 + 184 makes the
  // 476 below.
  EXPECT_EQ(index.p[0], 3u);
  EXPECT_EQ(s.bytes.size(), 476u + L);
  EXPECT_EQ(f.indexOffset, 292u + L);
  EXPECT_TRUE(QlimgWalk::indexMismatches(f).empty());

  std::vector<uint8_t> raw = rawPixels(*region->channels[0].buffer, W * H);
  std::vector<uint8_t> inflated(raw.size());
  uLongf n = uLongf(inflated.size());
  ASSERT_EQ(uncompress(inflated.data(), &n, data.payload.data(), uLong(data.payload.size())), Z_OK);
  EXPECT_EQ(n, raw.size());
  EXPECT_EQ(inflated, raw);
  // Inflating alone would accept any compression level. Packing the same pixels again with one
  // compress2 call at level -1 and comparing bytes also fixes the level and the single stream per
  // channel.
  std::vector<uint8_t> packed(compressBound(uLong(raw.size())));
  uLongf m = uLongf(packed.size());
  ASSERT_EQ(compress2(packed.data(), &m, raw.data(), uLong(raw.size()), -1), Z_OK);
  packed.resize(m);
  EXPECT_EQ(packed, data.payload);
}

// Describes a channel without any region behind it. The list writer needs just the four getters,
// so initPixels does nothing.
struct FakeHandler : QUtils::RegionChannelCallback {
  FakeHandler(int t, int i, const char* n, int f) : type(t), id(i), name(n), flags(f) {}
  void initPixels(void*, int) override {}
  int getType() override { return type; }
  int getId() override { return id; }
  const char* getName() override { return name; }
  int getFlags() override { return flags; }
  int type, id;
  const char* name;
  int flags;
};

TEST(RIFileWriter, EveryOtherRecord) {
  FakeStream s;
  RIFile file;
  ASSERT_FALSE(file.Create("x", &s).isError());
  ASSERT_FALSE(file.WriteHeader(0).isError());
  CameraInfo cam{};
  for (int i = 0; i < 16; ++i) cam.cameraTransform[i] = float(i);
  cam.cameraProjection = 3;
  cam.cameraFNumber = 8.0f;
  FakeStream counting;
  // The size includes the 40-byte record header, and p0 is the first parameter. An id of 0 marks a
  // call that succeeds without writing a record.
  struct Expect {
    uint32_t id, size, p0;
  };
  std::vector<Expect> expected;
  std::string note2000(2000, 'n');
  // Longer than the 255 characters that a name or a value may take in record 275.
  std::string longName(300, 'k'), longValue(300, 'v');
  QUtils::StringHashTable info;
  info.set("renderer", QUtils::CharString("quick"));
  info.set("empty", QUtils::CharString());
  info.set(longName.c_str(), QUtils::CharString(longValue.c_str()));
  // A pair takes its two cut lengths plus 2 bytes. Here that is 8 + 5 + 2 = 15 for the renderer, 5
  // + 0 + 2 = 7 for the empty value and 255 + 255 + 2 = 512 for the long pair, 534 in all.
  uint32_t infoPayload = 0;
  for (auto it = info.begin(); it != info.end(); it.next())
    infoPayload += uint32_t(std::min<size_t>(std::strlen(it.key()), 255) +
                            std::min<size_t>(it.value().length(), 255) + 2);
  const unsigned char preview[2 * 3 * 3] = {1, 2, 3};
  const char stamp[] = "stampbytes";
  // The middle handler carries 0x2 and is left out of the list, so record 262 has two entries of
  // 80 bytes.
  FakeHandler h1(1, 142, "noiseLevel", 0), h2(2, 126, "hidden", 0x2), h3(5, 145, "worldNormals", 0);
  RegionChannelList list;
  list.setCount(3);
  list[0] = &h1, list[1] = &h2, list[2] = &h3;
  FakeStream cache;
  cache.bytes.resize(100000);
  // The pattern covers all 256 byte values before it repeats, so data shifted by anything but a
  // multiple of 256 would not match.
  for (size_t i = 0; i < cache.bytes.size(); ++i) cache.bytes[i] = uint8_t(i * 7);

  struct Step {
    ErrorChain result;
    Expect e;
  };
  // The writes happen while this list is built. A braced list is evaluated from left to right, so
  // the records lie in the file in the order of the rows; the loop below depends on it.
  const std::vector<Step> steps = {
      {file.WTTileInfo(64, 32, 5), {257, 40, 64}},
      {file.WTChannelInfo(list), {262, 40 + 160, 2}},
      {file.WTCameraInfo(cam), {264, 144, 0}},
      {file.WTRenderRegion(RenderRegion{{1, 2, 3, 4, 5}}), {265, 60, 0}},
      {file.WTSceneInfo(SceneInfo(9, "scene")), {267, 40 + 4 + 5 + 1, 0}},
      {file.WTSceneInfo(SceneInfo()), {267, 40 + 4 + 1, 0}},
      {file.WTNote(note2000.c_str()), {269, 1064, 0}},
      {file.WTPreview(preview, 3, 2), {266, 40 + 18, 3}},
      {file.WTStamp(stamp, 10), {268, 50, 10}},
      {file.WTStampText("stamp text"), {271, 40 + 11, 0}},
      {file.WTOverlayTexts(stamp, 4), {272, 44, 4}},
      {file.WTQuilonSettings(stamp, 5), {273, 45, 5}},
      {file.WTColorCorrections(stamp, 6), {274, 46, 6}},
      {file.WTQuilonRTSettings(stamp, 7), {276, 47, 7}},
      {file.WTLightCache(&cache), {277, 100040, 100000}},
      {file.WTMarker(-5), {278, 40, uint32_t(-5)}},
      {file.WTQuilonInfo(info), {275, 40 + infoPayload, 0}},
      {file.WTExtraAttributes("a=1"), {0, 0, 0}},
  };
  ASSERT_FALSE(file.Close().isError());
  // 100000 bytes in blocks of 32768 are three full reads (98304) and one of 1696. A fifth read
  // would mean that the writer probes for the end instead of using the size.
  EXPECT_EQ(cache.reads, 4);
  EXPECT_LE(cache.largestRead, 32768);

  File f = walkStream(s);
  ASSERT_TRUE(f.stop.empty()) << f.stop;
  // Runs apart from the steps, because a step without a record must not use one up.
  size_t r = 0;
  for (const Step& step : steps) {
    EXPECT_FALSE(step.result.isError()) << QUtils::errorToString(step.result).ptr();
    if (step.e.id == 0) continue;  // writes nothing
    ASSERT_LT(r, f.records.size());
    const Record& rec = f.records[r++];
    EXPECT_EQ(rec.id, step.e.id);
    EXPECT_EQ(rec.size, step.e.size) << rec.id;
    EXPECT_EQ(rec.p[0], step.e.p0) << rec.id;
    // Folds two parameters into one check: 32 * 100 + 5.
    if (rec.id == 257) EXPECT_EQ(rec.p[1] * 100 + rec.p[2], 3205u);
    if (rec.id == 264) {
      EXPECT_EQ(std::memcmp(rec.payload.data(), &cam, 104), 0);
    }
    if (rec.id == 265) {
      const int region[5] = {1, 2, 3, 4, 5};
      EXPECT_EQ(std::memcmp(rec.payload.data(), region, 20), 0);
    }
    if (rec.id == 262) {
      auto e = QlimgWalk::channelEntries(rec);
      ASSERT_EQ(e.size(), 2u);
      // Numbers are given to the entries actually written: worldNormals is third in the handler
      // list but becomes entry 1.
      EXPECT_EQ(e[1].index, 1u);
      EXPECT_EQ(e[1].name, "worldNormals");
      EXPECT_EQ(e[1].type, 5u);
    }
    if (rec.id == 269) {
      // Building the string stops at the first zero byte, so this also proves where the text ends:
      // 1023 characters and a terminator, 1024 bytes of payload.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.payload.data())), note2000.substr(0, 1023));
      EXPECT_EQ(rec.payload[1023], 0);
    }
    if (rec.id == 277) EXPECT_EQ(rec.payload, cache.bytes);
    if (rec.id == 275) {
      auto pairs = QlimgWalk::infoPairs(rec);
      ASSERT_EQ(pairs.size(), 3u);
      size_t k = 0;
      // Pairs are written in the table's own iteration order, so both are walked in step. A value
      // without text comes back as an empty string.
      for (auto it = info.begin(); it != info.end(); it.next(), ++k) {
        EXPECT_EQ(pairs[k].first, std::string(it.key()).substr(0, 255));
        EXPECT_EQ(pairs[k].second, std::string(it.value().ptr() ? it.value().ptr() : "").substr(0, 255));
      }
    }
  }
  // Only the index that Close appended may be left over after the 17 records written above.
  ASSERT_EQ(r + 1, f.records.size());
  EXPECT_EQ(f.records[r].id, 263u);
  EXPECT_EQ(f.records[r].p[0], 12u);  // all but 264, 265, 267 (twice) and 275
  EXPECT_TRUE(QlimgWalk::indexMismatches(f).empty());
}

TEST(RIFileWriter, TypedRawWritersAndTileRecord) {
  FakeStream s;
  RIFile file;
  ASSERT_FALSE(file.Create("x", &s).isError());
  ASSERT_FALSE(file.WriteHeader(0).isError());  // compressed channels do not apply here
  ChunkedBuffer ints(4, 64), floats(4, 64), two(8, 64), three(12, 64);
  ASSERT_TRUE(ints.allocate(6, 4, 64, 3));
  ASSERT_TRUE(floats.allocate(6, 4, 64, 3));
  ASSERT_TRUE(two.allocate(6, 8, 64, 3));
  ASSERT_TRUE(three.allocate(6, 12, 64, 3));
  // A pixel has at most 12 bytes and the step is 16, so no two pixels share a byte value and a
  // swapped or repeated pixel would show.
  for (ChunkedBuffer* b : {&ints, &floats, &two, &three})
    for (int k = 0; k < 6; ++k)
      for (int j = 0; j < b->bytesPerPixel; ++j) b->element(k)[j] = uint8_t(k * 16 + j);
  float mem[6 * 3];
  for (int i = 0; i < 18; ++i) mem[i] = float(i);
  EXPECT_FALSE(file.WTInt(&ints, 4, 1, 2, 3, 2, 5, 6, 7).isError());
  EXPECT_FALSE(file.WTFloat(&floats, 1, 0, 0, 3, 2, 0, 0, 1).isError());
  EXPECT_FALSE(file.WT2Float(&two, 3, 0, 0, 3, 2, 0, 0, 2).isError());
  EXPECT_FALSE(file.WT3Float(&three, 2, 0, 0, 3, 2, 0, 0, 3).isError());
  EXPECT_FALSE(file._WT3Float(mem, 5, 0, 0, 3, 2, 0, 0, 4).isError());
  // Refused calls must leave nothing behind; the record count below stays at the five good ones
  // plus the index.
  ChunkedBuffer empty(4, 64);
  EXPECT_EQ(firstMessage(file.WTFloat(&empty, 1, 0, 0, 3, 2, 0, 0, 1)), "No data buffer.");
  EXPECT_EQ(firstMessage(file._WT3Float(nullptr, 5, 0, 0, 3, 2, 0, 0, 4)), "No data buffer.");
  ASSERT_FALSE(file.Close().isError());
  File f = walkStream(s);
  ASSERT_EQ(f.records.size(), 6u);
  // The sizes are 40 plus six pixels of 4, 4, 8, 12 and 12 bytes. The row without a buffer is the
  // one written from plain memory and is compared with mem.
  const struct {
    uint32_t id, size;
    ChunkedBuffer* b;
  } want[] = {{261, 64, &ints}, {260, 64, &floats}, {259, 88, &two}, {258, 112, &three}, {258, 112, nullptr}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(f.records[size_t(i)].id, want[i].id);
    EXPECT_EQ(f.records[size_t(i)].size, want[i].size);
    std::vector<uint8_t> raw =
        want[i].b ? rawPixels(*want[i].b, 6)
                  : std::vector<uint8_t>(reinterpret_cast<uint8_t*>(mem), reinterpret_cast<uint8_t*>(mem) + 72);
    EXPECT_EQ(f.records[size_t(i)].payload, raw) << i;
  }
  // The arguments behind the buffer arrive as the eight parameters in the same order.
  const uint32_t p[8] = {4, 1, 2, 3, 2, 5, 6, 7};
  EXPECT_EQ(std::memcmp(f.records[0].p, p, sizeof(p)), 0);
}

TEST(RIFileWriter, RegionNumbersChannelsByTheirListEntries) {
  const int W = 8, H = 4;
  // 0x200 is left out entirely; the second record has no storage and keeps its number.
  auto region = makeRegion(W, H,
                           {{1, 142, "noiseLevel", 0}, {2, 500, "skipped", 0x200}, {5, 145, "bufferless", 0x2},
                            {6, 300, "four", 0}});
  ASSERT_EQ(region->channels[2].buffer, nullptr);
  ASSERT_NE(region->channels[3].buffer, nullptr);
  FakeStream s;
  RIFile file;
  ASSERT_FALSE(file.Create("x", &s).isError());
  ASSERT_FALSE(file.WriteHeader(0).isError());
  ASSERT_FALSE(file.WTChannelInfo(region.get()).isError());
  ASSERT_FALSE(file.WTRegion(region.get(), -1, 7, 9).isError());
  ASSERT_FALSE(file.Close().isError());
  File f = walkStream(s);
  // The list, the two channels that have storage, and the index.
  ASSERT_EQ(f.records.size(), 4u);
  auto entries = QlimgWalk::channelEntries(f.records[0]);
  // The list made from a region keeps the 0x2 channel, unlike one made from handlers, and drops
  // only 0x200.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].name, "bufferless");
  EXPECT_EQ(f.records[1].id, 260u);
  EXPECT_EQ(f.records[1].p[7], 0u);
  EXPECT_EQ(f.records[2].id, 270u);
  // This is the second data record but belongs to the third list entry. Counting data records
  // instead would attach these pixels to the bufferless entry.
  EXPECT_EQ(f.records[2].p[7], 2u);
  EXPECT_EQ(f.records[2].p[5], 7u);
  EXPECT_EQ(f.records[2].p[6], 9u);

  // A list that leaves out 0x2 numbers the storage channels without it.
  FakeHandler a(1, 142, "noiseLevel", 0), b(5, 145, "bufferless", 0x2), c(6, 300, "four", 0);
  RegionChannelList list;
  list.setCount(3);
  list[0] = &a, list[1] = &b, list[2] = &c;
  FakeStream s2;
  RIFile file2;
  ASSERT_FALSE(file2.Create("x", &s2).isError());
  ASSERT_FALSE(file2.WriteHeader(0).isError());
  ASSERT_FALSE(file2.WTChannelInfo(list).isError());
  QUtils::Table<int> numbers;
  // The numbers follow the list last written to this file, so WTChannelInfo has to come first.
  // There is one number per region channel, and -1 marks a channel that has none.
  file2.numberRegionChannels(region.get(), numbers);
  ASSERT_EQ(numbers.count, 4);
  EXPECT_EQ(numbers[0], 0);
  EXPECT_EQ(numbers[1], -1);
  EXPECT_EQ(numbers[2], -1);
  EXPECT_EQ(numbers[3], 1);
}

TEST(RIFileWriter, FailingChannelClosesWithTheIndexSoFar) {
  const int W = 16, H = 16;
  auto region = makeRegion(W, H, {{1, 1, "a", 0}, {2, 2, "b", 0}});
  FakeStream s;
  RIFile file;
  ASSERT_FALSE(file.Create("x", &s).isError());
  ASSERT_FALSE(file.WriteHeader(0).isError());
  ASSERT_FALSE(file.WTChannelInfo(region.get()).isError());
  // Changed only after the list is written, so the list goes through, channel 0 is written and
  // just the second channel fails.
  region->channels[1].type = 7;  // refused by the channel writer
  ErrorChain e = file.WTRegion(region.get(), -1, 0, 0);
  ASSERT_TRUE(e.isError());
  EXPECT_EQ(firstMessage(e), "Error writing channel buffer.");
  EXPECT_EQ(firstFunction(e), "RIFile::WTRegion");
  // The text runs from the outermost message to its cause, each with the function that reported
  // it.
  EXPECT_EQ(QUtils::errorToString(e).ptr(),
            std::string("[RIFile::WTRegion] Error writing channel buffer. | [RIFile::WTChan] Unknown channel type: Id: 7"));
  // WTRegion closes the file itself when a channel fails. The file stays walkable, with an index
  // of the two records that were finished, and a later Close finds no stream.
  EXPECT_FALSE(s.opened);
  File f = walkStream(s);
  ASSERT_EQ(f.records.size(), 3u);
  EXPECT_EQ(f.records[2].id, 263u);
  EXPECT_EQ(f.records[2].p[0], 2u);
  EXPECT_TRUE(QlimgWalk::indexMismatches(f).empty());
  EXPECT_EQ(firstMessage(file.Close()), "No file stream.\n");
}

TEST(RIFileWriter, BadInput) {
  RIFile closed;
  // Messages are compared exactly: this one has neither the full stop nor the newline that Close
  // puts behind the same words.
  EXPECT_EQ(firstMessage(closed.WriteHeader(0)), "No file stream");
  EXPECT_EQ(firstMessage(closed.WTResolution(1, 1, 1)), "No file stream");
  EXPECT_EQ(firstMessage(closed.Close()), "No file stream.\n");

  FakeStream s;
  RIFile file;
  ASSERT_FALSE(file.Create("x", &s).isError());
  ChunkedBuffer one(4, 64), empty(4, 64);
  ASSERT_TRUE(one.allocate(1, 4, 64, 1));
  // All calls run while the table is built, against one open stream that has no file header yet.
  // Each has to refuse before writing anything, which the check for empty bytes after the loop
  // confirms.
  const struct {
    ErrorChain e;
    const char* message;
  } cases[] = {
      {file.WTChannelInfo(static_cast<QUtils::QLRegionData*>(nullptr)), "No region data."},
      {file.WTRegion(nullptr, -1, 0, 0), "No region data."},
      {file.WTPreview(nullptr, 1, 1), "No data buffer."},
      {file.WTStamp(nullptr, 1), "No stamp"},
      {file.WTNote(nullptr), "No note"},
      {file.WTStampText(nullptr), "No stamp text"},
      {file.WTOverlayTexts(nullptr, 1), "No overlay texts"},
      {file.WTQuilonSettings(nullptr, 1), "No Quilon Settings buffer"},
      {file.WTColorCorrections(nullptr, 1), "No Color Corrections buffer"},
      {file.WTQuilonRTSettings(nullptr, 1), "No Quilon Settings buffer"},
      {file.WTChan(&one, 0, 0, 0, 0, 1, 1, 0, 0), "Unknown channel type: Id: 0"},
      {file.WTChan(&one, 0, 7, 0, 0, 1, 1, 0, 0), "Unknown channel type: Id: 7"},
      {file.WTChan(&empty, 0, 1, 0, 0, 1, 1, 0, 0), "No buffer channel."},
      {file.WTLightCache(nullptr), "Light cache stream not opened"},
  };
  for (const auto& c : cases) EXPECT_EQ(firstMessage(c.e), c.message);
  FakeStream shut;
  shut.opened = false;
  EXPECT_EQ(firstMessage(file.WTLightCache(&shut)), "Light cache stream not opened");
  EXPECT_TRUE(s.bytes.empty());

  // Sizes beyond what 32-bit records and buffers hold.
  struct HugeStream : FakeStream {
    // One more than the largest signed 32-bit number.
    int64_t getSize() override { return 0x80000000LL; }
  } huge;
  ErrorChain big = file.WTLightCache(&huge);
  EXPECT_EQ(firstMessage(big), "Light cache stream too large");
  EXPECT_EQ(big.getErrorCode(), -2);
  // The product is 2^32, which would wrap to 0 in 32 bits. The buffer holds a single pixel, so the
  // refusal has to come before any pixel is read.
  EXPECT_EQ(firstMessage(file.WTChan(&one, 0, 6, 0, 0, 65536, 65536, 0, 0)), "Channel data too large");
  // 800 million pixels still fit an int, but at 12 bytes each they make 9.6 billion bytes, so the
  // limit has to apply to bytes and not to pixels.
  EXPECT_EQ(firstMessage(file.WTChan(&one, 0, 2, 0, 0, 40000, 20000, 0, 0)), "Channel data too large");
  EXPECT_EQ(firstMessage(file.WTFloat(&one, 1, 0, 0, 65536, 65536, 0, 0, 0)), "Channel data too large");
  EXPECT_TRUE(s.bytes.empty());
}

TEST(RIFileWriter, CreateOpenAppendPaths) {
  TempFolder dir;
  std::string missing = dir.file("no/such/folder/x.qlimg");
  RIFile file;
  ErrorChain e = file.Create(missing.c_str(), nullptr);
  EXPECT_EQ(firstMessage(e), "Error creating file \"" + missing + "\" (2): No such file or directory");
  EXPECT_EQ(e.getErrorCode(), 2);
  EXPECT_EQ(file.getLastError(), 2);
  // After a failed Create the object still has a stream, but it isn't open, so writing is refused.
  EXPECT_TRUE(file.WriteHeader(0).isError());
  EXPECT_FALSE(file.Close().isError());  // an unopened stream is only forgotten

  std::string absent = dir.file("absent.qlimg");
  e = file.Open(absent.c_str(), nullptr);
  EXPECT_EQ(firstMessage(e), "Error opening file \"" + absent + "\" (2): No such file or directory");
  // Open must not create what it doesn't find; Append, at the end of this test, does.
  EXPECT_FALSE(std::filesystem::exists(absent));

  // Create replaces an existing file only when it is closed.
  std::string target = dir.file("target.qlimg");
  { std::FILE* f = std::fopen(target.c_str(), "wb"); std::fputs("old", f); std::fclose(f); }
  {
    RIFile abandoned;
    ASSERT_FALSE(abandoned.Create(target.c_str(), nullptr).isError());
    ASSERT_FALSE(abandoned.WriteHeader(0).isError());
  }
  // Destroying the object without Close drops what was written, and the three old bytes are still
  // there.
  EXPECT_EQ(QlimgWalk::readFile(target).size(), 3u);
  ASSERT_FALSE(file.Create(target.c_str(), nullptr).isError());
  ASSERT_FALSE(file.WriteHeader(0).isError());
  ASSERT_FALSE(file.Close().isError());
  EXPECT_EQ(QlimgWalk::readFile(target).size(), 72u);
  // The target is the only entry, so neither the abandoned nor the finished Create left a second
  // file in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 1);

  ASSERT_FALSE(file.Open(target.c_str(), nullptr).isError());
  EXPECT_FALSE(file.Close().isError());
  // Opening and closing without a write must not append another index.
  EXPECT_EQ(QlimgWalk::readFile(target).size(), 72u);

  std::string fresh = dir.file("appended.qlimg");
  ASSERT_FALSE(file.Append(fresh.c_str(), nullptr).isError());
  EXPECT_TRUE(std::filesystem::exists(fresh));
  EXPECT_FALSE(file.Close().isError());
}

// Every writer against a stream that writes short after k bytes, or fails with a code.
TEST(RIFileWriter, WriteFailuresGiveEachWritersMessage) {
  auto region = makeRegion(4, 4, {{1, 1, "a", 0}});
  QUtils::StringHashTable info;
  info.set("name", QUtils::CharString("value"));
  const char bytes[8] = {};
  FakeStream cache;
  cache.bytes.resize(10);
  struct Writer {
    // Names select special cases in the loop below, so renaming a row changes what is expected of
    // it.
    const char* name;
    std::function<ErrorChain(RIFile&)> write;
    // Null means that the record has no payload to fail in. A %i is replaced with the error number
    // before comparing.
    const char* message;  // at the failing byte count past the header
    const char* headerMessage;
  };
  const std::vector<Writer> writers = {
      {"header", [](RIFile& f) { return f.WriteHeader(0); }, "Error writing to stream.", "Error writing to stream."},
      {"resolution", [](RIFile& f) { return f.WTResolution(1, 1, 1); }, nullptr, "Error writing to stream (%i)."},
      {"channels", [&](RIFile& f) { return f.WTChannelInfo(region.get()); }, "Error writing info for channel 0.",
       "Error writing tag header."},
      {"camera", [](RIFile& f) { return f.WTCameraInfo(CameraInfo{}); }, "Error writing camera information",
       "Error writing tag header."},
      {"render region", [](RIFile& f) { return f.WTRenderRegion(RenderRegion{}); }, "", "Error writing tag header."},
      {"scene", [](RIFile& f) { return f.WTSceneInfo(SceneInfo(1, "s")); }, "Error writing scene info",
       "Error writing tag header."},
      {"note", [](RIFile& f) { return f.WTNote("n"); }, "Error writing note (%i).", "Error writing tag header."},
      {"stamp", [&](RIFile& f) { return f.WTStamp(bytes, 8); }, "Error writing stamp buffer (%i).",
       "Error writing tag header."},
      {"preview", [](RIFile& f) {
         static const unsigned char px[12] = {};
         return f.WTPreview(px, 2, 2);
       }, "Error writing preview buffer (%i).", "Error writing tag header."},
      {"info", [&](RIFile& f) { return f.WTQuilonInfo(info); }, "Error writing Quilon information name (%i).",
       "Error writing tag header."},
      {"light cache", [&](RIFile& f) { return f.WTLightCache(&cache); }, "Error writing light cache buffer (%i).",
       "Error writing tag header."},
      {"channel", [&](RIFile& f) { return f.WTChan(region->channels[0].buffer, 0, 1, 0, 0, 4, 4, 0, 0); },
       "Error writing data buffer.", "Error writing tag header."},
  };
  // 0 is a write that stops short without an error and is reported as -1; 28 is the system's code
  // for a full device.
  for (int code : {0, 28}) {
    const int shown = code ? code : -1;
    for (const Writer& w : writers) {
      // No file header is written first, so these count from the start of the record: nothing at
      // all, part of its header, the whole header without payload, and one payload byte.
      for (int64_t k : {0, 5, 40, 41}) {
        if (w.message == nullptr && k >= 40) continue;  // no payload
        // The file header is 32 bytes long and would be written completely from there on.
        if (std::string(w.name) == "header" && k >= 32) continue;
        FakeStream s;
        RIFile file;
        ASSERT_FALSE(file.Create("x", &s).isError());
        // Set after Create, so that only the writer under test meets the limit.
        s.limit = k;
        s.code = code;
        ErrorChain e = w.write(file);
        ASSERT_TRUE(e.isError()) << w.name << " " << k;
        bool inHeader = k < 40 && std::string(w.name) != "header";
        std::string want = inHeader ? w.headerMessage : w.message;
        // Records outside the index write their header themselves: no cause behind the message.
        const std::string name = w.name;
        bool direct = name == "camera" || name == "render region" || name == "scene" || name == "info";
        const bool wrapped = inHeader && want == "Error writing tag header." && !direct;
        // A system error code is followed by its text, after its number where the message lacks it.
        const std::string text = "No space left on device";
        const bool numbered = want.find("%i") != std::string::npos;
        if (numbered) want.replace(want.find("%i"), 2, std::to_string(shown));
        // With code 28 a failed note becomes "Error writing note (28). No space left on device",
        // and a failed camera "Error writing camera information (28) No space left on device". A
        // wrapped message stays bare, because its cause carries the number and text.
        if (code && !wrapped) want += (want.empty() ? "" : " ") + (numbered ? text : "(28) " + text);
        EXPECT_EQ(firstMessage(e), want) << w.name << " k=" << k << " code=" << code;
        // The cause has to name the number even for a short write, where it reads "Error writing
        // to stream (-1)."
        if (wrapped)
          EXPECT_EQ(std::string(e.getRecord()->next ? e.getRecord()->next->message : ""),
                    "Error writing to stream (" + std::to_string(shown) + ")." + (code ? " " + text : ""))
              << w.name;
      }
    }
  }
}

}  // namespace
