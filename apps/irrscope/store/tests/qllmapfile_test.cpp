// .qllmap files: every version read, the table block, the 0xa0000 writer and bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>

#include "core/tests/support/scratchfolder.h"
#include "fixturebytes.h"
#include "savelimit.h"
#include "qllmapfixtures.h"

using namespace QUtils;
using namespace QUtilsTest;

namespace {

// A test starts with a new scratch folder and a new cache. The cache sits behind a pointer so that
// a test can swap in a fresh one between cases, since older versions append to whatever is there.
class QllmapFile : public ::testing::Test {
 protected:
  std::string put(const std::string& bytes, const char* name = "c.qllmap") {
    const std::string path = dir / name;
    ScratchFolder::writeFile(path, bytes);
    return path;
  }
  int load(const std::string& bytes) { return map->load(put(bytes).c_str()); }
  // Feeds the reader from memory, leaving out load's name and open checks. Nothing is cleared
  // here: whether earlier samples survive depends on the version read.
  int read(const std::string& bytes) {
    StringStream s(bytes);
    return map->readFile(s);
  }
  // A null filter writes the whole cache. The check is non-fatal because gtest's fatal assertions
  // can only stand in functions that return void.
  std::string written(LightMap::SaveCb* filter = nullptr) {
    StringStream s;
    EXPECT_EQ(map->writeFile(s, filter), 0);
    return s.data;
  }
  std::size_t entries() {
    return std::size_t(std::distance(std::filesystem::directory_iterator(dir.path()), {}));
  }

  ScratchFolder dir;
  std::unique_ptr<LightMap> map = std::make_unique<LightMap>();
};

// With channels the masks run 0, 1, 2, 0 and so on, so one file mixes records with and without
// colours: three records of two channels take 92, 116 and 116 bytes.
std::vector<LightRecord> records(int n, int channelCount = 0) {
  std::vector<LightRecord> out;
  for (int i = 0; i < n; ++i) out.push_back(lightRecord(i, channelCount, channelCount ? std::uint64_t(i % 3) : 0));
  return out;
}

TEST_F(QllmapFile, OldVersionsFillEverySampleFieldAndAppend) {
  // Stops at 0x90000. The tenth entry, 0xa0000, replaces the cache instead of appending to it and
  // has its own test.
  for (int v = 0; v < 9; ++v) {
    const std::uint32_t version = kQllmapVersions[v];
    SCOPED_TRACE(version);
    map = std::make_unique<LightMap>();
    map->channelCount = 7;
    LightMapSample kept = qllmapExpected(0xa0000, lightRecord(90));
    map->addSample(0, kept);
    const auto recs = records(3);
    // The ignored bytes, whatever they hold, make no difference.
    for (char fill : {'\0', '\xff'}) {
      ASSERT_EQ(read(qllmapFile(version, recs, 0, version == 0x90000 ? std::string(4, '\0') : "", kRecordCount, fill)), 0);
      // The zero fill comes first and counts as false: one kept sample and three read give 4. The
      // 0xff pass appends the same three again, giving 7.
      ASSERT_EQ(map->tree.count(), fill ? 7 : 4);
      EXPECT_EQ(map->channelCount, 7);
      for (const LightRecord& r : recs) {
        const LightMapSample* got = findAt(*map, r.position);
        ASSERT_TRUE(got);
        EXPECT_TRUE(sameSample(*got, qllmapExpected(version, r)));
        EXPECT_EQ(got->channelColours, nullptr);
      }
      ASSERT_TRUE(findAt(*map, kept.position));
    }
  }
}

TEST_F(QllmapFile, NewestVersionReadsChannelColoursAndReplacesTheCache) {
  map->addSample(0, qllmapExpected(0xa0000, lightRecord(90)));
  std::vector<LightRecord> recs = {lightRecord(0, 3, 0), lightRecord(1, 3, 5)};
  const std::string file = qllmapFile(0xa0000, recs, 3, std::string(4, '\0'));
  // The header of 12 bytes, a record with mask 0 and so without colours, a record of 92 plus three
  // channels of 12 bytes, and the table flag.
  EXPECT_EQ(file.size(), 12u + 92 + 128 + 4);
  ASSERT_EQ(read(file), 0);
  EXPECT_EQ(map->tree.count(), 2);
  EXPECT_EQ(map->channelCount, 3);
  EXPECT_EQ(map->hashTables, nullptr);
  for (const LightRecord& r : recs) {
    const LightMapSample* got = findAt(*map, r.position);
    ASSERT_TRUE(got);
    EXPECT_TRUE(sameSample(*got, qllmapExpected(0xa0000, r, 3)));
    // A channel count of 3 alone gives a sample no colours: with a zero mask the pointer stays
    // null, so code reading colours has to check for that first.
    if (r.mask == 0) {
      EXPECT_EQ(got->channelColours, nullptr);
    } else {
      ASSERT_TRUE(got->channelColours);
      EXPECT_EQ(std::memcmp(got->channelColours, r.channels.data(), 36), 0);
    }
  }

  // No channels: the mask is read and dropped, no colours follow.
  ASSERT_EQ(read(qllmapFile(0xa0000, {lightRecord(4, 0, 9), lightRecord(5)}, 0)), 0);
  EXPECT_EQ(map->tree.count(), 2);
  EXPECT_EQ(map->channelCount, 0);
  for (const auto& s : cacheSamples(*map)) EXPECT_EQ(s.channelMask, 0u);
}

// Leaves point into the sample storage, so leaves walked in order must refer to consecutive
// samples after a load. One appending version and the newest are tried.
TEST_F(QllmapFile, LoadingReordersIntoLeafOrder) {
  for (std::uint32_t version : {0x40000u, 0xa0000u}) {
    std::vector<LightRecord> recs;
    for (int i = 0; i < 300; ++i) {
      LightRecord r = lightRecord(i);
      // Steps of 37 modulo 101 and 53 modulo 89 scatter the records: i = 3 lands at 10 and 70. No
      // two of the 300 positions coincide.
      r.position[0] = float((i * 37) % 101);
      r.position[1] = float((i * 53) % 89);
      recs.push_back(r);
    }
    map = std::make_unique<LightMap>();
    ASSERT_EQ(read(qllmapFile(version, recs)), 0);
    ASSERT_TRUE(map->tree.root);
    // This pointer simply runs on and never moves to another block, so the 300 samples have to lie
    // in the first one.
    const LightMapSample* expected = &map->tree.samples.firstBlock->elements[0];
    for (auto* b = map->tree.leaves.firstBlock; b; b = b->next)
      for (int i = 0; i < b->used; ++i)
        for (int j = 0; j < b->elements[i].count; ++j) EXPECT_EQ(b->elements[i].samples[j], expected++);
  }
}

TEST_F(QllmapFile, TableBlocks) {
  const std::string body = qllmapFile(0xa0000, records(2));
  EXPECT_EQ(read(body + std::string(4, '\0')), 0);
  EXPECT_EQ(map->hashTables, nullptr);
  // The file may end right after its records; part of a flag is a read error.
  EXPECT_EQ(read(body), 0);
  for (int cut = 1; cut < 4; ++cut) EXPECT_EQ(read(body + std::string(std::size_t(cut), '\0')), -4) << cut;

  // Two rows by three columns make six tables of three words, stored one after another: table 3
  // gets 0.3, 0.6 and 1.
  const std::vector<float> words = {0.1f, 0.2f, 1.0f, 0.5f, 0.75f, 1.0f, 0, 0, 0, 0.3f, 0.6f, 1.0f, 0, 0.5f, 1, 1, 1, 1};
  const std::string block = tableBlock(2, 3, 3, words);
  ASSERT_EQ(read(body + block), 0);
  LightMapHashTables* t = map->getHashTables();
  ASSERT_TRUE(t);
  EXPECT_EQ(std::memcmp(t->header, block.data() + 8, 80), 0);
  // Tables from a file count as finalised already. Otherwise saving would sum their words a second
  // time and the write-back below would differ.
  EXPECT_EQ(t->finalised, 1);
  ASSERT_EQ(t->tableCount, 6);
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(t->tables[i].count, 3);
    EXPECT_EQ(std::memcmp(t->tables[i].data, &words[std::size_t(3 * i)], 12), 0) << i;
  }
  // Written back unchanged, after the records.
  const std::string out = written();
  EXPECT_EQ(out.substr(out.size() - block.size()), block);

  // A wrong tag fails the read, and the tables of the load before must not linger either.
  EXPECT_EQ(read(body + tableBlock(1, 1, 3, {1, 2, 3}, 0x20000)), -4);
  EXPECT_EQ(map->hashTables, nullptr);

  // Oversized or negative dimensions fail before anything is allocated; so does a cut block.
  const std::int32_t dims[][3] = {{-1, 1, 1}, {1, -1, 1}, {1, 1, -1}, {1, 1, 4}, {65536, 65536, 1},
                                  {0x7fffffff, 0x7fffffff, 0x7fffffff}, {3, 0x7fffffff, 0}};
  // The dimensions probe the size arithmetic: 65536 times 65536 is 2^32, which wraps to 0 in 32
  // bits; 0x7fffffff cubed overflows 64 bits; 3 by 0x7fffffff by 0 needs no words but billions of
  // tables; 1 by 1 by 4 asks for one word more than the three present.
  for (const auto& d : dims) {
    EXPECT_EQ(read(body + tableBlock(d[0], d[1], d[2], {1, 2, 3})), -4) << d[0] << " " << d[1] << " " << d[2];
    EXPECT_EQ(map->hashTables, nullptr);
  }
  // Starts at 4 because shorter cuts were tried above. Steps of 7 reach the tag, the 80-byte
  // header and the words from byte 88 on.
  for (std::size_t cut = 4; cut < block.size(); cut += 7) {
    EXPECT_EQ(read(body + block.substr(0, cut)), -4) << cut;
    EXPECT_EQ(map->hashTables, nullptr);
  }
}

// A stream that cannot say how big it is.
class SizelessStream : public StringStream {
 public:
  using StringStream::StringStream;
  std::int64_t getSize() override { return -1; }
};

TEST_F(QllmapFile, WithoutASizeNoAllocationPassesTheCap) {
  // 2^14 rows by 2^14 columns of one word promise 2^28 tables, a gibibyte of words, and none
  // follow. Without a size the reader cannot compare that with the bytes left.
  SizelessStream big(qllmapFile(0xa0000, records(1)) + tableBlock(1 << 14, 1 << 14, 1, {}));
  EXPECT_EQ(map->readFile(big), -4);
  EXPECT_EQ(map->hashTables, nullptr);
  SizelessStream fine(qllmapFile(0xa0000, records(2)) + tableBlock(1, 2, 2, {1, 2, 3, 4}));
  EXPECT_EQ(map->readFile(fine), 0);
  EXPECT_EQ(map->tree.count(), 2);
  ASSERT_TRUE(map->hashTables);
}

TEST_F(QllmapFile, SavingFinalisesTablesOnce) {
  map->addSample(0, qllmapExpected(0xa0000, lightRecord(0)));
  LightMapHashTables* t = map->newHashTables();
  // Asking twice must give the same set, or tables filled through the first pointer would not be
  // the ones saved.
  EXPECT_EQ(map->newHashTables(), t);
  // An empty set of tables is no set: flag 0.
  EXPECT_EQ(written().substr(12 + 92), std::string(4, '\0'));
  t->makeTables(2, 3);
  // Saving turns a table into running sums and divides them by the total: 1, 1, 2 sums to 1, 2, 4
  // and becomes 0.25, 0.5, 1. The second sums to 1, -2, -2; its total is negative and the sums
  // stay undivided.
  const float a[3] = {1, 1, 2}, b[3] = {1, -3, 0};
  std::memcpy(t->tables[0].data, a, 12);
  std::memcpy(t->tables[1].data, b, 12);
  const std::string first = written();
  const float cdf[3] = {0.25f, 0.5f, 1.0f}, totals[3] = {1, -2, -2};
  ByteWriter expected;
  expected.u32(1).u32(0x30000).raw(std::string(reinterpret_cast<char*>(t->header), 80)).floats(cdf, 3).floats(totals, 3);
  EXPECT_EQ(first.substr(12 + 92), expected.bytes);
  EXPECT_EQ(t->finalised, 1);
  // Summing the finalised words again would start the first table with 0.25, 0.75, so equal bytes
  // show that the step ran once.
  EXPECT_EQ(written(), first);
}

TEST_F(QllmapFile, WriterFollowsTheLayout) {
  map->channelCount = 2;
  std::vector<LightRecord> recs = {lightRecord(0, 2, 3), lightRecord(1, 2, 0)};
  for (LightRecord& r : recs) {
    LightMapSample s = qllmapExpected(0xa0000, r, 2);
    // These three fields have no place in the 0xa0000 layout. Odd values make the byte comparison
    // fail if the writer lets one slip in.
    s.spare1 = 77;
    s.spare2 = 88;
    s.auxCount = -5;
    if (s.channelMask) {
      s.channelColours = map->newChannelArray(0);
      std::memcpy(s.channelColours, r.channels.data(), 24);
    }
    map->addSample(0, s);
  }
  EXPECT_EQ(written(), qllmapFile(0xa0000, recs, 2, std::string(4, '\0')));

  // A filter keeping every second sample.
  struct EverySecond : LightMap::SaveCb {
    // Counts the calls, so one filter object serves one save: of six samples it keeps 0, 2 and 4.
    // count() has to agree with keep(), because the number stands in the header ahead of the
    // records.
    int seen = 0;
    bool keep(LightMapSample*) override { return seen++ % 2 == 0; }
    std::int32_t count() override { return 3; }
  } filter;
  // The first sample still has mask 3 and its colours. With the channel count at 0 the expected
  // file carries the mask but no colours.
  map->channelCount = 0;
  for (int i = 2; i < 6; ++i) map->addSample(0, qllmapExpected(0xa0000, lightRecord(i)));
  std::vector<LightRecord> kept = {recs[0], lightRecord(2), lightRecord(4)};
  EXPECT_EQ(written(&filter), qllmapFile(0xa0000, kept, 0, std::string(4, '\0')));
}

TEST_F(QllmapFile, SaveAndLoadAgain) {
  std::vector<float> words(12);
  for (int i = 0; i < 12; ++i) words[std::size_t(i)] = float(i % 3 + 1) / 3.0f;
  const std::string file = qllmapFile(0xa0000, records(40, 2), 2, tableBlock(2, 2, 3, words));
  const std::string source = put(file, "in.qllmap");
  ASSERT_EQ(map->load(source.c_str()), 0);
  // These copies still point at colours held by the first map, so that map must stay untouched
  // until the comparison below is done.
  const auto before = cacheSamples(*map);
  const std::string target = dir / "out.qllmap";
  ASSERT_EQ(map->save(target.c_str(), nullptr), 0);
  LightMap again;
  ASSERT_EQ(again.load(target.c_str()), 0);
  const auto after = cacheSamples(again);
  ASSERT_EQ(after.size(), before.size());
  for (const auto& s : before) {
    const LightMapSample* got = findAt(again, s.position);
    ASSERT_TRUE(got);
    EXPECT_TRUE(sameSample(*got, s));
    if (s.channelMask) EXPECT_EQ(std::memcmp(got->channelColours, s.channelColours, 24), 0);
  }
  ASSERT_TRUE(again.hashTables);
  EXPECT_EQ(std::memcmp(again.hashTables->header, map->hashTables->header, 80), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(std::memcmp(again.hashTables->tables[i].data, &words[std::size_t(3 * i)], 12), 0);

  // An old file without tables comes out as the newest version with flag 0.
  map->clear();
  // Version 0x90000 appends, so without the clear the 40 samples from before would be saved as
  // well.
  ASSERT_EQ(map->load(put(qllmapFile(0x90000, records(2), 0, std::string(4, '\0'))).c_str()), 0);
  ASSERT_EQ(map->save(target.c_str(), nullptr), 0);
  const std::string out = ScratchFolder::readFile(target);
  // The 100-byte records of 0x90000 shrink to 92 bytes, while the header grows from 8 to 12.
  ASSERT_EQ(out.size(), 12u + 2 * 92 + 4);
  // 0xa0000 in little-endian order. The explicit length keeps the zero bytes from ending the
  // string early.
  EXPECT_EQ(out.substr(0, 4), std::string("\0\0\x0a\0", 4));
  EXPECT_EQ(out.substr(out.size() - 4), std::string(4, '\0'));
}

TEST_F(QllmapFile, NamesAndVersions) {
  EXPECT_EQ(map->load(nullptr), -1);
  EXPECT_EQ(map->load(""), -2);
  EXPECT_EQ(map->load((dir / "missing").c_str()), -2);
  EXPECT_EQ(map->load(dir.path().c_str()), -2);
  // 0x15000 has the same upper half as 0x10000, so its refusal shows that the whole word is
  // compared.
  for (std::uint32_t v : {0u, 0x15000u, 0xb0000u}) EXPECT_EQ(load(qllmapFile(v, records(1))), -3) << v;
  EXPECT_EQ(load("\1\0"), -4);

  map->addSample(0, qllmapExpected(0xa0000, lightRecord(0)));
  const std::size_t before = entries();
  EXPECT_EQ(map->save(nullptr, nullptr), 0);
  EXPECT_EQ(map->save("", nullptr), 0);
  EXPECT_EQ(entries(), before);
  EXPECT_EQ(map->save(dir.path().c_str(), nullptr), -2);
}

TEST_F(QllmapFile, CountsBeyondTheFileFailBeforeAllocating) {
  struct Case {
    std::uint32_t version;
    std::int64_t count;
    std::int32_t channels;
  } cases[] = {{0xa0000, -1, 0}, {0xa0000, 0x7fffffff, 0}, {0x30000, -1, 0}, {0x30000, 0x7fffffff, 0},
               {0xa0000, 1, -1}, {0xa0000, 1, 1 << 28}};
  for (const Case& c : cases) {
    map = std::make_unique<LightMap>();
    // Mask 0 keeps the builder from copying colours these records do not have, even at 2^28
    // channels. At 12 bytes a channel that count means 3 GiB a record, more than a signed 32-bit
    // size can hold.
    EXPECT_EQ(read(qllmapFile(c.version, records(1), c.channels, {}, c.count)), -4) << c.version << " " << c.count;
    EXPECT_EQ(map->tree.samples.firstBlock, nullptr);
    EXPECT_EQ(map->channelPool.memory(), 0u);
  }
  // A channel array larger than what is left.
  ByteWriter w;
  // Built by hand, since qllmapFile would pass the channel count on to qllmapRecord, which would
  // then copy 300000 floats from an empty list. Mask 1 promises 1200000 bytes of colours and none
  // follow.
  w.u32(0xa0000).i32(1).i32(100000).raw(qllmapRecord(0xa0000, lightRecord(0, 0, 1)));
  EXPECT_EQ(read(w.bytes), -4);
  EXPECT_EQ(map->channelPool.memory(), 0u);
}

TEST_F(QllmapFile, CutFilesKeepWhatWasRead) {
  const std::string file = qllmapFile(0xa0000, records(3, 2), 2, tableBlock(1, 1, 2, {0.5f, 1}));
  for (std::size_t cut = 5; cut < file.size(); cut += 3) {
    const int r = read(file.substr(0, cut));
    // Only the end of the records is a place where a file may stop.
    if (cut == file.size() - tableBlock(1, 1, 2, {0.5f, 1}).size())
      EXPECT_EQ(r, 0);
    else
      EXPECT_EQ(r, -4) << cut;
  }
  // Cut in the third sample's colours: the two samples before it stay.
  EXPECT_EQ(read(file.substr(0, 12 + 92 + 116 + 100)), -4);
  EXPECT_EQ(map->tree.count(), 2);
}

// Reading a file through gives what loading it gives, keeping no sample; every cut of a file
// and the damaged ones alike.
TEST_F(QllmapFile, ReadingThroughAnswersAsLoading) {
  const std::string table = tableBlock(1, 2, 2, {0.5f, 1, 0.25f, 1});
  const std::string full = qllmapFile(0xa0000, records(4, 3), 3, table);
  std::vector<std::pair<std::string, std::string>> files = {
      {"newest", full},
      {"0x90000 with tables", qllmapFile(0x90000, records(3), 0, table)},
      {"0x10000", qllmapFile(0x10000, records(3))},
      {"unknown version", qllmapFile(0xb0000, records(1))},
      {"count beyond the file", qllmapFile(0xa0000, records(1), 0, {}, 1000)},
      {"negative channels", qllmapFile(0xa0000, records(1), -1)},
      {"table tag", qllmapFile(0xa0000, records(2)) + tableBlock(1, 1, 3, {1, 2, 3}, 0x20000)},
      {"empty", ""},
  };
  for (std::size_t cut = 1; cut < full.size(); cut += 5) files.push_back({"cut at " + std::to_string(cut), full.substr(0, cut)});
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    const std::string path = put(bytes);
    LightMap loaded, through;
    const int want = loaded.load(path.c_str());
    ASSERT_EQ(through.readThrough(path.c_str()), want);
    EXPECT_EQ(through.loadFault, loaded.loadFault);
    EXPECT_EQ(through.readWholeFile, loaded.readWholeFile);
    EXPECT_EQ(through.tree.count(), 0);
    EXPECT_EQ(through.tree.root, nullptr);
    EXPECT_EQ(through.channelPool.memory(), 0u);
    // The cache loads as usual afterwards.
    EXPECT_EQ(through.load(path.c_str()), want);
    EXPECT_EQ(through.tree.count(), loaded.tree.count());
  }
  EXPECT_EQ(map->readThrough(nullptr), -1);
  EXPECT_EQ(map->readThrough((dir / "missing").c_str()), -2);
}

TEST_F(QllmapFile, WriteFailuresLeaveTheOldFile) {
  for (int i = 0; i < 3; ++i) map->addSample(0, qllmapExpected(0xa0000, lightRecord(i)));
  map->newHashTables()->makeTables(1, 2);
  // /dev/full is a Linux device that opens normally and refuses writes for lack of space, so this
  // is the write error -5 and not the open error -2.
  EXPECT_EQ(map->save("/dev/full", nullptr), -5);
  // The limits stop the writer in turn at the start, in the count, the channel count, the second
  // record, the table flag, the tag, the table header and the table's words.
  for (std::int64_t limit : {0, 6, 11, 12 + 92 + 40, 12 + 3 * 92 + 2, 12 + 3 * 92 + 6, 12 + 3 * 92 + 8 + 50,
                             12 + 3 * 92 + 8 + 80 + 4}) {
    StringStream s;
    s.limit = limit;
    EXPECT_EQ(map->writeFile(s, nullptr), -5) << limit;
  }

  const std::string target = put("old contents", "target.qllmap");
  for (int i = 0; i < 2000; ++i) map->addSample(0, qllmapExpected(0xa0000, lightRecord(i)));
  EXPECT_EQ(resultUnderFileSizeLimit([&] { return map->save(target.c_str(), nullptr); }), -5);
  EXPECT_EQ(ScratchFolder::readFile(target), "old contents");
  // The target alone is left, so the failed save put no partial file beside it.
  EXPECT_EQ(entries(), 1u);
}

}  // namespace

namespace {

// A record whose position has a NaN or an infinite coordinate damages the file: every version is
// refused with -4 at that record, whether the samples are kept or read through.
TEST_F(QllmapFile, NonFinitePositionsAreRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const struct {
    int axis;
    float value;
  } damages[] = {{0, nan}, {1, inf}, {2, -inf}};
  // These four versions lay out their records differently. Damaging record 0 and then record 4 of
  // six shows that the reported index counts from zero and that later records are checked too.
  for (std::uint32_t version : {0x10000u, 0x50000u, 0x90000u, 0xa0000u})
    for (const auto& d : damages)
      for (int at : {0, 4}) {
        SCOPED_TRACE("version " + std::to_string(version >> 16) + " axis " + std::to_string(d.axis) + " at " +
                     std::to_string(at));
        std::vector<LightRecord> recs = records(6);
        recs[static_cast<std::size_t>(at)].position[d.axis] = d.value;
        const std::string path = put(qllmapFile(version, recs));
        map = std::make_unique<LightMap>();
        EXPECT_EQ(map->load(path.c_str()), -4);
        EXPECT_EQ(map->nonFiniteRecord, at);
        // A fresh map, because the old one still holds the index from the load and would hide a
        // readThrough that does not set it.
        map = std::make_unique<LightMap>();
        EXPECT_EQ(map->readThrough(path.c_str()), -4);
        EXPECT_EQ(map->nonFiniteRecord, at);
        // The next load of a sound file forgets it.
        EXPECT_EQ(map->load(put(qllmapFile(version, records(6)), "sound.qllmap").c_str()), 0);
        EXPECT_EQ(map->nonFiniteRecord, -1);
      }
}

// Every failure says why, loaded or read through: what is cut and where the file ends, a
// count beyond the file, a bad word.
TEST_F(QllmapFile, FailuresNameTheirCause) {
  const std::string table = tableBlock(1, 2, 2, {0.5f, 1, 0.25f, 1});
  const std::string old = qllmapFile(0x30000, records(3));  // records of 72 bytes from byte 8
  // Channel count 2: records 1 and 2 of three carry 24 bytes of colours; 12 + 92 + 116 + 116.
  const std::string coloured = qllmapFile(0xa0000, records(3, 2), 2);
  std::vector<LightRecord> infinite = records(4);
  infinite[2].position[2] = -std::numeric_limits<float>::infinity();
  // Where the cut falls decides the wording. Three 0x30000 records less one byte cut record 2 at
  // byte 223; less 72 bytes, two records are left and the count is at fault. The coloured file has
  // 336 bytes: without its last 24, record 2 is cut at 312, but without its last 116 the 208 bytes
  // after the header cannot hold three records of even 92 bytes, so the count is blamed again.
  const struct {
    std::string bytes;
    int result;
    std::string fault;
  } cases[] = {
      {"", -4, "the file is empty"},
      {std::string("\1\0", 2), -4, "the version is cut at byte 2"},
      {qllmapFile(0xb0000, records(1)), -3, "version 0xB0000 is not a light cache version"},
      {qllmapFile(0x15000, records(1)), -3, "version 0x15000 is not a light cache version"},
      {old.substr(0, 6), -4, "the count is cut at byte 6"},
      {old.substr(0, old.size() - 1), -4, "record 2 is cut at byte 223"},
      {old.substr(0, old.size() - 72), -4, "count 3 is larger than the file holds"},
      {old.substr(0, old.size() - 73), -4, "count 3 is larger than the file holds"},
      {qllmapFile(0x30000, records(3), 0, {}, 0x7fffffff), -4, "count 2147483647 is larger than the file holds"},
      {qllmapFile(0x30000, records(3), 0, {}, -1), -4, "count -1 is negative"},
      {qllmapFile(0xa0000, records(3), 0, {}, -1), -4, "count -1 is negative"},
      {qllmapFile(0xa0000, records(3), 0, {}, 0x7fffffff), -4, "count 2147483647 is larger than the file holds"},
      {qllmapFile(0xa0000, records(3), 0, {}, 4), -4, "count 4 is larger than the file holds"},
      {coloured.substr(0, 10), -4, "the channel count is cut at byte 10"},
      {qllmapFile(0xa0000, records(1), -1), -4, "channel count -1 is negative"},
      {qllmapFile(0xa0000, records(1), 1 << 28), -4, "channel count 268435456 is too large"},
      {coloured.substr(0, coloured.size() - 1), -4, "record 2 is cut at byte 335"},
      {coloured.substr(0, coloured.size() - 24), -4, "record 2 is cut at byte 312"},
      {coloured.substr(0, coloured.size() - 116), -4, "count 3 is larger than the file holds"},
      {coloured.substr(0, 12 + 100), -4, "count 3 is larger than the file holds"},
      {qllmapFile(0x50000, infinite), -4, "record 2 has a position that is not finite"},
      {qllmapFile(0xa0000, infinite), -4, "record 2 has a position that is not finite"},
      {qllmapFile(0xa0000, records(2)) + std::string("\1\0", 2), -4, "the table flag is cut at byte 198"},
      {qllmapFile(0xa0000, records(2)) + table.substr(0, 6), -4, "the table tag is cut at byte 202"},
      {qllmapFile(0x90000, records(2)) + tableBlock(1, 1, 3, {1, 2, 3}, 0x20000), -4,
       "the table tag is 0x20000, not 0x30000"},
      {qllmapFile(0x90000, records(2)) + table.substr(0, 40), -4, "the table header is cut at byte 248"},
      {qllmapFile(0x90000, records(2)) + table.substr(0, table.size() - 2), -4,
       "tables of 1 rows, 2 columns and 2 words are larger than the file holds"},
      {qllmapFile(0x90000, records(2)) + tableBlock(-1, 2, 2, {}), -4,
       "the table header gives tables of -1 rows, 2 columns and 2 words"},
      {qllmapFile(0x90000, records(2)) + tableBlock(1000, 1000, 1000, {}), -4,
       "tables of 1000 rows, 1000 columns and 1000 words are larger than the file holds"},
      {qllmapFile(0xa0000, records(3, 2), 2, table), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string path = put(c.bytes);
    map = std::make_unique<LightMap>();
    EXPECT_EQ(map->load(path.c_str()), c.result);
    EXPECT_EQ(map->loadFault, c.fault);
    map = std::make_unique<LightMap>();
    EXPECT_EQ(map->readThrough(path.c_str()), c.result);
    EXPECT_EQ(map->loadFault, c.fault);
  }
  EXPECT_EQ(map->load(nullptr), -1);
  EXPECT_EQ(map->loadFault, "no file name");
  EXPECT_EQ(map->load(""), -2);
  // The fault carries the system's error number and text, so these checks rely on a platform where
  // a missing file is 2 and a directory is 21, as on Linux.
  EXPECT_EQ(map->loadFault, "(2) No such file or directory");
  EXPECT_EQ(map->load(dir.path().c_str()), -2);
  EXPECT_EQ(map->loadFault, "(21) Is a directory");
}

// A load tells whether the file held its layout exactly: every record, the version's table
// part or its end right after the records, and nothing more.
TEST_F(QllmapFile, WholeFilesAreTold) {
  const std::string table = tableBlock(1, 2, 2, {0.5f, 1, 0.25f, 1});
  for (std::uint32_t v : kQllmapVersions) {
    SCOPED_TRACE(std::to_string(v >> 16));
    const int channels = v == 0xa0000 ? 2 : 0;
    const std::string bytes = qllmapFile(v, records(3, channels), channels);
    // Tables exist from 0x90000 on. In older files a flag or table block is just bytes beyond the
    // records, so the same tail is whole for one version and not for another.
    const bool tables = v >= 0x90000;
    const struct {
      std::string bytes;
      bool whole;
    } cases[] = {
        {bytes, true},
        {bytes + "x", false},
        {bytes + std::string(4, '\0'), tables},  // the table flag 0
        {bytes + table, tables},
        {bytes + table + "x", false},
        {qllmapFile(v, {}, channels), true},
    };
    // With tables, a lone "x" after the records is a cut flag and gives -4. After a complete table
    // block it is left unread: the load succeeds, but the file does not count as whole.
    for (const auto& c : cases) {
      const std::string path = put(c.bytes);
      for (bool through : {false, true}) {
        map = std::make_unique<LightMap>();
        const int r = through ? map->readThrough(path.c_str()) : map->load(path.c_str());
        // Bytes beyond an older version's records are never read: the load itself succeeds.
        EXPECT_EQ(r, c.whole || !tables || c.bytes.size() > bytes.size() + table.size() ? 0 : -4) << c.bytes.size();
        EXPECT_EQ(map->readWholeFile, c.whole) << c.bytes.size() << (through ? " read through" : "");
      }
    }
  }
  map = std::make_unique<LightMap>();
  EXPECT_EQ(map->load(put(qllmapFile(0x30000, records(3)).substr(0, 100)).c_str()), -4);
  EXPECT_FALSE(map->readWholeFile);
}

}  // namespace
