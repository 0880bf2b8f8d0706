/*
 * Checks a codec that keeps one zlib stream and offers two views of it: a compressing view that
 * takes and returns plain bytes, and a raw view of the compressed bytes. Most tests open the
 * compressing view, write, close it, then open the raw view and let zlib itself inflate what is
 * there. Others load bytes made by zlib through the raw view and read them back as plain data.
 * Both views work on the same stored bytes, so order matters: a write cycle has to be finished
 * before the raw bytes form a complete stream, and a view is opened again before it is used from
 * the start.
 */
#include "qutils/zcodec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "qutils/bufstream.h"

using QUtils::ZCodec;

namespace {

// 2 MiB, 2097152 bytes: the tests expect raw storage to be divided at multiples of this, and aim
// seeks, sizes and partial saves around them.
constexpr int64_t kBlock = 0x200000;

struct CodecDeleter {
  void operator()(ZCodec* c) const { ZCodec::destroy(c); }
};
using CodecPtr = std::unique_ptr<ZCodec, CodecDeleter>;

// The codec comes back both as the return value and through the out parameter; the two must agree,
// since only the returned pointer goes to the owner that destroys it.
CodecPtr makeCodec() {
  ZCodec* raw = nullptr;
  ZCodec* made = ZCodec::create(&raw);
  EXPECT_EQ(made, raw);
  return CodecPtr(made);
}

// Half random (incompressible), half a smooth ramp.
std::vector<uint8_t> sample(size_t n, unsigned seed = 1) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  // Stretches of 4096 bytes alternate, ramp first: bytes 0 to 4095 hold 0 to 63 in runs of 64, and
  // bytes 4096 to 8191 are random. A sample of 4096 bytes or fewer is therefore pure ramp and the
  // same for every seed.
  for (size_t i = 0; i < n; ++i) v[i] = (i / 4096) % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(i / 64);
  return v;
}

std::vector<uint8_t> noise(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Opening the raw view puts the read at the first byte, and a single read must then deliver
// everything, even when the data spans several blocks.
std::vector<uint8_t> rawBytes(ZCodec& codec) {
  MemoryStream* raw = codec.getMemoryStream();
  raw->open();
  std::vector<uint8_t> out(static_cast<size_t>(raw->getSize()));
  int n = 0;
  EXPECT_EQ(raw->read(out.data(), static_cast<int>(out.size()), n), 0);
  EXPECT_EQ(n, static_cast<int>(out.size()));
  return out;
}

std::vector<uint8_t> inflateAll(const std::vector<uint8_t>& z, size_t expected) {
  // The 16 spare bytes let a stream that inflates to slightly too much show up as a longer result,
  // and give zlib a non-empty buffer when 0 bytes are expected.
  std::vector<uint8_t> out(expected + 16);
  uLongf len = static_cast<uLongf>(out.size());
  EXPECT_EQ(uncompress(out.data(), &len, z.data(), static_cast<uLong>(z.size())), Z_OK);
  out.resize(len);
  return out;
}

std::vector<uint8_t> deflateAll(const std::vector<uint8_t>& data, int level) {
  // compressBound is the worst-case size, so compress2 cannot run out of room even on
  // incompressible input.
  std::vector<uint8_t> out(compressBound(static_cast<uLong>(data.size())));
  uLongf len = static_cast<uLongf>(out.size());
  EXPECT_EQ(compress2(out.data(), &len, data.data(), static_cast<uLong>(data.size()), level), Z_OK);
  out.resize(len);
  return out;
}

// Runs one whole cycle in pieces: 3145728 bytes with a piece of 100000 take 31 full writes and one
// of 45728. Empty data still makes one write of 0 bytes. A failed write returns its code at once,
// without closing.
int writeCycle(ZCodec& codec, const std::vector<uint8_t>& data, int piece) {
  ZStream* z = codec.getZStream();
  z->open();
  size_t at = 0;
  do {
    int n = static_cast<int>(std::min<size_t>(piece, data.size() - at));
    int written = 0;
    int result = z->write(data.data() + at, n, written);
    if (result != 0) return result;
    EXPECT_EQ(written, n);
    at += n;
  } while (at < data.size());
  return z->close();
}

// Loads raw bytes through a buffer stream.
void loadRaw(ZCodec& codec, std::vector<uint8_t> bytes) {
  PBufStream source;
  source.setBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  codec.getMemoryStream()->open();
  int64_t moved = 0;
  // A failed assertion leaves only this helper; the calling test carries on.
  ASSERT_EQ(codec.loadFromStream(&source, static_cast<int64_t>(bytes.size()), moved), 0);
  ASSERT_EQ(moved, static_cast<int64_t>(bytes.size()));
  // Rewinds the compressing view, so the next read starts inflating at the first loaded byte.
  codec.getZStream()->open();
}

}  // namespace

TEST(ZCodec, TenBytesMakeOneZlibStream) {
  CodecPtr codec = makeCodec();
  std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(writeCycle(*codec, data, 10), 0);
  // The compressing view counts plain bytes, so this is 10 whatever the length of the zlib stream.
  EXPECT_EQ(codec->getZStream()->getSize(), 10);
  std::vector<uint8_t> raw = rawBytes(*codec);
  EXPECT_EQ(raw[0], 0x78);  // zlib header, default window
  EXPECT_EQ(inflateAll(raw, 10), data);
}

// Four writes, 4000 bytes in all, must stay in the staging buffer, yet count in tell; the fifth
// must overflow it.
TEST(ZCodec, SmallWritesAreStaged) {
  CodecPtr codec = makeCodec();
  std::vector<uint8_t> data = sample(5000);
  ZStream* z = codec->getZStream();
  MemoryStream* raw = codec->getMemoryStream();
  ASSERT_EQ(z->open(), 0);
  int n = 0;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(z->write(data.data() + i * 1000, 1000, n), 0);
  EXPECT_EQ(raw->getSize(), 0);  // nothing reached zlib yet
  EXPECT_EQ(z->tell(), 4000);
  ASSERT_EQ(z->write(data.data() + 4000, 1000, n), 0);
  EXPECT_GT(raw->getSize(), 0);  // the full staging buffer went to zlib
  EXPECT_EQ(z->tell(), 5000);
  ASSERT_EQ(z->close(), 0);
  // Equality with compress2 also shows that staging adds no flush points, which would change the
  // compressed bytes.
  EXPECT_EQ(rawBytes(*codec), deflateAll(data, -1));
}

TEST(ZCodec, ReadingPastTheEnd) {
  // One small and one large request, like the staged and direct cases of BadCompressedData.
  // Reaching the end is no error for either: the first read comes up short with 10 bytes, the next
  // gives 0, and both return 0.
  for (int ask : {100, 5000}) {
    SCOPED_TRACE(ask);
    CodecPtr codec = makeCodec();
    std::vector<uint8_t> data = sample(10);
    ASSERT_EQ(writeCycle(*codec, data, 10), 0);
    ZStream* z = codec->getZStream();
    ASSERT_EQ(z->open(), 0);
    EXPECT_FALSE(z->eof());
    std::vector<uint8_t> buf(static_cast<size_t>(ask));
    int n = 0;
    EXPECT_EQ(z->read(buf.data(), ask, n), 0);
    EXPECT_EQ(n, 10);
    EXPECT_TRUE(z->eof());
    EXPECT_EQ(std::memcmp(buf.data(), data.data(), 10), 0);
    EXPECT_EQ(z->read(buf.data(), ask, n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(z->close(), 0);  // a reading cycle leaves the raw bytes alone
    ASSERT_EQ(z->open(), 0);
    EXPECT_EQ(z->read(buf.data(), ask, n), 0);
    EXPECT_EQ(n, 10);
  }
}

TEST(ZCodec, BadCompressedData) {
  std::vector<uint8_t> data = sample(3000);
  std::vector<uint8_t> good = deflateAll(data, 6);
  std::vector<uint8_t> trailing = good;
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5});
  // A zlib stream ends in a four-byte Adler-32 checksum, so this leaves the deflate data whole and
  // cuts only the checksum.
  std::vector<uint8_t> truncated(good.begin(), good.end() - 3);
  // The low four bits of a zlib header's first byte must be 8 for deflate; here they are 10, so no
  // output is ever produced.
  std::vector<uint8_t> garbage(200, 0x5A);
  std::vector<uint8_t> badChecksum = good;
  // Only the stored checksum is wrong, so all 3000 bytes inflate before the error is found.
  badChecksum.back() ^= 1;

  struct Case {
    const char* what;
    const std::vector<uint8_t>* raw;
    int ask;
    int result;
    // Expected byte count, or -1 to leave it unchecked.
    int count;
  };
  // An error does not cancel the bytes already delivered: the 5000-byte read of the trailing case
  // returns -99 together with all 3000 good bytes. The 1000-byte read is filled before the
  // stream's end is reached, so it still succeeds.
  const Case cases[] = {
      {"trailing, direct", &trailing, 5000, -99, 3000},
      {"trailing, staged", &trailing, 1000, 0, 1000},
      {"truncated, direct", &truncated, 5000, -99, -1},
      {"garbage", &garbage, 100, -99, 0},
      {"garbage, direct", &garbage, 5000, -99, 0},
      {"bad checksum", &badChecksum, 5000, -99, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CodecPtr codec = makeCodec();
    loadRaw(*codec, *c.raw);
    std::vector<uint8_t> buf(static_cast<size_t>(c.ask));
    int n = 0;
    EXPECT_EQ(codec->getZStream()->read(buf.data(), c.ask, n), c.result);
    if (c.count >= 0) EXPECT_EQ(n, c.count);
    // A negative count would become a huge size_t, hence the floor of 0.
    EXPECT_EQ(std::memcmp(buf.data(), data.data(), static_cast<size_t>(std::max(n, 0))), 0);
  }

  // Small reads deliver the whole stream, then the trailing bytes surface as -99.
  CodecPtr codec = makeCodec();
  loadRaw(*codec, trailing);
  std::vector<uint8_t> back;
  int result = 0;
  // Three reads carry the 3000 bytes; the limit of ten ends the loop should the error never come.
  // Bytes are appended before the result is tested, so those arriving with an error count too.
  for (int i = 0; i < 10 && result == 0; ++i) {
    uint8_t buf[1000];
    int n = 0;
    result = codec->getZStream()->read(buf, 1000, n);
    back.insert(back.end(), buf, buf + n);
  }
  EXPECT_EQ(result, -99);
  EXPECT_EQ(back, data);

  CodecPtr empty = makeCodec();
  uint8_t b[4];
  int n = 0;
  // With no stream at all a read fails, unlike a stream of zero plain bytes, which reads as 0
  // bytes with result 0.
  EXPECT_EQ(empty->getZStream()->read(b, 4, n), -99);
  EXPECT_EQ(n, 0);
}

TEST(ZCodec, RawWriteDropsWhatFollows) {
  CodecPtr codec = makeCodec();
  // 5 MiB of noise does not shrink, so the raw bytes reach into a third block.
  std::vector<uint8_t> big = noise(5 << 20, 7);
  ASSERT_EQ(writeCycle(*codec, big, 1 << 20), 0);
  MemoryStream* raw = codec->getMemoryStream();
  ASSERT_GT(raw->getSize(), 2 * kBlock);
  ASSERT_EQ(raw->open(), 0);
  int n = 0;
  ASSERT_EQ(raw->write("hello", 5, n), 0);
  EXPECT_EQ(n, 5);
  // A raw write makes its own end the end of the store, so over 4 MiB falls to 5 bytes.
  EXPECT_EQ(raw->getSize(), 5);
  EXPECT_TRUE(raw->eof());
  std::vector<uint8_t> bytes = rawBytes(*codec);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello");
}

TEST(ZCodec, RawSeeks) {
  CodecPtr codec = makeCodec();
  MemoryStream* raw = codec->getMemoryStream();
  EXPECT_EQ(raw->seekSet(0), 0);
  EXPECT_EQ(raw->seekSet(5), -1);  // nothing held: no last byte to land on
  EXPECT_EQ(raw->tell(), 0);

  // Two full blocks and 100 bytes of a third.
  std::vector<uint8_t> bytes = sample(static_cast<size_t>(kBlock * 2 + 100), 3);
  loadRaw(*codec, bytes);
  const int64_t size = static_cast<int64_t>(bytes.size());
  struct Case {
    const char* what;
    int (MemoryStream::*seek)(int64_t);
    int64_t arg;
    int result;
    int64_t position;
  };
  // Each case starts where the previous one ended, so their order matters, and a refused seek must
  // leave that position alone. seekEnd goes to size - arg but no further than the last byte. The
  // "cur" case moves from 0 to the last byte of the first block, so its two-byte read crosses into
  // the second; going back a whole block from there would give -1 and is refused.
  const Case cases[] = {
      {"set in the second block", &MemoryStream::seekSet, kBlock + 5, 0, kBlock + 5},
      {"set on a block start", &MemoryStream::seekSet, 2 * kBlock, 0, 2 * kBlock},
      {"set negative", &MemoryStream::seekSet, -1, -1, 2 * kBlock},
      {"set past the end", &MemoryStream::seekSet, size + 50, 0, size - 1},
      {"end 0 is the last byte", &MemoryStream::seekEnd, 0, 0, size - 1},
      {"end size", &MemoryStream::seekEnd, size, 0, 0},
      {"end beyond the start", &MemoryStream::seekEnd, size + 1, -1, 0},
      {"cur", &MemoryStream::seekCur, kBlock - 1, 0, kBlock - 1},
      {"cur below 0", &MemoryStream::seekCur, -kBlock, -1, kBlock - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ((raw->*c.seek)(c.arg), c.result);
    EXPECT_EQ(raw->tell(), c.position);
    uint8_t got[2] = {};
    int n = 0;
    ASSERT_EQ(raw->read(got, 2, n), 0);
    ASSERT_GE(n, 1);
    EXPECT_EQ(got[0], bytes[static_cast<size_t>(c.position)]);
    if (n == 2) EXPECT_EQ(got[1], bytes[static_cast<size_t>(c.position + 1)]);
    // Undoes the read, since the next case counts on this position.
    raw->seekSet(c.position);
  }
}

TEST(ZCodec, SaveAndLoadRawBytes) {
  CodecPtr codec = makeCodec();
  std::vector<uint8_t> data = noise(3 << 20, 5);
  ASSERT_EQ(writeCycle(*codec, data, 100000), 0);
  std::vector<uint8_t> raw = rawBytes(*codec);
  ASSERT_GT(raw.size(), static_cast<size_t>(kBlock));

  codec->getMemoryStream()->open();
  PBufStream all;
  all.allocate(static_cast<int>(raw.size()));
  int64_t moved = 0;
  EXPECT_EQ(codec->saveToStream(&all, INT64_MAX, moved), 0);
  EXPECT_EQ(moved, static_cast<int64_t>(raw.size()));
  EXPECT_EQ(std::memcmp(all.getBuffer(), raw.data(), raw.size()), 0);

  codec->getMemoryStream()->open();
  EXPECT_EQ(codec->saveToStream(nullptr, 10, moved), 0);  // only advances
  EXPECT_EQ(moved, 10);
  EXPECT_EQ(codec->getMemoryStream()->tell(), 10);
  PBufStream small;
  small.allocate(kBlock + 10);
  // Saving starts at position 10, so the first piece is kBlock - 10 bytes and leaves room for 20.
  // The next piece, of about 1 MiB, does not fit: the result is 1 and only the complete piece is
  // counted.
  EXPECT_EQ(codec->saveToStream(&small, INT64_MAX, moved), 1);
  EXPECT_EQ(moved, kBlock - 10);  // the first piece ended at the block boundary

  // Into a second codec through a source that hands out odd pieces.
  struct Dribble : PBufStream {
    // 70001 does not divide the block size: 29 such reads leave 67123 bytes of the first block
    // open, so the loader has to cope with short reads that do not line up with blocks.
    int read(void* b, int count, int& got) override { return PBufStream::read(b, std::min(count, 70001), got); }
  } source;
  source.setBuffer(raw.data(), static_cast<int64_t>(raw.size()));
  CodecPtr other = makeCodec();
  // Asking for 100 bytes more than the source holds is no error; the moved count tells what really
  // came.
  ASSERT_EQ(other->loadFromStream(&source, static_cast<int64_t>(raw.size()) + 100, moved), 0);
  EXPECT_EQ(moved, static_cast<int64_t>(raw.size()));
  EXPECT_EQ(other->getMemoryStream()->getSize(), static_cast<int64_t>(raw.size()));
  other->getZStream()->open();
  std::vector<uint8_t> back(data.size());
  int n = 0;
  ASSERT_EQ(other->getZStream()->read(back.data(), static_cast<int>(back.size()), n), 0);
  EXPECT_EQ(n, static_cast<int>(data.size()));
  EXPECT_EQ(back, data);

  struct Failing : PBufStream {
    int read(void*, int, int& got) override {
      got = 0;
      return 5;
    }
  } failing;
  // The source's own error code is passed on unchanged.
  EXPECT_EQ(other->loadFromStream(&failing, 10, moved), 5);
  EXPECT_EQ(moved, 0);
  CodecPtr blank = makeCodec();
  // A null source still extends the store, here 3 bytes into a second block; only the size is
  // checked.
  EXPECT_EQ(blank->loadFromStream(nullptr, kBlock + 3, moved), 0);
  EXPECT_EQ(moved, kBlock + 3);
  EXPECT_EQ(blank->getMemoryStream()->getSize(), kBlock + 3);
}

TEST(ZCodec, Levels) {
  CodecPtr codec = makeCodec();
  EXPECT_EQ(codec->getLevel(), -1);
  codec->setLevel(12);
  EXPECT_EQ(codec->getLevel(), -1);
  std::vector<uint8_t> data = sample(10000);
  // The second header byte carries the level class: 0 fastest, 1 fast, 2 default, 3 best.
  const struct {
    unsigned level;
    int headerClass;
  } cases[] = {{3, 1}, {9, 3}, {1, 0}, {10, 2}, {6, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    ASSERT_EQ(writeCycle(*codec, data, 10000), 0);  // a cycle at the old level first
    codec->setLevel(c.level);
    ASSERT_EQ(writeCycle(*codec, data, 10000), 0);
    std::vector<uint8_t> raw = rawBytes(*codec);
    // The class is in the top two bits: 0x9C, for example, gives 2.
    EXPECT_EQ(raw[1] >> 6, c.headerClass);
    EXPECT_EQ(inflateAll(raw, data.size()), data);
  }
}

TEST(ZCodec, RoundTrips) {
  const size_t sizes[] = {0, 10, 2047, 2048, 4096, 5 << 20};
  const int levels[] = {-1, 1, 9};
  for (size_t size : sizes) {
    std::vector<uint8_t> data = sample(size, static_cast<unsigned>(size));
    data.reserve(1);  // a real pointer even for 0 bytes: a null buffer would finish the stream
    for (int level : levels) {
      SCOPED_TRACE(::testing::Message() << size << " bytes, level " << level);
      CodecPtr codec = makeCodec();
      // As an unsigned value -1 becomes 4294967295, far outside zlib's 0 to 9.
      codec->setLevel(static_cast<unsigned>(level));
      // Mixed pieces: staged and direct writes in one cycle.
      ZStream* z = codec->getZStream();
      ASSERT_EQ(z->open(), 0);
      size_t at = 0;
      int turn = 0;
      // The body runs once even for size 0. For 4096 bytes the pieces are 1000, 3000, 1 and the
      // remaining 95.
      do {
        const int pieces[] = {1000, 3000, 1, 70000, 2047, 2048};
        int n = static_cast<int>(std::min<size_t>(pieces[turn++ % 6], size - at));
        int written = 0;
        ASSERT_EQ(z->write(data.data() + at, n, written), 0);
        at += n;
      } while (at < size);
      ASSERT_EQ(z->close(), 0);
      EXPECT_EQ(z->getSize(), static_cast<int64_t>(size));
      std::vector<uint8_t> raw = rawBytes(*codec);
      EXPECT_EQ(inflateAll(raw, size), data);

      // Back through the compressing view, in mixed read sizes.
      ASSERT_EQ(z->open(), 0);
      // The extra byte keeps requests above 0 bytes when size is 0, and lets surplus output show
      // as a count of size + 1.
      std::vector<uint8_t> back(size + 1);
      at = 0;
      turn = 0;
      for (;;) {
        const int pieces[] = {3000, 7, 100000, 2048};
        int n = 0;
        ASSERT_EQ(z->read(back.data() + at, static_cast<int>(std::min<size_t>(pieces[turn++ % 4], back.size() - at)), n), 0);
        at += n;
        if (n == 0 || at == back.size()) break;
      }
      EXPECT_EQ(at, size);
      back.resize(size);
      EXPECT_EQ(back, data);

      // compress2's bytes, loaded raw, read back identical.
      CodecPtr loaded = makeCodec();
      loadRaw(*loaded, deflateAll(data, level));
      std::vector<uint8_t> again(size + 10);
      int n = 0;
      ASSERT_EQ(loaded->getZStream()->read(again.data(), static_cast<int>(again.size()), n), 0);
      EXPECT_EQ(n, static_cast<int>(size));
      again.resize(size);
      EXPECT_EQ(again, data);
    }
  }
}

TEST(ZCodec, CompressingViewSeeks) {
  CodecPtr codec = makeCodec();
  std::vector<uint8_t> data = sample(20000);
  ASSERT_EQ(writeCycle(*codec, data, 20000), 0);
  ZStream* z = codec->getZStream();
  ASSERT_EQ(z->open(), 0);
  // The cases run in sequence. seekEnd(100) is expected at 9000, which is 100 back from the
  // current 9100 and not from the end at 20000. Unlike the raw view, a target below 0 succeeds and
  // goes to 0, and one past the end stops at 20000, after the last byte.
  const struct {
    const char* what;
    int (ZStream::*seek)(int64_t);
    int64_t arg;
    int64_t position;
  } cases[] = {
      {"forward", &ZStream::seekSet, 12345, 12345}, {"backward", &ZStream::seekSet, 100, 100},
      {"cur", &ZStream::seekCur, 9000, 9100},       {"end counts back", &ZStream::seekEnd, 100, 9000},
      {"below 0 rewinds", &ZStream::seekSet, -5, 0}, {"past the end", &ZStream::seekSet, 30000, 20000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ((z->*c.seek)(c.arg), 0);
    EXPECT_EQ(z->tell(), c.position);
    if (c.position < 20000) {
      uint8_t b[4];
      int n = 0;
      ASSERT_EQ(z->read(b, 4, n), 0);
      EXPECT_EQ(std::memcmp(b, data.data() + c.position, 4), 0);
      // Takes back the four bytes just read, because the relative cases depend on the position.
      z->seekCur(-4);
    }
  }
  EXPECT_TRUE(z->eof());
}

TEST(ZCodec, CyclesAndViews) {
  CodecPtr codec = makeCodec();
  ASSERT_EQ(writeCycle(*codec, sample(50000), 50000), 0);
  std::vector<uint8_t> second = sample(300, 9);
  // A new write cycle replaces the earlier stream: 300 bytes come back, not 50300.
  ASSERT_EQ(writeCycle(*codec, second, 300), 0);
  EXPECT_EQ(inflateAll(rawBytes(*codec), 300), second);

  // A null buffer finishes the stream as close does.
  ZStream* z = codec->getZStream();
  ASSERT_EQ(z->open(), 0);
  int n = 0;
  ASSERT_EQ(z->write("abc", 3, n), 0);
  ASSERT_EQ(z->write(nullptr, 0, n), 0);
  std::vector<uint8_t> abc = {'a', 'b', 'c'};
  EXPECT_EQ(inflateAll(rawBytes(*codec), 3), abc);

  EXPECT_EQ(z->isOpen(), 1);
  EXPECT_EQ(z->flush(), 0);
  EXPECT_EQ(z->truncate(), -1);
  MemoryStream* raw = codec->getMemoryStream();
  EXPECT_EQ(raw->isOpen(), 1);
  EXPECT_EQ(raw->close(), 0);
  EXPECT_EQ(raw->truncate(), -1);

  // Reset empties both views, and the codec must still accept a new cycle afterwards.
  codec->reset();
  EXPECT_EQ(raw->getSize(), 0);
  EXPECT_EQ(z->getSize(), 0);
  ASSERT_EQ(writeCycle(*codec, abc, 3), 0);
  EXPECT_EQ(inflateAll(rawBytes(*codec), 3), abc);
  ZCodec::destroy(nullptr);
}
