// Read and write streams over an irradiance map.
#include <gtest/gtest.h>

#include <string>

#include "qlmapfixtures.h"
#include "store/irradiancemapstream.h"

using namespace QUtils;
using namespace QUtilsTest;

namespace {

// Inserts the samples that the first n fixture records decode to. It pairs with records(n), which
// gives the same fixtures as bytes, so the tests can compare either direction.
void fill(IrradianceMap& map, int n) {
  for (int i = 0; i < n; ++i) {
    IrradSample s = qlmapExpected(0xd0000, fixtureRecord(i));
    map.insertSample(s, 0);
  }
}

// Each record takes 84 bytes, so records(3) is 252 long.
std::string records(int n) {
  std::string all;
  for (int i = 0; i < n; ++i) all += qlmapRecord(0xd0000, fixtureRecord(i));
  return all;
}

}  // namespace

TEST(IrradianceMapStream, ReadsTheRecordsInStorageOrder) {
  MapPtr map = makeMap();
  ReadIrradianceMapStream* s = map->newReadStream();
  char buf[300];
  int got = -1;
  EXPECT_EQ(s->read(buf, 10, got), -1);  // not open
  ASSERT_EQ(s->open(), 0);
  EXPECT_EQ(s->read(buf, 10, got), 0);
  EXPECT_EQ(got, 0);
  EXPECT_NE(s->eof(), 0);
  EXPECT_EQ(s->getSize(), 0);

  fill(*map, 3);
  // Opening again picks up the samples inserted since the last open: 3 * 84 = 252 bytes.
  ASSERT_EQ(s->open(), 0);
  EXPECT_EQ(s->getSize(), 252);
  // Pieces that cross record boundaries join up to the records.
  std::string out;
  // The running ends are 50, 84, 184 and 252: the first piece stops inside a record, the second
  // exactly at its end, and the third crosses into the last record.
  for (int piece : {50, 34, 100, 68}) {
    ASSERT_EQ(s->read(buf, piece, got), 0);
    EXPECT_EQ(got, piece);
    out.append(buf, std::size_t(got));
  }
  EXPECT_EQ(out, records(3));
  EXPECT_EQ(s->tell(), 252);
  EXPECT_NE(s->eof(), 0);
  // Reading at the end succeeds with 0 bytes; it is not an error.
  ASSERT_EQ(s->read(buf, 10, got), 0);
  EXPECT_EQ(got, 0);

  // From the start again, reading stops early at the last record.
  ASSERT_EQ(s->open(), 0);
  ASSERT_EQ(s->read(buf, 300, got), 0);
  EXPECT_EQ(got, 252);
  EXPECT_EQ(s->write(buf, 1, got), -1);
  EXPECT_EQ(s->seekSet(0), -1);
  EXPECT_EQ(s->truncate(), -1);
  EXPECT_EQ(s->close(), 0);
  EXPECT_EQ(s->close(), -1);
  map->deleteReadStream(s);
  map->deleteReadStream(nullptr);
}

TEST(IrradianceMapStream, WritesWholeRecordsAsSamples) {
  MapPtr map = makeMap();
  fill(*map, 2);
  WriteIrradianceMapStream* w = map->newWriteStream();
  ASSERT_NE(w, nullptr);
  // A map hands out one write stream at a time; another is available only after deleteWriteStream,
  // as checked at the end of this test.
  EXPECT_EQ(map->newWriteStream(), nullptr);
  int done = 0;
  EXPECT_EQ(w->write("x", 1, done), -1);  // not open
  EXPECT_EQ(w->flush(), -1);

  // An incomplete record at the end is dropped on close: 100 bytes hold one record and 16 spare
  // bytes, and 83 bytes hold none.
  struct {
    int bytes, samples;
  } cases[] = {{168, 2}, {100, 1}, {84, 1}, {0, 0}, {83, 0}};
  for (const auto& c : cases) {
    ASSERT_EQ(w->open(), 0);  // empties the map
    EXPECT_EQ(map->enumSamples(0, nullptr), 0);
    const std::string bytes = records(3).substr(0, std::size_t(c.bytes));
    // In odd pieces, so records are put together across writes.
    for (std::size_t at = 0; at < bytes.size(); at += 37) {
      const int n = int(std::min<std::size_t>(37, bytes.size() - at));
      ASSERT_EQ(w->write(bytes.data() + at, n, done), 0);
      EXPECT_EQ(done, n);
    }
    // The position counts every byte accepted, including those of a record that never gets
    // completed.
    EXPECT_EQ(w->tell(), c.bytes);
    ASSERT_EQ(w->close(), 0);
    auto got = mapSamples(*map);
    ASSERT_EQ(int(got.size()), c.samples) << c.bytes;
    for (int i = 0; i < c.samples; ++i) EXPECT_TRUE(sameBytes(got[i], qlmapExpected(0xd0000, fixtureRecord(i))));
  }

  // flush inserts a whole record; close then adds nothing more.
  ASSERT_EQ(w->open(), 0);
  ASSERT_EQ(w->write(records(1).data(), 84, done), 0);
  // Even a complete record waits in the stream until the flush, so the map is still empty here.
  EXPECT_EQ(map->enumSamples(0, nullptr), 0);
  ASSERT_EQ(w->flush(), 0);
  EXPECT_EQ(map->enumSamples(0, nullptr), 1);
  ASSERT_EQ(w->close(), 0);
  EXPECT_EQ(map->enumSamples(0, nullptr), 1);
  EXPECT_EQ(w->close(), -1);
  EXPECT_NE(w->eof(), 0);
  char c;
  EXPECT_EQ(w->read(&c, 1, done), -1);

  map->deleteWriteStream(w);
  WriteIrradianceMapStream* again = map->newWriteStream();
  EXPECT_NE(again, nullptr);
  map->deleteWriteStream(again);
}

TEST(IrradianceMapStream, StreamsOutliveTheirMap) {
  MapPtr map = makeMap();
  fill(*map, 2);
  ReadIrradianceMapStream* atEnd = map->newReadStream();
  ReadIrradianceMapStream* midway = map->newReadStream();
  ReadIrradianceMapStream* closed = map->newReadStream();
  WriteIrradianceMapStream* writer = map->newWriteStream();
  char buf[200];
  int got = 0;
  ASSERT_EQ(atEnd->open(), 0);
  ASSERT_EQ(atEnd->read(buf, 200, got), 0);
  // 90 of the 168 bytes are read, so this stream still needs the map for the rest.
  ASSERT_EQ(midway->open(), 0);
  ASSERT_EQ(midway->read(buf, 90, got), 0);
  ASSERT_EQ(writer->open(), 0);
  map.reset();

  // A stream that had reached its end keeps reporting a plain end, while the one stopped midway
  // fails because its remaining samples are gone.
  EXPECT_EQ(atEnd->read(buf, 10, got), 0);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(midway->read(buf, 10, got), -1);
  EXPECT_EQ(closed->open(), -1);
  EXPECT_EQ(closed->getSize(), 0);
  EXPECT_EQ(writer->write(buf, 10, got), -1);
  EXPECT_EQ(writer->flush(), -1);
  // A stream made without a map behaves like one whose map has been destroyed.
  WriteIrradianceMapStream fresh(nullptr);
  EXPECT_EQ(fresh.open(), -1);
  // With the map gone, its delete methods cannot be called, so the streams are deleted directly.
  delete atEnd;
  delete midway;
  delete closed;
  delete writer;
}
