// .qlmap files: every version read, the 0xd0000 writer, failures and the header routines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "core/tests/support/scratchfolder.h"
#include "fixturebytes.h"
#include "savelimit.h"
#include "qlmapfixtures.h"
#include "store/defirradiancemap.h"

using namespace QUtils;
using namespace QUtilsTest;

namespace {

// Each test gets its own scratch folder and a new map from makeMap, so nothing carries over
// between tests. Within a test the same map is usually loaded several times, and each good load
// has to replace what the one before left.
class QlmapFile : public ::testing::Test {
 protected:
  // With the default name each call overwrites the file before it, so a test that needs two files
  // at once has to name one of them.
  std::string put(const std::string& bytes, const char* name = "m.qlmap") {
    const std::string path = dir / name;
    ScratchFolder::writeFile(path, bytes);
    return path;
  }
  // Gives back loadFromFile's result, 0 on success and negative on failure. The last two arguments
  // stand in the opposite order to loadFromFile's.
  int load(const std::string& bytes, float timeOffset = 0.0f, int buildTrees = 0) {
    return map->loadFromFile(put(bytes).c_str(), buildTrees, timeOffset);
  }
  // A few samples that a load must leave alone.
  void prefill() {
    // Records 50 and 51 start at x 500.5 and 510.5, beyond the records of the small files loaded
    // over them, so a leftover cannot pass for a loaded sample.
    for (int i = 0; i < 2; ++i) {
      IrradSample s = qlmapExpected(0xd0000, fixtureRecord(50 + i));
      map->insertSample(s, 0);
    }
  }
  // The cast is unchecked and holds only while makeMap returns a DefIrradianceMap.
  DefIrradianceMap& def() { return static_cast<DefIrradianceMap&>(*map); }
  std::vector<std::string> folderEntries() {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    return names;
  }

  ScratchFolder dir;
  MapPtr map = makeMap();
};

IrradianceMapParams defaults() {
  IrradianceMapParams p;
  // Zeroing gives a known value to whatever the init leaves alone. deriveSpacing comes last
  // because it works from the rates.
  std::memset(&p, 0, sizeof p);
  initIrradianceMapParams(p);
  p.deriveSpacing();
  return p;
}

// The stored fields of p, up to and including field number `fields` (of 25) from `from`, the rest from `rest`.
IrradianceMapParams mix(const IrradianceMapParams& from, const IrradianceMapParams& rest, int fields) {
  // The byte ranges of the fields in memory, in header order.
  static const std::pair<std::size_t, std::size_t> ranges[] = {
      {offsetof(IrradianceMapParams, colorThreshold), 68},  // the 17 fields before the spacings
      {offsetof(IrradianceMapParams, renderIds), 4},
      {offsetof(IrradianceMapParams, animationBlending), 4},
      {offsetof(IrradianceMapParams, exposure), 12},
      {offsetof(IrradianceMapParams, cameraFlags), 4},
      {offsetof(IrradianceMapParams, cameraMatrix), 36},
      {offsetof(IrradianceMapParams, cameraPosition), 24},
      {offsetof(IrradianceMapParams, cameraFov), 4},
      {offsetof(IrradianceMapParams, cameraTarget), 4},
  };
  IrradianceMapParams out = rest;
  auto* o = reinterpret_cast<unsigned char*>(&out);
  const auto* f = reinterpret_cast<const unsigned char*>(&from);
  // The first 17 fields are 4 bytes each and adjacent, so any prefix of them is one copy: 3 fields
  // are 12 bytes.
  std::memcpy(o, f, std::size_t(std::min(fields, 17)) * 4);
  // Index 17 is the 18th field and takes ranges[1], renderIds. So 19 fields end with
  // animationBlending and 25 with cameraTarget in ranges[8]; a larger number would run past the
  // table.
  for (int i = 17; i < fields; ++i) std::memcpy(o + ranges[i - 16].first, f + ranges[i - 16].first, ranges[i - 16].second);
  return out;
}

// Comparing the headers as written leaves out padding and members that no file stores. The
// spacings are not in the header, so they are compared separately.
bool sameStored(const IrradianceMapParams& a, const IrradianceMapParams& b) {
  return qlmapHeader(a, 160) == qlmapHeader(b, 160) && a.maxSpacing == b.maxSpacing && a.minSpacing == b.minSpacing;
}

}  // namespace

TEST_F(QlmapFile, EveryVersionConvertsFieldByField) {
  const auto records = fixtureRecords(3);
  for (std::uint32_t v : kQlmapVersions) {
    SCOPED_TRACE(::testing::Message() << std::hex << v);
    // The offset of 2.5 has to show in the sample times from 0xb0000 on; before that the expected
    // time is 0.
    ASSERT_EQ(load(qlmapFile(v, records), 2.5f), 0);
    EXPECT_EQ(map->getFileVersion(), static_cast<int>(v));
    auto got = mapSamples(*map);
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      IrradSample want = qlmapExpected(v, records[i], 2.5f);
      EXPECT_TRUE(sameBytes(got[i], want)) << "record " << i;
    }
    // The header: none before 0xb0000, 19 fields before 0xd0000, all of them from 0xd0000.
    IrradianceMapParams expect = defaults();
    if (v >= 0xb0000) {
      expect = mix(distinctParams(), defaults(), v == 0xd0000 ? 25 : 19);
      expect.deriveSpacing();
    }
    EXPECT_TRUE(sameStored(*map->getParams(), expect));
    EXPECT_EQ(map->getHeader()->renderIds, v >= 0xb0000 ? 1 : 0);
    // Cleared so that a 1 seen after the next load must come from that load.
    map->getHeader()->renderIds = 0;
  }
  EXPECT_EQ(map->getParams()->maxSpacing, 4.0f);  // the file's minRate -2
  // A file without a header, read after one that had it, has to bring back the default spacings
  // and not keep 4.
  ASSERT_EQ(load(qlmapFile(0x10000, records)), 0);
  EXPECT_EQ(map->getParams()->maxSpacing, 8.0f);
  EXPECT_EQ(map->getParams()->minSpacing, 1.0f);
}

// Other tests take their expected codes from encodeColor and packDirection themselves; the literal
// numbers here would show a change in those functions.
TEST_F(QlmapFile, OldestColourAndDirectionCodes) {
  FixtureRecord r = fixtureRecord(0);
  const float colour[3] = {1.0f, 0.5f, 0.25f}, dir[3] = {0, 0, 1};
  std::memcpy(r.color, colour, sizeof colour);
  std::memcpy(r.dir, dir, sizeof dir);
  ASSERT_EQ(load(qlmapFile(0x10000, {r})), 0);
  const IrradSample s = mapSamples(*map).at(0);
  // The three channels share one exponent, so 1.0, 0.5 and 0.25 differ only in the mantissa, which
  // halves from 64 to 32 to 16.
  EXPECT_EQ(s.color.mantissa[0], 64);
  EXPECT_EQ(s.color.mantissa[1], 32);
  EXPECT_EQ(s.color.mantissa[2], 16);
  EXPECT_EQ(s.color.exponent, 129);
  // A z of 1 gives the top of the 16-bit range, and with x and y both 0 the azimuth lands in the
  // middle.
  EXPECT_EQ(s.packedDir.z, 65535);
  EXPECT_EQ(s.packedDir.azimuth, 32767);
}

TEST_F(QlmapFile, HeaderSizes) {
  const auto records = fixtureRecords(2);
  // Only fields that lie wholly inside the header count. Size 78 ends 2 bytes into the exposure,
  // which needs bytes 76 to 87, so it gives 19 fields like 76 does; 159 lacks one byte of the last
  // field; 200 has 40 bytes after it that must be skipped.
  struct {
    std::uint32_t size;
    int fields;
  } cases[] = {{0, 0}, {3, 0}, {76, 19}, {78, 19}, {88, 20}, {159, 24}, {160, 25}, {200, 25}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string bytes = qlmapFile(0xd0000, records, c.size);
    // Version, count and header size take 12 bytes, then come the header and two records of 84.
    ASSERT_EQ(bytes.size(), 12 + c.size + 2 * 84u);
    ASSERT_EQ(load(bytes), 0);
    IrradianceMapParams expect = mix(distinctParams(), defaults(), c.fields);
    expect.deriveSpacing();
    EXPECT_TRUE(sameStored(*map->getParams(), expect));
    auto got = mapSamples(*map);
    ASSERT_EQ(got.size(), 2u);
    // The second record only matches if the reader skipped exactly the stated header size and then
    // stepped by whole records.
    EXPECT_TRUE(sameBytes(got[1], qlmapExpected(0xd0000, records[1])));
  }
}

TEST_F(QlmapFile, EmptyMapsAndUnlistedVersions) {
  prefill();
  // The load succeeds without reading a record, yet the two prefilled samples have to go.
  ASSERT_EQ(load(qlmapFile(0x10000, {})), 0);
  EXPECT_EQ(map->enumSamples(0, nullptr), 0);
  EXPECT_EQ(map->getFileVersion(), 0x10000);

  // A version inside the range but not listed reads its header and no records.
  prefill();
  ASSERT_EQ(load(qlmapFile(0xb8000, fixtureRecords(2))), 0);
  EXPECT_EQ(map->enumSamples(0, nullptr), 0);
  EXPECT_EQ(map->getFileVersion(), 0xb8000);
  // 33 is the value from distinctParams, which proves that the header was read although the
  // records were not.
  EXPECT_EQ(map->getParams()->interpSamples, 33);
}

TEST_F(QlmapFile, BuildTreesMakesTheTree) {
  // Loading without the tree first shows that the root seen after the second load comes from the
  // buildTrees argument.
  ASSERT_EQ(load(qlmapFile(0xd0000, fixtureRecords(20)), 0.0f, 0), 0);
  EXPECT_EQ(def().tree.root, nullptr);
  ASSERT_EQ(load(qlmapFile(0xd0000, fixtureRecords(20)), 0.0f, 1), 0);
  EXPECT_NE(def().tree.root, nullptr);
}

// Files cut short or with bad words, and what a load of each must give.
struct CutFileCase {
  std::string bytes;
  // 0 for a good read, -3 for a version outside the accepted range, -4 for a file that is cut or
  // claims more than it holds.
  int result;
  int samples;  // -1: the two prefilled ones are still there
  // What getFileVersion gives afterwards; the table has 0 wherever the load fails, even if some
  // samples were stored.
  int version;
  std::string fault;  // the cause the load gives
};

// The map is emptied once an acceptable version has been read, so a file of 3 bytes or with a bad
// version leaves the prefilled samples, while one cut at byte 6 leaves none. Whole records read
// before a fault stay in the map.
std::vector<CutFileCase> cutFileCases() {
  // 12 bytes of words and a header of 160 put the first record at 172, and the file ends at 340.
  // Bytes 4 and 8, patched below, are the count and the header size.
  const std::string d = qlmapFile(0xd0000, fixtureRecords(2));  // records at 172 and 256
  const std::string old = qlmapFile(0x50000, fixtureRecords(2));  // records at 8 and 120
  // A last record that has some of its bytes is reported as cut: 339 bytes reach into record 1. If
  // a counted record has no bytes at all, the count is blamed, as at 212 and 256. A header size of
  // 0xfffffff4 plus the 12 bytes before it is 2^32, which wraps to 0 in 32 bits. A header reaching
  // past the end is only a fault when records should follow it.
  return {
      {"", -4, -1, 0, "the file is empty"},
      {d.substr(0, 3), -4, -1, 0, "the version is cut at byte 3"},
      {d.substr(0, 6), -4, 0, 0, "the count is cut at byte 6"},
      {d.substr(0, 10), -4, 0, 0, "the header size is cut at byte 10"},
      {d.substr(0, 100), -4, 0, 0, "header size 160 is larger than the file holds"},  // records missing
      {d.substr(0, 172 + 40), -4, 0, 0, "count 2 is larger than the file holds"},
      {d.substr(0, 256), -4, 1, 0, "count 2 is larger than the file holds"},
      {d.substr(0, 339), -4, 1, 0, "record 1 is cut at byte 339"},
      {old.substr(0, 8 + 112 + 50), -4, 1, 0, "record 1 is cut at byte 170"},
      {d, 0, 2, 0xd0000, ""},
      {ByteWriter().u32(0).u32(0).bytes, -3, -1, 0, "version 0x0 is not an irradiance map version"},
      {ByteWriter().u32(0xffff).u32(0).bytes, -3, -1, 0, "version 0xFFFF is not an irradiance map version"},
      {ByteWriter().u32(0xe0000).u32(0).bytes, -3, -1, 0, "version 0xE0000 is not an irradiance map version"},
      {ByteWriter().u32(0xffffffff).u32(0).bytes, -3, -1, 0, "version 0xFFFFFFFF is not an irradiance map version"},
      // Counts and header sizes far beyond the file.
      {ByteWriter().raw(d).patchU32(4, 0xffffffff).bytes, -4, 2, 0, "count 4294967295 is larger than the file holds"},
      {ByteWriter().raw(old).patchU32(4, 0xffffffff).bytes, -4, 2, 0,
       "count 4294967295 is larger than the file holds"},
      {ByteWriter().raw(old).patchU32(4, 3).bytes, -4, 2, 0, "count 3 is larger than the file holds"},
      {ByteWriter().raw(d).patchU32(8, 0xfffffff4).bytes, -4, 0, 0,
       "header size 4294967284 is larger than the file holds"},
      {ByteWriter().raw(d).patchU32(8, 0xffffffff).bytes, -4, 0, 0,
       "header size 4294967295 is larger than the file holds"},
      {ByteWriter().raw(d).patchU32(4, 0).patchU32(8, 0xfffffff4).bytes, 0, 0, 0xd0000, ""},
      {ByteWriter().raw(d).patchU32(4, 0).patchU32(8, 0xffffffff).bytes, 0, 0, 0xd0000, ""},
  };
}

TEST_F(QlmapFile, CutFilesAndBadWords) {
  const std::vector<CutFileCase> cases = cutFileCases();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n++);
    map->clear();
    prefill();
    // Copied by value before the load, since the pointer would show the block as the load leaves
    // it.
    const IrradianceMapParams header = *map->getHeader();
    EXPECT_EQ(load(c.bytes), c.result);
    EXPECT_EQ(def().loadFault, c.fault);
    EXPECT_EQ(map->enumSamples(0, nullptr), c.samples < 0 ? 2 : c.samples);
    EXPECT_EQ(map->getFileVersion(), c.version);
    // A refused file must leave more than the number of samples alone: the second one, made from
    // record 51, and the parameters in use are compared too.
    if (c.samples < 0) {
      EXPECT_TRUE(sameBytes(mapSamples(*map).at(1), qlmapExpected(0xd0000, fixtureRecord(51))));
      EXPECT_TRUE(sameStored(*map->getHeader(), header));
    }
  }
}

// Streaming hands on exactly the records a load stores, with the same result, version and
// parameters, and keeps none of them.
TEST_F(QlmapFile, StreamingMatchesLoading) {
  struct Collect final : EnumIrradianceSamplesCallback {
    int enumSample(IrradSample* s) override {
      got.push_back(*s);
      // Returns 0, which asks for a stop, once stopAfter samples have arrived. The default of -1
      // is never reached, so the callback then takes them all.
      return static_cast<int>(got.size()) != stopAfter;
    }
    std::vector<IrradSample> got;
    int stopAfter = -1;
  };
  std::vector<std::string> files;
  for (std::uint32_t v : kQlmapVersions) files.push_back(qlmapFile(v, fixtureRecords(3)));
  files.push_back(qlmapFile(0xd0000, fixtureRecords(30000)));  // more than one run
  for (const CutFileCase& c : cutFileCases()) files.push_back(c.bytes);
  MapPtr streamed = makeMap();
  int n = 0;
  for (const std::string& bytes : files) {
    SCOPED_TRACE(n++);
    const std::string path = put(bytes);
    map->clear();
    prefill();
    // The reference run: same file, same offset and same prefilled samples as the streamed map
    // gets below.
    const int loaded = map->loadFromFile(path.c_str(), 0, 2.5f);
    const std::vector<IrradSample> want = mapSamples(*map);
    streamed->clear();
    for (int i = 0; i < 2; ++i) {
      IrradSample s = qlmapExpected(0xd0000, fixtureRecord(50 + i));
      streamed->insertSample(s, 0);
    }
    Collect all;
    EXPECT_EQ(streamed->streamFromFile(path.c_str(), 2.5f, &all), loaded);
    EXPECT_EQ(static_cast<DefIrradianceMap&>(*streamed).loadFault, def().loadFault);
    // 0 if the version was accepted and the map emptied, 2 if the file was refused before that.
    const int kept = streamed->enumSamples(0, nullptr);
    // The loaded map holds either the file's samples or the two prefilled ones. For the empty file
    // that is 0 streamed plus 2 kept against 2; for the file cut at 339 it is 1 plus 0 against 1.
    ASSERT_EQ(all.got.size() + kept, want.size());
    EXPECT_TRUE(kept == 0 || all.got.empty());
    for (std::size_t i = 0; i < all.got.size(); ++i) ASSERT_TRUE(sameBytes(all.got[i], want[i])) << "record " << i;
    EXPECT_EQ(streamed->getFileVersion(), map->getFileVersion());
    EXPECT_TRUE(sameStored(*streamed->getParams(), *map->getParams()));
    EXPECT_TRUE(sameStored(*streamed->getHeader(), *map->getHeader()));
    // A callback that stops early still gets the load's result; null only reads through.
    Collect first;
    first.stopAfter = 1;
    // The stop ends the callbacks but not the checking: a file cut in record 1 still gives -4
    // although the callback stopped after record 0.
    EXPECT_EQ(streamed->streamFromFile(path.c_str(), 2.5f, &first), loaded);
    EXPECT_EQ(first.got.size(), std::min<std::size_t>(1, all.got.size()));
    EXPECT_EQ(streamed->streamFromFile(path.c_str(), 2.5f, nullptr), loaded);
  }
  EXPECT_EQ(streamed->streamFromFile((dir / "missing.qlmap").c_str(), 0.0f, nullptr), -2);
}

TEST_F(QlmapFile, NamesThatOpenNothing) {
  prefill();
  // A null or empty name gives -1 for both load and save, while -2 means that the name could not
  // be opened.
  EXPECT_EQ(map->loadFromFile(nullptr, 0, 0.0f), -1);
  EXPECT_EQ(map->loadFromFile("", 0, 0.0f), -1);
  EXPECT_EQ(map->loadFromFile((dir / "missing.qlmap").c_str(), 0, 0.0f), -2);
  EXPECT_EQ(def().loadFault, "(2) No such file or directory");
  // Linux lets a directory be opened for reading and reports error 21 only when it is read, so
  // this case has to be told apart from a cut file.
  EXPECT_EQ(map->loadFromFile(dir.path().c_str(), 0, 0.0f), -2);
  EXPECT_EQ(def().loadFault, "(21) Is a directory");
  EXPECT_EQ(map->enumSamples(0, nullptr), 2);
  EXPECT_EQ(map->saveToFile(nullptr, nullptr), -1);
  EXPECT_EQ(map->saveToFile("", nullptr), -1);
  EXPECT_EQ(map->saveToFile((dir / "no/such/folder.qlmap").c_str(), nullptr), -2);
  EXPECT_EQ(map->saveToFile(dir.path().c_str(), nullptr), -2);
  // Nothing was put in the folder by this test, so an entry here could only come from a failed
  // save.
  EXPECT_TRUE(folderEntries().empty());
}

TEST_F(QlmapFile, ExtremeRatesGiveFiniteSpacings) {
  // A minRate of -2 gives a spacing of 4, which is 2 to the power 2. At 40 the power no longer
  // fits a 32-bit integer but is still finite as a float; both signs are tried so that each
  // spacing sees both ends.
  for (int rate : {40, -40}) {
    IrradianceMapParams p = distinctParams();
    p.minRate = rate;
    p.maxRate = -rate;
    ASSERT_EQ(load(ByteWriter().u32(0xd0000).u32(0).u32(160).raw(qlmapHeader(p, 160)).bytes), 0);
    EXPECT_TRUE(std::isfinite(map->getParams()->maxSpacing));
    EXPECT_TRUE(std::isfinite(map->getParams()->minSpacing));
  }
}

TEST_F(QlmapFile, SavedLayout) {
  const std::string empty = dir / "empty.qlmap";
  ASSERT_EQ(map->saveToFile(empty.c_str(), nullptr), 0);
  const std::string bytes = ScratchFolder::readFile(empty);
  // Even an empty map is written with its full header, 172 bytes in all.
  EXPECT_EQ(bytes, ByteWriter().u32(0xd0000).u32(0).u32(160).raw(qlmapHeader(*map->getHeader(), 160)).bytes);

  // The block in use is written unchanged, also in working form.
  IrradianceMapParams p = distinctParams();
  map->init(0, p, 1);
  for (int i = 0; i < 2; ++i) {
    IrradSample s = qlmapExpected(0xd0000, fixtureRecord(i));
    map->insertSample(s, 0);
  }
  const std::string two = dir / "two.qlmap";
  ASSERT_EQ(map->saveToFile(two.c_str(), nullptr), 0);
  const std::string b = ScratchFolder::readFile(two);
  // 12 bytes of words, 160 of header and two records of 84.
  ASSERT_EQ(b.size(), 340u);
  // Compared with the block as the map holds it after init and not with p, because init may have
  // changed it into working form.
  EXPECT_EQ(b.substr(0, 172), ByteWriter().u32(0xd0000).u32(2).u32(160).raw(qlmapHeader(*map->getHeader(), 160)).bytes);
  // The samples were inserted without a time offset, so the saved bytes equal the fixture's own
  // record.
  EXPECT_EQ(b.substr(172, 84), qlmapRecord(0xd0000, fixtureRecord(0)));
  EXPECT_EQ(b.substr(256, 84), qlmapRecord(0xd0000, fixtureRecord(1)));
  EXPECT_TRUE(irradianceMapFileSizeMatches(two.c_str()));
}

TEST_F(QlmapFile, LoadAndSaveIsByteEqual) {
  // Two storage blocks' worth, so the unfiltered writer's per-block writes are covered.
  const std::string original = qlmapFile(0xd0000, fixtureRecords(20003));
  ASSERT_EQ(load(original), 0);
  // The save writes the block that getHeader returns, so the parameters read from the file are put
  // in use first; the output has to carry the original's header.
  map->setParams(*map->getParams());
  const std::string out = dir / "out.qlmap";
  ASSERT_EQ(map->saveToFile(out.c_str(), nullptr), 0);
  // A plain bool keeps a failure from printing two strings of 1,680,424 bytes each.
  EXPECT_TRUE(ScratchFolder::readFile(out) == original);
}

TEST_F(QlmapFile, FilterDecidesWhatIsWrittenAndItsCountIsTrusted) {
  ASSERT_EQ(load(qlmapFile(0xd0000, fixtureRecords(5))), 0);
  struct Filter : IrradianceMap::SaveCb {
    std::vector<float> seen;
    int claimed = 0;
    int keep(IrradSample* s) override {
      seen.push_back(s->position[0]);
      return seen.size() % 2 == 1;  // the first, third and fifth
    }
    int count() override { return claimed; }
  };
  // 3 is the true number of records kept, while 7 is not; both have to appear unchanged in the
  // count word.
  for (int claimed : {3, 7}) {
    Filter f;
    f.claimed = claimed;
    const std::string out = dir / "f.qlmap";
    ASSERT_EQ(map->saveToFile(out.c_str(), &f), 0);
    // keep has to be asked exactly once per sample and in stored order, since this filter decides
    // by how many it has seen.
    ASSERT_EQ(f.seen.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(f.seen[i], fixtureRecord(i).position[0]);
    const std::string b = ScratchFolder::readFile(out);
    // The size follows the records that keep let through, whatever number was claimed.
    ASSERT_EQ(b.size(), 172 + 3 * 84u);
    std::uint32_t count;
    std::memcpy(&count, b.data() + 4, 4);
    EXPECT_EQ(count, std::uint32_t(claimed));
    // Samples 0, 2 and 4 are written one after another without gaps.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(b.substr(172 + 84 * k, 84), qlmapRecord(0xd0000, fixtureRecord(2 * k)));
  }
}

TEST_F(QlmapFile, WriteFailures) {
  ASSERT_EQ(load(qlmapFile(0xd0000, fixtureRecords(3))), 0);
  // This Linux device can be opened but refuses every write for lack of space, hence -5 and not
  // -2.
  EXPECT_EQ(map->saveToFile("/dev/full", nullptr), -5);

  // A stream that stops taking bytes, at every part of the file, or cannot seek.
  for (std::int64_t limit : {0, 6, 40, 171, 172 + 84, 423}) {
    StringStream s;
    s.limit = limit;
    std::int64_t written = 0;
    EXPECT_EQ(def().writeToStream(s, nullptr, written), -5) << limit;
  }
  StringStream noSeek;
  noSeek.failSeeks = true;
  std::int64_t written = 0;
  // A failed seek has to be reported like a failed write.
  EXPECT_EQ(def().writeToStream(noSeek, nullptr, written), -5);
}

TEST_F(QlmapFile, WriteCutShortLeavesTheOldFile) {
  ASSERT_EQ(load(qlmapFile(0xd0000, fixtureRecords(3000))), 0);
  const std::string target = put("old contents", "t.qlmap");
  EXPECT_EQ(resultUnderFileSizeLimit([&] { return map->saveToFile(target.c_str(), nullptr); }), -5);
  // The old bytes can only survive if the new ones do not go straight into the target before the
  // write is complete.
  EXPECT_EQ(ScratchFolder::readFile(target), "old contents");
  EXPECT_EQ(folderEntries().size(), 2u);  // the loaded file and the target: no temporary left
}

TEST_F(QlmapFile, SaveFollowsLinksAndKeepsPermissions) {
  const std::string real = put("old", "real.qlmap");
  // An unusual mode, so that a file newly created with common default permissions would not match
  // by chance.
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  const std::string link = dir / "link.qlmap";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  ASSERT_EQ(map->saveToFile(link.c_str(), nullptr), 0);
  struct stat st;
  // lstat looks at the link itself, which a rename onto the link's path would have replaced with a
  // plain file; stat below follows it to the real file.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_size, 172);
}

TEST_F(QlmapFile, HeaderRoutines) {
  const IrradianceMapParams p = distinctParams();
  StringStream s;
  // The count is added to and not set: 5 plus the 160 bytes written gives 165.
  int count = 5;
  EXPECT_EQ(writeIrradianceMapHeader(s, p, count), 0);
  EXPECT_EQ(count, 165);
  EXPECT_EQ(s.data, qlmapHeader(p, 160));
  StringStream full;
  // The exposure ends at byte 88 and the next field needs bytes 88 to 91, so a limit of 90 stops
  // inside it. The count holds only fields written whole.
  full.limit = 90;
  count = 0;
  EXPECT_EQ(writeIrradianceMapHeader(full, p, count), -1);
  EXPECT_EQ(count, 88);

  EXPECT_EQ(irradianceMapVersionSupportsIncremental(0xcffff), 0);
  EXPECT_EQ(irradianceMapVersionSupportsIncremental(0xd0000), 1);

  // distinctParams stores a 1 in every header here, so the 0 for 0xc0000 depends on the version
  // alone. The field takes bytes 72 to 75, which a header of 72 bytes does not reach. Files that
  // cannot be read that far, or opened, also give 0.
  struct {
    std::string bytes;
    int answer;
  } cases[] = {
      {qlmapFile(0xd0000, {}), 1},
      {qlmapFile(0xb0000, {}), 1},
      {qlmapFile(0xc0000, {}), 0},
      {qlmapFile(0xd0000, {}, 72), 0},  // the field lies beyond the header
      {qlmapFile(0xd0000, {}).substr(0, 10), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(irradianceMapFileAnimationBlending(put(c.bytes).c_str()), c.answer);
  EXPECT_EQ(irradianceMapFileAnimationBlending((dir / "missing").c_str()), 0);
}

TEST_F(QlmapFile, SizeMatchesLayout) {
  for (std::uint32_t v : kQlmapVersions) {
    const std::string bytes = qlmapFile(v, fixtureRecords(2));
    EXPECT_TRUE(irradianceMapFileSizeMatches(put(bytes).c_str())) << std::hex << v;
    // A single byte too many has to be noticed, although a load would not need to read it.
    EXPECT_FALSE(irradianceMapFileSizeMatches(put(bytes + "x").c_str())) << std::hex << v;
  }
  // A light cache of 0x50000 (records of 120 bytes) read as a map "succeeds"; its size tells.
  const std::string lightCache = ByteWriter().u32(0x50000).u32(2).filler(240).bytes;
  EXPECT_EQ(load(lightCache), 0);
  EXPECT_FALSE(irradianceMapFileSizeMatches(put(lightCache).c_str()));
  // An unlisted version has no record layout to measure against, so its size is accepted.
  EXPECT_TRUE(irradianceMapFileSizeMatches(put(qlmapFile(0xb8000, fixtureRecords(2))).c_str()));
  // The load accepts such a header when the count is 0, but the file is far shorter than the
  // layout it states.
  const std::string farHeader = ByteWriter().raw(qlmapFile(0xd0000, {})).patchU32(8, 0xfffffff4).bytes;
  EXPECT_FALSE(irradianceMapFileSizeMatches(put(farHeader).c_str()));
  // The literal ends at its first zero byte when it becomes a std::string, so this file has one
  // byte and no whole version word.
  EXPECT_FALSE(irradianceMapFileSizeMatches(put("\1\0").c_str()));
  EXPECT_FALSE(irradianceMapFileSizeMatches((dir / "missing").c_str()));
}

// Against its layout a file holds every record, all but the last whole, or neither.
TEST_F(QlmapFile, FitToTheLayout) {
  for (std::uint32_t v : kQlmapVersions) {
    SCOPED_TRACE(std::to_string(v >> 16));
    const std::string bytes = qlmapFile(v, fixtureRecords(4));
    const std::size_t size = std::size_t(qlmapRecordSize(v));
    // For 0xd0000 the file has 172 + 4 * 84 = 508 bytes. 507 and 424 leave the last record short
    // or absent, while 423 also cuts the third. Claiming 5 records with 4 present lacks just the
    // last; claiming 6 lacks two.
    const struct {
      std::string bytes;
      IrradianceMapFit fit;
    } cases[] = {
        {bytes, IrradianceMapFit::kWhole},
        {bytes + "x", IrradianceMapFit::kOther},
        {bytes.substr(0, bytes.size() - 1), IrradianceMapFit::kLastRecordShort},
        {bytes.substr(0, bytes.size() - size), IrradianceMapFit::kLastRecordShort},
        {bytes.substr(0, bytes.size() - size - 1), IrradianceMapFit::kOther},
        {qlmapFile(v, fixtureRecords(4), 160, 5), IrradianceMapFit::kLastRecordShort},
        {qlmapFile(v, fixtureRecords(4), 160, 6), IrradianceMapFit::kOther},
        {qlmapFile(v, {}), IrradianceMapFit::kWhole},
        {qlmapFile(v, {}) + "x", IrradianceMapFit::kOther},
        {bytes.substr(0, 6), IrradianceMapFit::kUnread},
    };
    for (const auto& c : cases) EXPECT_EQ(irradianceMapFileFit(put(c.bytes).c_str()), c.fit) << c.bytes.size();
  }
  // Without a known record size, even the extra byte does not count against the file.
  EXPECT_EQ(irradianceMapFileFit(put(qlmapFile(0xb8000, fixtureRecords(2)) + "x").c_str()), IrradianceMapFit::kWhole);
  EXPECT_EQ(irradianceMapFileFit(put(ByteWriter().u32(0xe0000).u32(0).bytes).c_str()), IrradianceMapFit::kUnread);
  EXPECT_EQ(irradianceMapFileFit((dir / "missing").c_str()), IrradianceMapFit::kUnread);
  EXPECT_EQ(irradianceMapFileFit(dir.path().c_str()), IrradianceMapFit::kUnread);
}

namespace {

// As for light caches: a non-finite position refuses the file at that record (-4), loaded or
// streamed, in an old record layout and in the newest.
TEST_F(QlmapFile, NonFinitePositionsAreRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // These cover records of plain floats without a header, coded records without a header, and
  // coded records behind a header.
  for (std::uint32_t version : {0x10000u, 0xa0000u, 0xd0000u})
    for (float value : {nan, inf, -inf})
      for (int axis : {0, 2}) {
        SCOPED_TRACE("version " + std::to_string(version >> 16) + " value " + std::to_string(value) + " axis " +
                     std::to_string(axis));
        std::vector<FixtureRecord> recs = fixtureRecords(5);
        recs[3].position[axis] = value;
        const std::string path = put(qlmapFile(version, recs));
        // A new map for each run, so that a 3 found in nonFiniteRecord cannot be left from the run
        // before.
        map = makeMap();
        EXPECT_EQ(map->loadFromFile(path.c_str(), 0, 0.0f), -4);
        // The index counts from 0, and three good records come before this one.
        EXPECT_EQ(def().nonFiniteRecord, 3);
        map = makeMap();
        EXPECT_EQ(map->streamFromFile(path.c_str(), 0.0f, nullptr), -4);
        EXPECT_EQ(def().nonFiniteRecord, 3);
        // Uses the map that has just refused a file, to show that a good load sets the record
        // index back to -1.
        EXPECT_EQ(map->loadFromFile(put(qlmapFile(version, fixtureRecords(5)), "sound.qlmap").c_str(), 0, 0.0f), 0);
        EXPECT_EQ(def().nonFiniteRecord, -1);
      }
}

}  // namespace
