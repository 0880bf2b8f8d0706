// ctest-labels: threads
// ctest-timeout: 60
#include "renderimage/RIFileMT.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <zlib.h>

#include "core/tests/support/scratchfolder.h"
#include "qlimgwalk.h"
#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/channelrecord.h"
#include "qutils/framebuffer/regiondata.h"
#include "qutils/threadmanager.h"
#include "recordingcallback.h"
#include "renderimage/JobQueue.h"

namespace {

using ritest::RecordingCallback;
using ritest::RegionCallback;
using ritest::VecStream;
using Bytes = std::vector<uint8_t>;

struct Channel {
  int type;
  int id;
  const char* name;
  int flags;
};

void makeRegion(QUtils::QLRegionData& region, int w, int h, const std::vector<Channel>& channels) {
  QUtils::ImageRect rect;
  rect.set(0, 0, w, h);
  region.setRegion(rect);
  region.setNumChannels(int(channels.size()));
  for (int i = 0; i < int(channels.size()); ++i) {
    region.setChannelInfo(i, channels[size_t(i)].type, channels[size_t(i)].id, channels[size_t(i)].name);
    region.channels[i].flags = channels[size_t(i)].flags;
  }
  region.allocateBuffers();
  uint32_t seed = 7;
  for (int i = 0; i < region.channels.count; ++i) {
    QUtils::ChunkedBuffer* b = region.channels[i].buffer;
    if (!b) continue;
    for (int k = 0; k < w * h; ++k)
      for (int f = 0; f < b->bytesPerPixel / 4; ++f) {
        seed = seed * 1664525u + 1013904223u;
        float v = float(k % w) / float(w) + float(i) + float(seed >> 26) / 64.0f;
        std::memcpy(b->element(k) + 4 * f, &v, 4);
      }
  }
}

// Header, resolution, channel list, the region's channels and a marker, through WTRegionMT.
Bytes writeFile(RIFileMT& file, QUtils::QLRegionData& region) {
  VecStream s;
  EXPECT_FALSE(file.Create("x", &s).isError());
  EXPECT_FALSE(file.WriteHeader(0).isError());
  EXPECT_FALSE(file.WTResolution(region.width, region.height, 1.0f).isError());
  EXPECT_FALSE(file.WTChannelInfo(&region).isError());
  EXPECT_FALSE(file.WTRegionMT(&region, -1, 3, 4).isError());
  EXPECT_FALSE(file.WTMarker(99).isError());
  EXPECT_FALSE(file.Close().isError());
  return s.bytes;
}

int readFile(const Bytes& bytes, int threads, RIFileCallback& callback) {
  VecStream s(bytes);
  RIFileMT file(nullptr, threads);
  file.Open("x", &s);
  return file.Read(callback);
}

const std::vector<Channel> kChannels = {
    {2, 126, "RGB color", 0}, {1, 142, "noiseLevel", 0}, {5, 145, "normals", 0}, {3, 300, "two", 0},
    {4, 200, "ids", 0},       {6, 301, "four", 0},       {1, 143, "z", 0},
};

TEST(RIFileMT, ThreadCountsReadBackPixelIdentical) {
  QUtils::QLRegionData region;
  makeRegion(region, 61, 37, kChannels);
  VecStream plain;
  RIFile reference;
  reference.Create("x", &plain);
  reference.WriteHeader(0);
  reference.WTResolution(61, 37, 1.0f);
  reference.WTChannelInfo(&region);
  reference.WTRegion(&region, -1, 3, 4);
  reference.WTMarker(99);
  reference.Close();

  std::string expected;
  for (int writeThreads : {1, 2, 4, 8}) {
    RIFileMT writer(nullptr, writeThreads);
    Bytes bytes = writeFile(writer, region);
    if (writeThreads == 1) EXPECT_EQ(bytes, plain.bytes);
    QlimgWalk::File walked = QlimgWalk::walk(bytes);
    EXPECT_TRUE(QlimgWalk::indexMismatches(walked).empty()) << writeThreads;
    for (int readThreads : {1, 3}) {
      RegionCallback into;
      ASSERT_EQ(readFile(bytes, readThreads, into), 0) << writeThreads << " " << readThreads;
      for (int c = 0; c < region.channels.count; ++c)
        EXPECT_EQ(ritest::channelBytes(into.region, c), ritest::channelBytes(region, c)) << writeThreads << " " << c;
      RecordingCallback cb;
      ASSERT_EQ(readFile(bytes, readThreads, cb), 0);
      if (expected.empty()) expected = cb.text();
      EXPECT_EQ(cb.text(), expected) << writeThreads << " " << readThreads;
      EXPECT_EQ(cb.calls.back(), "marker 99");  // after every pixel job
    }
  }
}

// Buckets of several sizes in one file: a worker decodes records of other shapes one after another.
TEST(RIFileMT, BucketsOfSeveralSizesReadBackPixelIdentical) {
  const int w = 37, h = 30;
  QUtils::QLRegionData full;
  makeRegion(full, w, h, kChannels);
  const int rects[][4] = {{0, 0, w, 23}, {0, 23, w, 25}, {5, 25, 9, 30}, {9, 25, w, 30}, {0, 25, 5, 30}};
  VecStream s;
  RIFileMT writer(nullptr, 3);
  ASSERT_FALSE(writer.Create("x", &s).isError());
  ASSERT_FALSE(writer.WriteHeader(0).isError());
  ASSERT_FALSE(writer.WTResolution(w, h, 1.0f).isError());
  ASSERT_FALSE(writer.WTChannelInfo(&full).isError());
  for (const auto& r : rects) {
    QUtils::QLRegionData bucket;
    QUtils::ImageRect rect;
    rect.set(r[0], r[1], r[2], r[3]);
    bucket.setRegion(rect);
    bucket.setNumChannels(full.channels.count);
    for (int c = 0; c < full.channels.count; ++c)
      bucket.setChannelInfo(c, full.channels[c].type, full.channels[c].id, full.channels[c].name);
    bucket.allocateBuffers();
    for (int c = 0; c < full.channels.count; ++c) {
      const QUtils::ChunkedBuffer* from = full.channels[c].buffer;
      QUtils::ChunkedBuffer* to = bucket.channels[c].buffer;
      for (int y = r[1]; y < r[3]; ++y)
        for (int x = r[0]; x < r[2]; ++x)
          std::memcpy(to->element((y - r[1]) * (r[2] - r[0]) + x - r[0]), from->element(y * w + x),
                      size_t(from->bytesPerPixel));
    }
    ASSERT_FALSE(writer.WTRegionMT(&bucket, -1, 0, 0).isError());
  }
  ASSERT_FALSE(writer.Close().isError());
  for (int threads : {1, 2, 3}) {
    RegionCallback into;
    ASSERT_EQ(readFile(s.bytes, threads, into), 0) << threads;
    for (int c = 0; c < full.channels.count; ++c)
      EXPECT_EQ(ritest::channelBytes(into.region, c), ritest::channelBytes(full, c)) << threads << " " << c;
  }
}

// Records of one channel whose rectangles overlap reach the callback in file order at every thread
// count and on every run, so that the later one's pixels win as in the sequential read; a large
// record first inflates longest. Records of another channel are not held up by them.
TEST(RIFileMT, OverlappingRecordsApplyInFileOrder) {
  const uint32_t w = 300, h = 200;
  Bytes list;
  for (uint32_t c = 0; c < 2; ++c) {
    Bytes entry(80, 0);
    const uint32_t words[4] = {c, 1, 200 + c, 0};
    std::memcpy(entry.data(), words, 16);
    entry[16] = uint8_t('a' + c);
    list.insert(list.end(), entry.begin(), entry.end());
  }
  ritest::Builder b;
  b.rec(256, {w, h, 0}).rec(262, {2, 80}, list);
  uint32_t seed = 5;
  auto record = [&](uint32_t channel, uint32_t x0, uint32_t y0, uint32_t rw, uint32_t rh, float base) {
    std::vector<float> values(size_t(rw) * rh);
    for (float& v : values) {
      seed = seed * 1664525u + 1013904223u;
      v = base + float((seed >> 8) % 4);
    }
    Bytes raw(values.size() * 4);
    std::memcpy(raw.data(), values.data(), raw.size());
    b.rec(260, {1, x0, y0, rw, rh, 0, 0, channel}, ritest::deflate(raw));
  };
  record(0, 0, 0, w, h, 1000.0f);
  for (uint32_t i = 0; i < 16; ++i) {
    record(0, (i * 37) % (w - 40), (i * 23) % (h - 30), 40, 30, float(10 * (i + 1)));
    record(1, (i * 53) % (w - 20), (i * 11) % (h - 20), 20, 20, float(i));
  }
  b.rec(278, {7}, {});
  RegionCallback sequential;
  {
    VecStream s(b.b);
    RIFile file;
    file.Open("x", &s);
    ASSERT_EQ(file.Read(sequential), 0);
  }
  for (int threads : {2, 3, 8})
    for (int run = 0; run < 10; ++run) {
      RegionCallback into;
      ASSERT_EQ(readFile(b.b, threads, into), 0) << threads;
      for (int c = 0; c < 2; ++c)
        ASSERT_EQ(ritest::channelBytes(into.region, c), ritest::channelBytes(sequential.region, c))
            << threads << " threads, run " << run << ", channel " << c;
    }
}

TEST(RIFileMT, RunningIndexesIdentifyChannels) {
  // The middle channel has no storage, the last one is never saved.
  QUtils::QLRegionData region;
  makeRegion(region, 9, 5,
             {{1, 142, "a", 0}, {5, 145, "none", QUtils::ChannelFlags::NoBuffer}, {2, 126, "c", 0},
              {1, 1, "hidden", QUtils::ChannelFlags::NotSaved}});
  ASSERT_EQ(region.channels[1].buffer, nullptr);
  for (int threads : {1, 2, 4, 8}) {
    RIFileMT file(nullptr, threads);
    QlimgWalk::File walked = QlimgWalk::walk(writeFile(file, region));
    std::multiset<uint32_t> numbers;
    for (auto& r : walked.records)
      if (RIFile::isChannelData(r.id)) numbers.insert(r.p[7]);
    EXPECT_EQ(numbers, (std::multiset<uint32_t>{0, 2})) << threads;
  }
}

TEST(RIFileMT, FilterAnswersForChannelData) {
  QUtils::QLRegionData region;
  makeRegion(region, 8, 8, kChannels);
  RIFileMT writer(nullptr, 4);
  const Bytes bytes = writeFile(writer, region);
  const int all = int(kChannels.size());
  struct Case {
    int answer, threads, code, pixelCalls;
  };
  for (Case c : {Case{-1, 1, 0, 0}, Case{-1, 3, 0, all}, Case{2, 3, 0, 0}, Case{0, 3, -9, 0}, Case{0, 1, -9, 0}}) {
    RecordingCallback cb;
    for (uint32_t id : {258u, 259u, 260u, 261u, 270u}) cb.filter[id] = c.answer;
    EXPECT_EQ(readFile(bytes, c.threads, cb), c.code) << c.answer << " " << c.threads;
    EXPECT_EQ(cb.pixelCalls, c.pixelCalls) << c.answer << " " << c.threads;
    // With threads a refused channel does not stop the read.
    if (c.threads > 1) EXPECT_EQ(cb.calls.back(), "marker 99");
  }
}

using ritest::Builder;
using ritest::deflate;

// The codes of the sequential reader, at four threads too.
TEST(RIFileMT, ThreadedReadCodes) {
  const Bytes pixels(6 * 4, 0x3f);
  auto channelFile = [&](uint32_t flags, std::vector<uint32_t> p, const Bytes& payload) {
    return Builder(flags).rec(260, p, payload).rec(278, {5}).b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    const char* refuse;
    int code;
  };
  const Bytes good = channelFile(1, {1, 0, 0, 3, 2}, deflate(pixels));
  Bytes cutHeader = Builder().b;
  cutHeader.resize(20);
  Bytes cutRecord = good;
  cutRecord.resize(32 + 40 + 5);
  Bytes size39 = Builder().rec(260, {1, 0, 0, 3, 2}, {}, 39).b;
  const std::vector<Case> cases = {
      {"good", good, "", 0},
      {"garbage payload", channelFile(1, {1, 0, 0, 3, 2}, Bytes(30, 9)), "", -14},
      {"pixel count beyond the payload", channelFile(1, {1, 0, 0, 65536, 65536}, deflate(pixels)), "", -15},
      {"inflated short", channelFile(1, {1, 0, 0, 3, 3}, deflate(pixels)), "", -15},
      {"pixels refused", good, "writePixels", -17},
      {"header cut short", cutHeader, "", -2},
      {"wrong magic", Builder(1, "QLMP").b, "", -3},
      {"flag word 0 reads sequentially", channelFile(0, {1, 0, 0, 3, 2}, pixels), "", 0},
      {"cut inside a payload", cutRecord, "", -13},
      {"record size 39", size39, "", -5},
  };
  for (const Case& c : cases) {
    for (int threads : {1, 4}) {
      RecordingCallback cb;
      cb.refuse = c.refuse;
      EXPECT_EQ(readFile(c.bytes, threads, cb), c.code) << c.name << " at " << threads;
      // A failing job never stops the records after it.
      if (threads > 1 && (c.code == -14 || c.code == -15 || c.code == -17 || c.code == 0))
        EXPECT_EQ(cb.calls.back(), "marker 5") << c.name;
    }
  }
  RIFileMT closed(nullptr, 4);
  RecordingCallback cb;
  EXPECT_EQ(closed.Read(cb), -1);

  // A stream failing in the middle of a payload: a payload read failure, the stream at its end.
  VecStream failing(good);
  failing.failAt = 32 + 40 + 4;
  RIFileMT file(nullptr, 4);
  file.Open("x", &failing);
  EXPECT_EQ(file.Read(cb), -13);
  EXPECT_EQ(failing.pos, int64_t(good.size()));
}

// The pixel limit is asked before the pixels of a channel record are allocated, for the image of
// the resolution record and for the record's own rectangle, at every thread count; reads that take
// no pixels (a note, a preview) are not limited.
TEST(RIFileMT, PixelLimitRefusesFramesBeforeTheirPixels) {
  const Bytes tile(8 * 8 * 4, 0x3f);
  const Bytes whole = deflate(Bytes(40 * 24 * 4, 0x3f)), piece = deflate(tile);
  const Bytes image = Builder().rec(256, {40, 24}).rec(260, {1, 0, 0, 40, 24}, whole).rec(278, {5}).b;
  const Bytes tiles = Builder().rec(256, {40, 24}).rec(260, {1, 0, 0, 8, 8}, piece).rec(260, {1, 8, 0, 8, 8}, piece).b;
  const Bytes bare = Builder().rec(260, {1, 0, 0, 40, 24}, whole).b;
  const std::string limit = " pixels per load (QUTILS_MAX_IMAGE_PIXELS; 0: no limit)";
  struct Case {
    const char* value;  // QUTILS_MAX_IMAGE_PIXELS
    const Bytes* bytes;
    int code;
    std::string reason;
  } cases[] = {
      {"100", &image, -17, "Record 260 (channel 0 data) at offset 72: Image of 40 x 24 pixels is larger than the limit of 100" + limit},
      {"959", &image, -17, "Record 260 (channel 0 data) at offset 72: Image of 40 x 24 pixels is larger than the limit of 959" + limit},
      {"960", &image, 0, ""},
      {"0", &image, 0, ""},
      {"100", &tiles, -17, "Record 260 (channel 0 data) at offset 72: Image of 40 x 24 pixels is larger than the limit of 100" + limit},
      {"100", &bare, -17, "Record 260 (channel 0 data) at offset 32: Image of 40 x 24 pixels is larger than the limit of 100" + limit},
      {"960", &tiles, 0, ""},
  };
  for (const Case& c : cases) {
    QUtilsTest::EnvGuard guard("QUTILS_MAX_IMAGE_PIXELS", c.value);
    for (int threads : {1, 4}) {
      VecStream s(*c.bytes);
      RIFileMT file(nullptr, threads);
      file.Open("x", &s);
      RecordingCallback cb;
      EXPECT_EQ(file.Read(cb), c.code) << c.value << " at " << threads;
      if (c.code == 0) continue;
      EXPECT_EQ(cb.pixelCalls, 0) << c.value;
      const QUtils::ErrorRecord* r = file.lastReadError().getRecord();
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->code, -17);
      EXPECT_EQ(std::string(r->message), c.reason) << threads;
    }
  }
  // A callback that takes no channel data (-1 skips them sequentially, 2 with threads) reads the
  // image's records.
  QUtilsTest::EnvGuard guard("QUTILS_MAX_IMAGE_PIXELS", "100");
  for (auto [answer, threads] : {std::pair{-1, 1}, std::pair{2, 4}}) {
    RecordingCallback description;
    description.filter[260] = answer;
    EXPECT_EQ(readFile(image, threads, description), 0) << threads;
    EXPECT_EQ(description.calls.back(), "marker 5");
  }
  // A callback's own refusal keeps its reason.
  RecordingCallback refusing;
  refusing.refuse = "writePixels";
  QUtilsTest::EnvGuard none("QUTILS_MAX_IMAGE_PIXELS", "0");
  VecStream s(image);
  RIFile file;
  file.Open("x", &s);
  EXPECT_EQ(file.Read(refusing), -17);
  EXPECT_STREQ(file.lastReadError().getRecord()->message, "Record 260 (channel 0 data) at offset 72: pixels refused");
}

// zlib data of raw flushed but never finished: every byte there, no final block, no checksum.
Bytes deflateUnfinished(const Bytes& raw) {
  z_stream z{};
  deflateInit(&z, Z_DEFAULT_COMPRESSION);
  Bytes out(deflateBound(&z, uLong(raw.size())) + 16);
  z.next_in = const_cast<Bytef*>(raw.data());
  z.avail_in = uInt(raw.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Damaged channel payloads and records too short for what they hold: every thread count gives
// the sequential reader's code, and no damaged channel reaches writePixels. The good channels of
// the file arrive either way, and a file by path reads as a stream does.
TEST(RIFileMT, DamagedRecordsGiveTheSequentialAnswer) {
  Bytes pixels(6 * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7 + 1);
  const Bytes packed = deflate(pixels);
  Bytes badChecksum = packed;
  badChecksum.back() ^= 0x5a;
  Bytes longer = pixels;
  longer.insert(longer.end(), 8, 0x11);
  Bytes trailing = packed;
  trailing.insert(trailing.end(), {1, 2, 3});
  Bytes noTrailer(packed.begin(), packed.end() - 4);
  // A good channel 0, the channel under test as channel 1, then a record big enough to be misread.
  auto file = [&](uint32_t id, std::vector<uint32_t> p, const Bytes& payload) {
    return Builder()
        .rec(260, {1, 0, 0, 3, 2, 0, 0, 0}, packed)
        .rec(id, p, payload)
        .rec(268, {200}, Bytes(200, 0x42))
        .rec(278, {5})
        .b;
  };
  const std::vector<uint32_t> channel1 = {1, 0, 0, 3, 2, 0, 0, 1};
  const Bytes list = [] {
    Bytes b(80, 0);
    b[4] = 1;
    b[16] = 'a';
    return b;
  }();
  struct Case {
    const char* name;
    Bytes bytes;
    int code;
    int channels;  // addChannel calls
    bool damagedChannel = false;  // the record under test is channel 1's data
  };
  const std::vector<Case> cases = {
      {"good", file(260, channel1, packed), 0, 0, true},
      {"wrong adler32", file(260, channel1, badChecksum), -14, 0, true},
      {"more data than the record says", file(260, channel1, deflate(longer)), -15, 0, true},
      {"no stream end", file(260, channel1, deflateUnfinished(pixels)), -14, 0, true},
      {"no checksum", file(260, channel1, noTrailer), -14, 0, true},
      {"fewer pixels than the record says", file(260, channel1, deflate(Bytes(pixels.begin(), pixels.end() - 4))),
       -15, 0, true},
      {"garbage", file(260, channel1, Bytes(30, 9)), -14, 0, true},
      {"bytes after the stream end", file(260, channel1, trailing), 0, 0, true},
      {"camera record shorter than a camera", file(264, {}, Bytes(50, 0)), -1, 0},
      {"render region record shorter than a region", file(265, {}, Bytes(12, 0)), -1, 0},
      {"stamp longer than its record", file(268, {100}, Bytes(10, 1)), -22, 0},
      {"channel list longer than its record", file(262, {2, 80}, list), 0, 1},
  };
  char folder[] = "/tmp/rifilemt_damaged.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/d.qlimg";
  for (const Case& c : cases) {
    for (int threads : {1, 2, 8}) {
      RecordingCallback cb;
      EXPECT_EQ(readFile(c.bytes, threads, cb), c.code) << c.name << " at " << threads;
      EXPECT_EQ(cb.pixels.count(0), 1u) << c.name << " at " << threads;
      EXPECT_EQ(cb.pixels.count(1), c.damagedChannel && c.code == 0 ? 1u : 0u) << c.name << " at " << threads;
      int channelCalls = 0;
      for (const std::string& call : cb.calls) channelCalls += call.rfind("channel ", 0) == 0;
      EXPECT_EQ(channelCalls, c.channels) << c.name << " at " << threads;

      std::ofstream(path, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
      RIFileMT byPath(nullptr, threads);
      ASSERT_FALSE(byPath.Open(path.c_str(), nullptr).isError());
      RecordingCallback fromPath;
      EXPECT_EQ(byPath.Read(fromPath), c.code) << c.name << " by path at " << threads;
      byPath.Close();
    }
  }
  std::filesystem::remove_all(folder);
}

// On a file by path the workers load their own payloads: the same calls and pixels as through a
// stream, for every read of one object and for a file cut inside a channel payload.
TEST(RIFileMT, FileByPathReadsLikeAStream) {
  char folder[] = "/tmp/rifilemt_test.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/a.qlimg", cutPath = std::string(folder) + "/cut.qlimg";
  QUtils::QLRegionData region;
  makeRegion(region, 53, 41, kChannels);
  RIFileMT writer(nullptr, 4);
  ASSERT_FALSE(writer.Create(path.c_str(), nullptr).isError());
  ASSERT_FALSE(writer.WriteHeader(0).isError());
  ASSERT_FALSE(writer.WTResolution(53, 41, 1.0f).isError());
  ASSERT_FALSE(writer.WTChannelInfo(&region).isError());
  ASSERT_FALSE(writer.WTRegionMT(&region, -1, 3, 4).isError());
  ASSERT_FALSE(writer.WTMarker(99).isError());
  ASSERT_FALSE(writer.Close().isError());
  std::ifstream in(path, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 1000u);
  // Cut in the middle of the last channel record's payload.
  QlimgWalk::File walked = QlimgWalk::walk(bytes);
  size_t cutAt = 0;
  for (const auto& r : walked.records)
    if (RIFile::isChannelData(r.id)) cutAt = size_t(r.offset) + 40 + 10;
  ASSERT_GT(cutAt, 0u);
  std::ofstream(cutPath, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(cutAt));

  RIFileMT reader(nullptr, 3);
  for (int pass = 0; pass < 2; ++pass) {
    RegionCallback into;
    ASSERT_FALSE(reader.Open(path.c_str(), nullptr).isError());
    ASSERT_EQ(reader.Read(into), 0) << pass;
    for (int c = 0; c < region.channels.count; ++c)
      EXPECT_EQ(ritest::channelBytes(into.region, c), ritest::channelBytes(region, c)) << pass << " " << c;
    RecordingCallback byPath, byStream;
    EXPECT_EQ(reader.Read(byPath), 0);
    reader.Close();
    EXPECT_EQ(readFile(bytes, 3, byStream), 0);
    EXPECT_EQ(byPath.text(), byStream.text()) << pass;
  }
  RecordingCallback byPath, byStream;
  ASSERT_FALSE(reader.Open(cutPath.c_str(), nullptr).isError());
  const int code = reader.Read(byPath);
  reader.Close();
  EXPECT_NE(code, 0);
  EXPECT_EQ(code, readFile(Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(cutAt)), 3, byStream));
  EXPECT_EQ(byPath.text(), byStream.text());
  std::filesystem::remove_all(folder);
}

TEST(RIFileMT, EmptyImageAndRepeatedReads) {
  QUtils::QLRegionData region;
  makeRegion(region, 0, 0, {{1, 142, "a", 0}});
  RIFileMT file(nullptr, 3);
  Bytes bytes = writeFile(file, region);
  VecStream s(bytes);
  RIFileMT reader(nullptr, 3);
  reader.Open("x", &s);
  for (int pass = 0; pass < 3; ++pass) {
    RecordingCallback cb;
    EXPECT_EQ(reader.Read(cb), 0);
    EXPECT_EQ(cb.calls.back(), "marker 99");
  }
}

// A stream that counts the channel payloads the reader has loaded.
class CountingStream : public VecStream {
 public:
  using VecStream::VecStream;
  std::atomic<int> loaded{0};
  int read(void* buffer, int count, int& got) override {
    int e = VecStream::read(buffer, count, got);
    if (count > 100) ++loaded;  // channel payloads, not headers or list entries
    return e;
  }
};

struct BlockingCallback : RecordingCallback {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int writePixels(QUtils::ChunkedBuffer* b, int n, int index, int x0, int y0, int w, int h, int a1, int a2) override {
    std::unique_lock<std::mutex> hold(m);
    cv.wait(hold, [&] { return open; });
    hold.unlock();
    return RecordingCallback::writePixels(b, n, index, x0, y0, w, h, a1, a2);
  }
};

TEST(RIFileMT, AtMostThreadsPlusOneLoadedRecords) {
  QUtils::QLRegionData region;
  makeRegion(region, 40, 30, kChannels);
  RIFileMT writer(nullptr, 2);
  CountingStream s(writeFile(writer, region));
  RIFileMT reader(nullptr, 2);
  reader.Open("x", &s);
  BlockingCallback cb;
  int result = 1;
  std::thread reading([&] { result = reader.Read(cb); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(s.loaded.load(), 3);
  {
    std::lock_guard<std::mutex> hold(cb.m);
    cb.open = true;
  }
  cb.cv.notify_all();
  reading.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(s.loaded.load(), int(kChannels.size()));
  EXPECT_EQ(cb.pixelCalls, int(kChannels.size()));
}

// ---- Damaged files: the threaded reader answers the sequential code ----

// A record of a file to be damaged; a negative size means 40 plus the payload.
struct Rec {
  Rec(uint32_t i, std::vector<uint32_t> q, Bytes b) : id(i), p(std::move(q)), payload(std::move(b)) { p.resize(8); }
  uint32_t id;
  std::vector<uint32_t> p;
  Bytes payload;
  int64_t size = -1;
  Bytes raw;  // the pixels of a channel record, before deflating
};

uint32_t nextRandom(uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  return seed >> 8;
}

// Six channel records of w x h pixels (one of each kind, the float kind twice) among the other
// kinds of record:
//   0 resolution, 1 channel list, 2 camera, 3 ch0, 4 ch1, 5 ch2, 6 stamp, 7 ch3, 8 ch4, 9 ch5,
//   10 render region, 11 render information, 12 marker.
std::vector<Rec> sampleRecords(int w, int h) {
  const uint32_t ids[6] = {260, 258, 260, 259, 270, 261};
  const uint32_t types[6] = {1, 2, 1, 3, 6, 4};
  std::vector<Rec> channels;
  Bytes list;
  uint32_t seed = 11;
  for (uint32_t c = 0; c < 6; ++c) {
    Rec r{ids[c], {types[c], 0, 0, uint32_t(w), uint32_t(h), 0, 0, c}, {}};
    r.raw.resize(size_t(w) * size_t(h) * size_t(RIFile::channelPixelSize(ids[c])));
    // Smooth values with some noise: compressible, as render elements are.
    for (size_t i = 0; i < r.raw.size(); ++i) r.raw[i] = uint8_t((i % 4 == 3 ? 0x3f : i / 97) + nextRandom(seed) % 3);
    r.payload = deflate(r.raw);
    channels.push_back(r);
    Bytes entry(80, 0);
    const uint32_t words[4] = {c, types[c], 200 + c, 0};
    std::memcpy(entry.data(), words, 16);
    entry[16] = uint8_t('a' + c);
    list.insert(list.end(), entry.begin(), entry.end());
  }
  Bytes info;
  for (const char* text : {"host", "node7", "time", "12.5"})
    info.insert(info.end(), text, text + std::strlen(text) + 1);
  return {
      {256, {uint32_t(w), uint32_t(h), 0}, {}},
      {262, {6, 80}, list},
      {264, {}, Bytes(sizeof(CameraInfo), 0x40)},
      channels[0],
      channels[1],
      channels[2],
      {268, {64}, Bytes(64, 0x42)},
      channels[3],
      channels[4],
      channels[5],
      {265, {}, Bytes(sizeof(RenderRegion), 0x01)},
      {275, {}, info},
      {278, {7}, {}},
  };
}

enum class Damage {
  Garbage,       // the payload replaced by bytes that are no zlib stream
  FlipPayload,   // one payload byte changed
  BadChecksum,   // the last byte of the zlib stream changed
  NoTrailer,     // the checksum missing
  Unfinished,    // flushed but never finished
  Longer,        // inflates to more bytes than the pixels need
  Shorter,       // inflates to fewer bytes
  MorePixels,    // one row more than the payload holds
  HugeCount,     // 65536 x 65536 pixels
  ShortPayload,  // a payload of half its length, the record's size following it
  Size39,        // a size below a record header
  SizeOff,       // a size a few bytes off: the next header is misread
  SizeHuge,      // a size reaching far past the end of the file
  FlipHeader,    // one byte of the record header changed
  CutHeader,     // the file cut inside the record header
  CutPayload,    // the file cut inside the payload
  Count
};

struct Damaged {
  size_t record;
  Damage damage;
};

// The file of the records with the damages applied; a cut applies last, whatever its place.
Bytes damagedFile(std::vector<Rec> records, const std::vector<Damaged>& damages, uint32_t seed = 1) {
  auto pick = [&](size_t n) { return n ? size_t(nextRandom(seed)) % n : 0; };
  for (const Damaged& d : damages) {
    Rec& r = records[d.record];
    Bytes raw = r.raw;
    switch (d.damage) {
      case Damage::Garbage:
        r.payload.assign(30 + pick(50), 0);
        for (uint8_t& b : r.payload) b = uint8_t(nextRandom(seed));
        break;
      case Damage::FlipPayload:
        if (!r.payload.empty()) r.payload[pick(r.payload.size())] ^= uint8_t(1 + pick(255));
        break;
      case Damage::BadChecksum:
        if (!r.payload.empty()) r.payload.back() ^= 0x5a;
        break;
      case Damage::NoTrailer:
        r.payload.resize(r.payload.size() > 4 ? r.payload.size() - 4 : 0);
        break;
      case Damage::Unfinished: r.payload = deflateUnfinished(raw); break;
      case Damage::Longer:
        raw.insert(raw.end(), 8, 0x11);
        r.payload = deflate(raw);
        break;
      case Damage::Shorter:
        raw.resize(raw.size() > 4 ? raw.size() - 4 : 0);
        r.payload = deflate(raw);
        break;
      case Damage::MorePixels: r.p[4] += 1; break;
      case Damage::HugeCount: r.p[3] = r.p[4] = 65536; break;
      case Damage::ShortPayload: r.payload.resize(r.payload.size() / 2); break;
      case Damage::Size39: r.size = 39; break;
      case Damage::SizeOff: {
        const int64_t base = r.size >= 0 ? r.size : int64_t(40 + r.payload.size());
        const int64_t off = int64_t(1 + pick(12));
        r.size = pick(2) ? base + off : std::max<int64_t>(40, base - off);
        break;
      }
      case Damage::SizeHuge: r.size = 0x7fffff00; break;
      default: break;
    }
  }
  Builder b;
  std::vector<size_t> offsets;
  for (const Rec& r : records) {
    offsets.push_back(b.b.size());
    b.rec(r.id, r.p, r.payload, r.size);
  }
  offsets.push_back(b.b.size());
  size_t cutAt = b.b.size();
  for (const Damaged& d : damages) {
    const size_t at = offsets[d.record], payloadAt = at + 40, end = offsets[d.record + 1];
    if (d.damage == Damage::FlipHeader) b.b[at + pick(40)] ^= uint8_t(1 + pick(255));
    if (d.damage == Damage::CutHeader) cutAt = std::min(cutAt, at + 1 + pick(39));
    if (d.damage == Damage::CutPayload && end > payloadAt + 1)
      cutAt = std::min(cutAt, payloadAt + 1 + pick(end - payloadAt - 1));
  }
  b.b.resize(cutAt);
  return b.b;
}

// Takes what it is given, or refuses the pixels; aborts at channel data when asked.
struct Plain : RIFileCallback {
  bool refusePixels = false;
  bool abortChannels = false;
  int filterTag(const RITagHeader& tag) override { return abortChannels && RIFile::isChannelData(tag.id) ? 0 : 1; }
  int setImageSize(int, int, float) override { return 1; }
  int setChannelCount(int) override { return 1; }
  int addChannel(int, int, int, const char*) override { return 1; }
  int writePixels(QUtils::ChunkedBuffer*, int, int, int, int, int, int, int, int) override { return !refusePixels; }
};

struct Answer {
  int code;
  std::string reason;
};

Answer readWith(RIFile& file, PStream* stream, const char* path, const Plain& settings) {
  Plain cb = settings;
  if (file.Open(path, stream).isError()) return {1, "not opened"};
  const int code = file.Read(cb);
  const QUtils::ErrorChain reason = file.lastReadError();
  const QUtils::ErrorRecord* r = reason.getRecord();
  Answer a{code, r ? std::to_string(r->code) + " " + r->message : ""};
  file.Close();
  return a;
}

// The sequential answer for the file, and a mismatch of a threaded read through a stream or by
// path as text, empty when all agree: thoroughly at 1, 2 and 8 threads (the 8 three times over),
// else at 2 and 8 through a stream and 8 by path.
struct Readers {
  RIFile sequential;
  RIFileMT one{nullptr, 1}, two{nullptr, 2}, eight{nullptr, 8};
  std::string path;

  Answer check(const Bytes& bytes, const Plain& settings, std::string& mismatch, bool thorough = true) {
    VecStream s(bytes);
    const Answer expected = readWith(sequential, &s, "x", settings);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    struct Run {
      RIFileMT* file;
      bool byPath;
      int times;
    } runs[] = {{&one, false, 1}, {&two, false, 1}, {&two, true, 1}, {&eight, false, 3}, {&eight, true, 3}};
    for (const Run& run : runs)
      for (int k = 0; k < (thorough ? run.times : 1); ++k) {
        if (!thorough && (run.file == &one || (run.file == &two && run.byPath))) continue;
        VecStream t(bytes);
        const Answer got = readWith(*run.file, run.byPath ? nullptr : &t, run.byPath ? path.c_str() : "x", settings);
        if (got.code != expected.code || got.reason != expected.reason)
          mismatch += std::to_string(run.file->getThreadCount()) + (run.byPath ? " threads by path: " : " threads: ") +
                      std::to_string(got.code) + " (" + got.reason + ") instead of " + std::to_string(expected.code) +
                      " (" + expected.reason + ")\n";
      }
    return expected;
  }
};

struct ScratchDir {
  std::string path;
  ScratchDir() {
    char folder[] = "/tmp/rifilemt_codes.XXXXXX";
    if (mkdtemp(folder)) path = folder;
  }
  ~ScratchDir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};

// One, two and several damaged records: the code is that of the first damaged record in file
// order, whatever the records after it hold and whichever job fails first. Record numbers as in
// sampleRecords; channel 1 is large, so that it fails after the small records behind it.
TEST(RIFileMT, FirstDamagedRecordDecidesAtEveryThreadCount) {
  using D = Damage;
  struct Case {
    const char* name;
    std::vector<Damaged> damages;
    int code;
    Plain settings = {};
  };
  Plain refusing;
  refusing.refusePixels = true;
  Plain aborting;
  aborting.abortChannels = true;
  const std::vector<Case> cases = {
      {"good", {}, 0},
      {"garbage in channel 2", {{5, D::Garbage}}, -14},
      {"garbage in the large channel 1", {{4, D::Garbage}}, -15},
      {"checksum of channel 4", {{8, D::BadChecksum}}, -14},
      {"channel 2 inflates short", {{5, D::Shorter}}, -15},
      {"channel 5 longer", {{9, D::Longer}}, -15},
      {"channel 3 more pixels than its payload", {{7, D::HugeCount}}, -15},
      {"cut inside channel 1's payload", {{4, D::CutPayload}}, -13},
      {"cut inside channel 0's header", {{3, D::CutHeader}}, -4},
      {"channel 5 reaches past the end", {{9, D::SizeHuge}}, -13},
      {"camera record cut short", {{2, D::ShortPayload}}, -1},
      {"stamp record size 39", {{6, D::Size39}}, -5},
      {"render information past the end", {{11, D::SizeHuge}}, -1},
      {"checksum of channel 1, then one row too many in channel 2", {{4, D::BadChecksum}, {5, D::MorePixels}}, -14},
      {"unfinished channel 1, then garbage in channel 2", {{4, D::Unfinished}, {5, D::Garbage}}, -14},
      {"channel 0 short, then garbage in channel 2", {{3, D::Shorter}, {5, D::Garbage}}, -15},
      {"no checksum in channel 1, then a cut inside channel 5", {{4, D::NoTrailer}, {9, D::CutPayload}}, -14},
      {"garbage in channel 2, then a cut in the marker's header", {{5, D::Garbage}, {12, D::CutHeader}}, -14},
      {"longer channel 1, then the render region's size 39", {{4, D::Longer}, {10, D::Size39}}, -15},
      {"checksum of channel 4, then the render region cut short", {{8, D::BadChecksum}, {10, D::ShortPayload}}, -14},
      {"garbage in channel 2, then the stamp past the end", {{5, D::Garbage}, {6, D::SizeHuge}}, -14},
      {"stamp cut short, then garbage in channel 3", {{6, D::ShortPayload}, {7, D::Garbage}}, -22},
      {"huge channel 0, then checksum of channel 1", {{3, D::HugeCount}, {4, D::BadChecksum}}, -15},
      {"checksum of channel 1, short channel 2, garbage in channel 4, cut in channel 5",
       {{4, D::BadChecksum}, {5, D::Shorter}, {8, D::Garbage}, {9, D::CutPayload}}, -14},
      {"short channel 3, huge channel 4, unfinished channel 5, marker cut",
       {{7, D::Shorter}, {8, D::HugeCount}, {9, D::Unfinished}, {12, D::CutHeader}}, -15},
      {"channel 1 size a few bytes off, then garbage in channel 2", {{4, D::SizeOff}, {5, D::Garbage}}, 1},
      {"pixels refused", {}, -17, refusing},
      {"garbage in channel 0, pixels refused", {{3, D::Garbage}}, -14, refusing},
      {"garbage in channel 2, pixels refused", {{5, D::Garbage}}, -17, refusing},
      {"channel data aborted", {{4, D::Garbage}}, -9, aborting},
  };
  ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  Readers readers;
  readers.path = dir.path + "/d.qlimg";
  std::vector<Rec> records = sampleRecords(16, 8);
  // Channel 1 large: its inflation (and failure) takes longer than that of the records behind it.
  Rec& large = records[4];
  large.p[3] = 512;
  large.p[4] = 256;
  large.raw.resize(512 * 256 * 12);
  for (size_t i = 0; i < large.raw.size(); ++i) large.raw[i] = uint8_t(i * 2654435761u >> 13);
  large.payload = deflate(large.raw);
  for (const Case& c : cases) {
    std::string mismatch;
    const Answer expected = readers.check(damagedFile(records, c.damages), c.settings, mismatch);
    // A code of 1 stands for any failure: what a misread header leads to is the sequential reader's.
    if (c.code == 1)
      EXPECT_LT(expected.code, 0) << c.name;
    else
      EXPECT_EQ(expected.code, c.code) << c.name;
    EXPECT_EQ(expected.reason.empty(), expected.code == 0) << c.name;
    EXPECT_EQ(mismatch, "") << c.name;
  }
}

// Files with one to four random damages of every kind, small enough to read a few hundred.
TEST(RIFileMT, RandomDamagedFilesGiveTheSequentialCode) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  Readers readers;
  readers.path = dir.path + "/r.qlimg";
  const std::vector<Rec> records = sampleRecords(9, 5);
  std::map<int, int> codes;
  for (uint32_t file = 1; file <= 300; ++file) {
    uint32_t seed = file * 7919u;
    std::vector<Damaged> damages;
    for (uint32_t n = 1 + nextRandom(seed) % 4; n > 0; --n) {
      size_t record = 2 + nextRandom(seed) % (records.size() - 2);
      // Mostly channel records, which the workers decode.
      if (nextRandom(seed) % 4 != 0) record = std::vector<size_t>{3, 4, 5, 7, 8, 9}[nextRandom(seed) % 6];
      damages.push_back({record, Damage(nextRandom(seed) % uint32_t(Damage::Count))});
    }
    Plain settings;
    settings.refusePixels = nextRandom(seed) % 16 == 0;
    std::string mismatch;
    const Answer expected = readers.check(damagedFile(records, damages, seed), settings, mismatch, false);
    ++codes[expected.code];
    EXPECT_EQ(mismatch, "") << "file " << file;
  }
  // The set reaches the codes of damaged channel data and of a damaged walk.
  for (int code : {-4, -5, -13, -14, -15}) EXPECT_GT(codes[code], 0) << code;
}

class TestQueue : public JobQueue {
 public:
  using JobQueue::JobQueue;
  ~TestQueue() override { end(); }
  std::atomic<int> ran{0};
  std::atomic<int> badIndex{0};
  int threads = 0;
  void runJob(int threadIndex, int, void* data) override {
    if (threadIndex < 0 || threadIndex >= threads) ++badIndex;
    static_cast<std::atomic<int>*>(data)->fetch_add(1);
    ++ran;
  }
};

TEST(JobQueue, NestingSlotsAndJoin) {
  QUtils::ThreadManager* manager = QUtils::newThreadManager();
  {
    TestQueue q(manager);
    q.threads = 3;
    EXPECT_TRUE(q.begin(3, 1));
    EXPECT_EQ(q.getSlotCount(), 4);
    EXPECT_FALSE(q.begin(3, 1));
    EXPECT_FALSE(q.setManager(nullptr));  // not while started
    q.end();
    EXPECT_EQ(q.getActiveWorkers(), 3);  // an inner end leaves the workers running
    std::atomic<int> done{0};
    JobQueue::Counter counter;
    for (int i = 0; i < 50; ++i) q.submit(i % 2 ? &counter : nullptr, q.acquireSlot(), &done);
    q.waitAll(&counter);
    q.waitAll(nullptr);
    EXPECT_EQ(done.load(), 50);
    EXPECT_EQ(q.badIndex.load(), 0);

    // Every slot taken: the next acquire waits for a release.
    int slots[4];
    for (int& s : slots) s = q.acquireSlot();
    std::atomic<int> got{-1};
    std::thread waiter([&] { got = q.acquireSlot(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(got.load(), -1);
    q.releaseSlot(slots[2]);
    waiter.join();
    EXPECT_EQ(got.load(), slots[2]);
    q.releaseSlot(got);
    for (int s : {slots[0], slots[1], slots[3]}) q.releaseSlot(s);
    q.end();
    EXPECT_EQ(q.getActiveWorkers(), 0);
    EXPECT_EQ(q.ran.load(), 50);

    // A second run on the same queue.
    EXPECT_TRUE(q.begin(2, 0));
    q.threads = 2;
    q.submit(nullptr, q.acquireSlot(), &done);
    q.waitAll(nullptr);
    q.end();
    EXPECT_EQ(done.load(), 51);
  }
  QUtils::deleteThreadManager(manager);
}

}  // namespace
