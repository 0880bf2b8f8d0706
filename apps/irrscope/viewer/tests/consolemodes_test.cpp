// The console modes' pieces that run inside the process: names, the information text and options.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/tests/support/scratchfolder.h"
#include "fixturebytes.h"
#include "qllmapfixtures.h"
#include "qlmapfixtures.h"
#include "viewer/consolemodes.h"
#include "viewer/viewerstate.h"

namespace {

TEST(ConsoleModes, LightCacheNames) {
  struct Case {
    const char* name;
    bool lightCache;
  } cases[] = {
      {"a.qllmap", true},      {"dir/A.QLLMAP", true}, {"a.QlLmAp", true},      {"a.qllmap.bak", false},
      {"qllmap", false},       {"a.qlmap", false},     {"a.qllmapx", false},    {"x.qllmap/a", false},
      {".qllmap", true},       {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isLightCacheFileName(c.name), c.lightCache) << c.name;
  EXPECT_FALSE(isLightCacheFileName(nullptr));
}

// A map read from a file of the given version.
QUtils::IrradianceMap* mapFromFile(const QUtilsTest::ScratchFolder& dir, std::uint32_t version) {
  const std::string path = dir / "m.qlmap";
  QUtilsTest::ScratchFolder::writeFile(path, QUtilsTest::qlmapFile(version, QUtilsTest::fixtureRecords(3)));
  QUtils::IrradianceMap* map = QUtils::newIrradianceMap();
  EXPECT_EQ(map->loadFromFile(path.c_str(), 0, 0.0f), 0);
  map->setParams(*map->getParams());
  return map;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

TEST(ConsoleModes, TimeDependenceReadsDenormalsAsZero) {
  QUtilsTest::ScratchFolder dir;
  QUtils::IrradianceMap* map = mapFromFile(dir, 0xd0000);
  struct Case {
    float value;
    const char* line;
  } cases[] = {
      {0.0f, "Time dependent: no"},
      {-0.0f, "Time dependent: no"},
      {std::numeric_limits<float>::denorm_min(), "Time dependent: no"},
      {std::numeric_limits<float>::quiet_NaN(), "Time dependent: yes"},
      {0.5f, "Time dependent: yes"},
      {std::numeric_limits<float>::infinity(), "Time dependent: yes"},
  };
  for (const Case& c : cases) {
    map->getHeader()->timeDependence = c.value;
    const std::vector<std::string> text = lines(printIrradianceMapInfo(map));
    ASSERT_GE(text.size(), 4u);
    EXPECT_EQ(text[0], "Sample size (bytes): 84");
    EXPECT_EQ(text[1], "Number of samples: 3");
    EXPECT_EQ(text[2], "Format version: 13 (0xD0000)");
    EXPECT_EQ(text[3], c.line) << c.value;
  }
  QUtils::deleteIrradianceMap(map);
}

TEST(ConsoleModes, InformationDependsOnTheVersion) {
  QUtilsTest::ScratchFolder dir;
  EXPECT_EQ(printIrradianceMapInfo(nullptr), "");
  QUtils::IrradianceMap* old = mapFromFile(dir, 0xa0000);
  EXPECT_EQ(printIrradianceMapInfo(old), "Sample size (bytes): 84\nNumber of samples: 3\nFormat version: 10 (0xA0000)\n");
  QUtils::deleteIrradianceMap(old);
  QUtils::IrradianceMap* fresh = QUtils::newIrradianceMap();  // version 0: no format line
  EXPECT_EQ(printIrradianceMapInfo(fresh), "Sample size (bytes): 84\nNumber of samples: 0\n");
  QUtils::deleteIrradianceMap(fresh);
  QUtils::IrradianceMap* b = mapFromFile(dir, 0xb0000);
  b->getHeader()->cameraFlags = 0;
  const std::vector<std::string> text = lines(printIrradianceMapInfo(b));
  EXPECT_EQ(text.back(), "Camera information: none");
  EXPECT_EQ(text.size(), 10u);
  QUtils::deleteIrradianceMap(b);
}

// Runs the options in the process (never the window: every case has -nodisplay); what they
// print goes to out when given.
int run(std::vector<std::string> args, std::string* out = nullptr) {
  args.insert(args.begin(), "irrscope");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  testing::internal::CaptureStdout();
  const int rc = irrscopeMain(static_cast<int>(argv.size()), argv.data());
  const std::string printed = testing::internal::GetCapturedStdout();
  if (out) *out = printed;
  return rc;
}

// -convert converts exactly the files that -load takes for irradiance maps: a map with bytes
// after its records among them, so any file under a map's name that the map reader takes; a
// light cache by its own name, or one that the map reader refuses, never.
TEST(ConsoleModes, ConvertTakesTheFilesThatLoadAsMaps) {
  QUtilsTest::ScratchFolder dir;
  const std::string map = QUtilsTest::qlmapFile(0xd0000, QUtilsTest::fixtureRecords(3));
  const std::string cache =
      QUtilsTest::qllmapFile(0xa0000, {QUtilsTest::lightRecord(0), QUtilsTest::lightRecord(1)});
  std::vector<QUtilsTest::LightRecord> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(QUtilsTest::lightRecord(i));
  const std::string cache6 = QUtilsTest::qllmapFile(0x60000, eight);
  struct Case {
    const char* name;
    std::string bytes;
    bool isMap;
  } cases[] = {
      {"exact.qlmap", map, true},
      {"onebytelonger.qlmap", map + "x", true},
      {"cache.qlmap", cache, true},
      {"cache6.qlmap", cache6, false},
      {"cache.qllmap", cache, false},
      {"map.qllmap", map, false},
      {"cut.qlmap", map.substr(0, map.size() - 10), false},
  };
  for (const Case& c : cases) {
    const std::string path = dir / c.name, pts = dir / (std::string(c.name) + ".pts");
    QUtilsTest::ScratchFolder::writeFile(path, c.bytes);
    std::string loaded;
    run({"-load", path, "-nodisplay"}, &loaded);
    EXPECT_EQ(loaded.find("Loaded irradiance map file") != std::string::npos, c.isMap) << c.name << ": " << loaded;
    EXPECT_EQ(run({"-convert", path, pts}), c.isMap ? 0 : 3) << c.name;
    struct stat st;
    EXPECT_EQ(::stat(pts.c_str(), &st) == 0, c.isMap) << c.name;
  }
}

void resetAxis() {
  viewerState.yUp = false;
  const float z[3] = {0.0f, 0.0f, 1.0f};
  std::copy(z, z + 3, viewerState.up);
  std::copy(z, z + 3, viewerState.worldUp);
}

TEST(ConsoleModes, UpAxisValueIsExact) {
  struct Case {
    std::vector<std::string> args;
    bool yUp;
  } cases[] = {
      {{"-up_axis", "y", "-nodisplay"}, true},
      {{"-UP_AXIS", "y", "-NoDisplay"}, true},
      {{"-up_axis", "Y", "-nodisplay"}, false},
      {{"-up_axis", "z", "-nodisplay"}, false},
  };
  for (const Case& c : cases) {
    resetAxis();
    EXPECT_EQ(run(c.args), 0);
    EXPECT_EQ(viewerState.yUp, c.yUp) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(viewerState.up[1], c.yUp ? 1.0f : 0.0f);
    EXPECT_EQ(viewerState.worldUp[2], c.yUp ? 0.0f : 1.0f);
    EXPECT_EQ(viewerState.showOpenDialog, 0);
  }
  resetAxis();
}

TEST(ConsoleModes, LoadKeepsTheWholeFileName) {
  QUtilsTest::ScratchFolder dir;
  std::string path = dir.path();
  for (int i = 0; i < 3; ++i) {
    path += "/" + std::string(200, static_cast<char>('a' + i));
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  }
  path += "/m.qlmap";
  QUtilsTest::ScratchFolder::writeFile(path, QUtilsTest::qlmapFile(0xd0000, QUtilsTest::fixtureRecords(2)));
  ASSERT_GT(path.size(), 600u);
  EXPECT_EQ(run({"-load", path, "-nodisplay"}), 0);
  EXPECT_EQ(viewerState.fileName, path);
  EXPECT_EQ(viewerState.irradianceMap, nullptr);  // freed at the end of the options
  EXPECT_EQ(viewerState.fileParams.interpSamples, QUtilsTest::distinctParams().interpSamples);
}

// "-info" after a light cache that nothing uses later reads the file through: the same text and
// exit code as when the cache is kept for a save, also for damaged files, and no cache is kept.
TEST(ConsoleModes, LightCacheInformationReadsTheFileThrough) {
  using namespace QUtilsTest;
  ScratchFolder dir;
  std::vector<LightRecord> recs;
  for (int i = 0; i < 40; ++i) recs.push_back(lightRecord(i, 2, std::uint64_t(i % 4)));
  const std::string good = qllmapFile(0xa0000, recs, 2, tableBlock(1, 1, 2, {0.5f, 1}));
  // A cut cache of another name is taken as a map of the same version.
  enum Kind { Cache, Map, Refused };
  const struct {
    const char* name;
    std::string bytes;
    Kind kind;
    const char* cause;
  } files[] = {
      {"good.qllmap", good, Cache, ""},
      {"other.dat", good, Cache, ""},
      {"old.qllmap", qllmapFile(0x50000, recs), Cache, ""},
      {"cut.qllmap", good.substr(0, 12 + 92 * 10), Refused, "count 40 is larger than the file holds"},
      {"cutname.dat", good.substr(0, good.size() - 3), Map, ""},
      {"version.qllmap", qllmapFile(0xb0000, recs), Refused, "version 0xB0000 is not a light cache version"},
  };
  auto forget = [] {
    QUtils::deleteLightMap(viewerState.lightCache);
    viewerState.lightCache = nullptr;
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::string path = dir / f.name, saved = dir / "saved.qllmap";
    ScratchFolder::writeFile(path, f.bytes);
    std::string through, kept;
    const int rc = run({"-load", path, "-info", "-nodisplay"}, &through);
    EXPECT_EQ(viewerState.lightCache, nullptr);
    const int keptRc = run({"-load", path, "-info", "-save", saved, "-nodisplay"}, &kept);
    forget();
    EXPECT_EQ(rc, keptRc);
    if (keptRc == 0) kept.erase(kept.rfind("Saved "));
    EXPECT_EQ(through, kept);
    EXPECT_EQ(rc, f.kind == Refused ? 2 : 0);
    if (f.kind == Cache) EXPECT_EQ(through, "Loaded light cache file \"" + path + "\"\nNo irradiance map to print info about\n");
    if (f.kind == Refused) EXPECT_EQ(through, "Error loading file \"" + path + "\": " + f.cause + "\n");
    if (f.kind == Map) EXPECT_EQ(through.rfind("Loaded irradiance map file", 0), 0u);
  }
}

// A cache or map with a non-finite position is refused naming the record, whether kept or read
// through, and nothing is saved; a failed save says the system's reason.
TEST(ConsoleModes, LoadAndSaveFailuresSayWhy) {
  using namespace QUtilsTest;
  ScratchFolder dir;
  std::vector<LightRecord> recs;
  for (int i = 0; i < 5; ++i) recs.push_back(lightRecord(i));
  recs[2].position[1] = std::numeric_limits<float>::infinity();
  std::vector<FixtureRecord> mapRecs = fixtureRecords(4);
  mapRecs[1].position[0] = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    std::string bytes;
    int record;
  } files[] = {
      {"bad.qllmap", qllmapFile(0xa0000, recs), 2},
      {"old.qllmap", qllmapFile(0x50000, recs), 2},
      {"bad.qlmap", qlmapFile(0xd0000, mapRecs), 1},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::string path = dir / f.name, saved = dir / "saved";
    ScratchFolder::writeFile(path, f.bytes);
    const std::string want = "Error loading file \"" + path + "\": record " + std::to_string(f.record) +
                             " has a position that is not finite\n";
    for (bool keep : {false, true}) {
      std::string out;
      const int rc =
          keep ? run({"-load", path, "-save", saved, "-nodisplay"}, &out) : run({"-load", path, "-nodisplay"}, &out);
      EXPECT_EQ(rc, 2);
      EXPECT_EQ(out, want);
      struct stat st;
      EXPECT_NE(stat(saved.c_str(), &st), 0);
    }
  }

  ScratchFolder::writeFile(dir / "good.qllmap", qllmapFile(0xa0000, {lightRecord(0), lightRecord(1)}));
  ScratchFolder::writeFile(dir / "good.qlmap", qlmapFile(0xd0000, fixtureRecords(3)));
  for (const char* kind : {"light cache", "irradiance map"}) {
    SCOPED_TRACE(kind);
    const bool cache = kind[0] == 'l';
    const std::string target = dir / "no/such/folder.out";
    std::string out;
    EXPECT_EQ(run({"-load", dir / (cache ? "good.qllmap" : "good.qlmap"), "-save", target, "-nodisplay"}, &out), 3);
    // A failing mode ends the program with what it loaded.
    QUtils::deleteLightMap(viewerState.lightCache);
    viewerState.lightCache = nullptr;
    if (viewerState.irradianceMap) QUtils::deleteIrradianceMap(viewerState.irradianceMap);
    viewerState.irradianceMap = nullptr;
    const std::string want =
        std::string("Error saving ") + kind + " file \"" + target + "\": (2) No such file or directory\n";
    EXPECT_NE(out.find(want), std::string::npos) << out;
  }
}

// A map file of each version damaged in one way, and the cause its reader must give.
struct DamagedMap {
  std::string what;
  std::string bytes;
  std::string cause;
};

std::vector<DamagedMap> damagedMaps() {
  using namespace QUtilsTest;
  constexpr int kRecords = 8;
  std::vector<DamagedMap> out;
  for (std::uint32_t v : kQlmapVersions) {
    const std::string version = "version 0x" + [&] {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%X", v);
      return std::string(hex);
    }();
    const std::string whole = qlmapFile(v, fixtureRecords(kRecords));
    const int size = qlmapRecordSize(v);
    out.push_back({version + " count + 1", qlmapFile(v, fixtureRecords(kRecords), 160, kRecords + 1),
                   "count 9 is larger than the file holds"});
    out.push_back({version + " count 2^31 - 1", qlmapFile(v, fixtureRecords(kRecords), 160, 0x7fffffff),
                   "count 2147483647 is larger than the file holds"});
    const std::string cut = whole.substr(0, whole.size() - std::size_t(size / 2));
    out.push_back({version + " cut", cut, "record 7 is cut at byte " + std::to_string(cut.size())});
    const struct {
      int record, axis;
      float value;
    } nonFinite[] = {{3, 1, std::numeric_limits<float>::quiet_NaN()},
                     {0, 0, -std::numeric_limits<float>::infinity()},
                     {7, 2, std::numeric_limits<float>::infinity()}};
    for (const auto& d : nonFinite) {
      std::vector<FixtureRecord> recs = fixtureRecords(kRecords);
      recs[std::size_t(d.record)].position[d.axis] = d.value;
      out.push_back({version + " non-finite " + std::to_string(d.record), qlmapFile(v, recs),
                     "record " + std::to_string(d.record) + " has a position that is not finite"});
    }
  }
  return out;
}

void forgetLightCache() {
  QUtils::deleteLightMap(viewerState.lightCache);
  viewerState.lightCache = nullptr;
}

// -load of a damaged map of any version, under a map's name or any other that is no light
// cache's, is refused for the map reader's reason whether the samples are kept or only read
// through, and -save after it leaves its old file alone; a light cache of any version that the
// map reader does not take loads as one under any of those names.
TEST(ConsoleModes, DamagedMapsAreRefusedAndLightCachesLoadUnderAnyName) {
  using namespace QUtilsTest;
  ScratchFolder dir;
  const std::string saved = dir / "out.qlmap";
  for (const char* name : {"f.qlmap", "f.QLMAP", "f.dat", "f"}) {
    const std::string path = dir / name;
    for (const DamagedMap& m : damagedMaps()) {
      SCOPED_TRACE(std::string(name) + ": " + m.what);
      ScratchFolder::writeFile(path, m.bytes);
      ScratchFolder::writeFile(saved, "old contents");
      const std::string want = "Error loading file \"" + path + "\": " + m.cause + "\n";
      std::string kept, through;
      EXPECT_EQ(run({"-load", path, "-save", saved, "-nodisplay"}, &kept), 2);
      EXPECT_EQ(kept, want);
      EXPECT_EQ(run({"-load", path, "-info", "-nodisplay"}, &through), 2);
      EXPECT_EQ(through, want);
      EXPECT_EQ(ScratchFolder::readFile(saved), "old contents");
      EXPECT_EQ(viewerState.lightCache, nullptr);
    }
    for (std::uint32_t v : kQllmapVersions)
      for (bool tables : {false, true}) {
        if (tables && v < 0x90000) continue;
        SCOPED_TRACE(std::string(name) + ": light cache version " + std::to_string(v >> 16) +
                     (tables ? " with tables" : ""));
        std::vector<LightRecord> recs;
        for (int i = 0; i < 8; ++i) recs.push_back(lightRecord(i, v == 0xa0000 ? 2 : 0, std::uint64_t(i % 3)));
        ScratchFolder::writeFile(path, qllmapFile(v, recs, v == 0xa0000 ? 2 : 0,
                                                  tables ? tableBlock(1, 2, 2, {0.5f, 1, 0.25f, 1}) : std::string()));
        // Under a map's name that is a map (the choice's own test has these).
        QUtils::IrradianceMap* asMap = QUtils::newIrradianceMap();
        const bool mapName = std::strcmp(name, "f.qlmap") == 0 || std::strcmp(name, "f.QLMAP") == 0;
        const bool mapTakes = asMap->loadFromFile(path.c_str(), 0, 0.0f) == 0 && mapName;
        asMap->clear();
        QUtils::deleteIrradianceMap(asMap);
        if (mapTakes) continue;
        std::string kept, through;
        EXPECT_EQ(run({"-load", path, "-save", saved, "-nodisplay"}, &kept), 0);
        EXPECT_EQ(kept, "Loaded light cache file \"" + path + "\"\nSaved light cache file \"" + saved + "\"\n");
        forgetLightCache();
        QUtils::LightMap back;
        ASSERT_EQ(back.load(saved.c_str()), 0);
        EXPECT_EQ(back.tree.count(), 8);
        EXPECT_EQ(run({"-load", path, "-info", "-nodisplay"}, &through), 0);
        EXPECT_EQ(through, "Loaded light cache file \"" + path + "\"\nNo irradiance map to print info about\n");
      }
  }
}

// What the store's readers make of a file on their own.
struct Readings {
  int map;         // the map reader's result
  bool mapWhole;   // and the file is as long as the map's layout says
  bool mapDamaged; // it refused a file holding all its records but at most the last one whole
  int light;       // the light cache reader's result
  bool lightWhole; // and it took every byte
  std::string lightFault;
};

Readings readAlone(const std::string& path) {
  Readings r{};
  QUtils::IrradianceMap* map = QUtils::newIrradianceMap();
  r.map = map->loadFromFile(path.c_str(), 0, 0.0f);
  map->clear();
  QUtils::deleteIrradianceMap(map);
  const QUtils::IrradianceMapFit fit = QUtils::irradianceMapFileFit(path.c_str());
  r.mapWhole = fit == QUtils::IrradianceMapFit::kWhole;
  r.mapDamaged = r.map != 0 && (r.mapWhole || fit == QUtils::IrradianceMapFit::kLastRecordShort);
  QUtils::LightMap cache;
  r.light = cache.load(path.c_str());
  r.lightWhole = cache.readWholeFile;
  r.lightFault = cache.loadFault;
  return r;
}

std::uint32_t firstWord(const std::string& bytes, std::size_t at) {
  std::uint32_t w = 0;
  if (bytes.size() >= at + 4) std::memcpy(&w, bytes.data() + at, 4);
  return w;
}

// One choice of kind for every file: a light cache's name goes to the light cache reader alone;
// a map's name is a map whenever the map reader takes the file (its count below its records
// too, also where the bytes read whole as a light cache), and a damaged map is refused; any
// other name is a map when the map reader takes the whole file, else a light cache when that
// reader takes every byte. What -load takes is what -save writes: a map saves as a map of the
// map reader's count, a light cache as a light cache; -convert converts exactly the maps.
TEST(ConsoleModes, OneChoiceOfKindForEveryFile) {
  using namespace QUtilsTest;
  ScratchFolder dir;
  enum Kind { Map, Light, Refused };
  struct File {
    std::string what, bytes;
    int mapCount;  // the samples of the map reader's reading
  };
  std::vector<File> files;
  for (std::uint32_t v : kQlmapVersions) {
    const std::string version = "map version " + std::to_string(v >> 16);
    files.push_back({version, qlmapFile(v, fixtureRecords(6)), 6});
    for (int count : {5, 0})
      if (count > 0 || v == 0x50000 || v == 0xa0000 || v == 0xd0000)
        files.push_back({version + " count " + std::to_string(count) + " of 6",
                         qlmapFile(v, fixtureRecords(6), 160, count),
                         count});
  }
  for (std::uint32_t v : kQllmapVersions)
    for (int n : {1, 6}) {
      std::vector<LightRecord> recs;
      for (int i = 0; i < n; ++i) recs.push_back(lightRecord(i));
      files.push_back({"light cache version " + std::to_string(v >> 16) + ", " + std::to_string(n) + " records",
                       qllmapFile(v, recs), n});
    }
  std::vector<std::string> mapsReadingAsLightCaches;
  for (const File& f : files)
    for (const char* name : {"f.qlmap", "f.qllmap", "f.dat"}) {
      SCOPED_TRACE(f.what + " as " + name);
      const std::string path = dir / name, saved = dir / "saved.qlmap", pts = dir / "out.pts";
      ScratchFolder::writeFile(path, f.bytes);
      const Readings r = readAlone(path);
      const bool lightName = isLightCacheFileName(name), mapName = !lightName && name[2] != 'd';
      Kind want;
      if (lightName)
        want = r.light == 0 ? Light : Refused;
      else if (r.map == 0 && (r.mapWhole || mapName))
        want = Map;
      else if (r.light == 0 && r.lightWhole && !(mapName && r.mapDamaged))
        want = Light;
      else
        want = r.map == 0 ? Map : Refused;
      if (mapName && r.map == 0 && r.light == 0 && r.lightWhole) mapsReadingAsLightCaches.push_back(f.what);

      // Saves (each synced to the disk) only under the map's name, where the kinds meet.
      ScratchFolder::writeFile(saved, "old contents");
      ScratchFolder::writeFile(pts, "old list");
      std::string out;
      const int rc = mapName ? run({"-load", path, "-save", saved, "-nodisplay"}, &out)
                             : run({"-load", path, "-nodisplay"}, &out);
      forgetLightCache();
      if (want == Refused) {
        EXPECT_EQ(rc, 2);
        EXPECT_EQ(out.rfind("Error loading file \"" + path + "\": ", 0), 0u) << out;
        if (lightName) {
          EXPECT_EQ(out, "Error loading file \"" + path + "\": " + r.lightFault + "\n");
        }
        EXPECT_EQ(ScratchFolder::readFile(saved), "old contents");
      } else {
        const char* kind = want == Map ? "irradiance map" : "light cache";
        EXPECT_EQ(rc, 0);
        std::string printed = std::string("Loaded ") + kind + " file \"" + path + "\"\n";
        if (mapName) printed += std::string("Saved ") + kind + " file \"" + saved + "\"\n";
        EXPECT_EQ(out, printed);
        if (mapName) {
          const std::string written = ScratchFolder::readFile(saved);
          EXPECT_EQ(firstWord(written, 0), want == Map ? 0xd0000u : 0xa0000u);
          if (want == Map) {
            EXPECT_EQ(firstWord(written, 4), std::uint32_t(f.mapCount));
          }
        }
      }
      std::string converted;
      EXPECT_EQ(run({"-convert", path, pts}, &converted), want == Map ? 0 : 3) << converted;
      if (want != Map) {
        EXPECT_EQ(ScratchFolder::readFile(pts), "old list");
      }
      if (want == Light) {
        EXPECT_EQ(converted, "Error loading file \"" + path + "\": a light cache cannot be converted\n");
      }
    }
  // The files that read whole both ways, each taken for a map under a map's name.
  auto has = [&](const char* what) {
    return std::any_of(mapsReadingAsLightCaches.begin(), mapsReadingAsLightCaches.end(),
                       [&](const std::string& w) { return w.rfind(what, 0) == 0; });
  };
  for (const char* version : {"light cache version 5,", "light cache version 8,", "light cache version 9,"})
    EXPECT_TRUE(has(version)) << version;
}

// -convert says why a file that opened did not load ("Error loading"), and what the system said
// of one that did not open; the old point list stays.
TEST(ConsoleModes, ConvertNamesTheCause) {
  using namespace QUtilsTest;
  ScratchFolder dir;
  const std::string pts = dir / "out.pts";
  const std::string cache = qllmapFile(0x50000, {lightRecord(0), lightRecord(1)});
  // Eight records of 0x60000: too few bytes for the map reader, and not a damaged map.
  std::vector<LightRecord> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(lightRecord(i));
  const std::string cache6 = qllmapFile(0x60000, eight);
  const struct {
    const char* name;
    std::string bytes;
    const char* want;
  } fixed[] = {
      {"c.qllmap", cache, "Error loading file \"%s\": a light cache cannot be converted"},
      {"c6.qlmap", cache6, "Error loading file \"%s\": a light cache cannot be converted"},
      {"junk.qllmap", "junk", "Error loading file \"%s\": version 0x6B6E756A is not a light cache version"},
      {"junk.qlmap", "junk", "Error loading file \"%s\": version 0x6B6E756A is not an irradiance map version"},
      {"empty.qlmap", "", "Error loading file \"%s\": the file is empty"},
      {"short.qlmap", std::string("\0\0\1\0\7", 5), "Error loading file \"%s\": the count is cut at byte 5"},
  };
  for (const auto& f : fixed) {
    SCOPED_TRACE(f.name);
    const std::string path = dir / f.name;
    ScratchFolder::writeFile(path, f.bytes);
    ScratchFolder::writeFile(pts, "old list");
    std::string out;
    EXPECT_EQ(run({"-convert", path, pts}, &out), 3);
    char want[512];
    std::snprintf(want, sizeof want, f.want, path.c_str());
    EXPECT_EQ(out, std::string(want) + "\n");
    EXPECT_EQ(ScratchFolder::readFile(pts), "old list");
  }
  for (const DamagedMap& m : damagedMaps()) {
    SCOPED_TRACE(m.what);
    const std::string path = dir / "m.qlmap";
    ScratchFolder::writeFile(path, m.bytes);
    ScratchFolder::writeFile(pts, "old list");
    std::string out;
    EXPECT_EQ(run({"-convert", path, pts}, &out), 3);
    EXPECT_EQ(out, "Error loading file \"" + path + "\": " + m.cause + "\n");
    EXPECT_EQ(ScratchFolder::readFile(pts), "old list");
  }
  for (const char* name : {"missing.qlmap", "missing.qllmap"}) {
    const std::string path = dir / name;
    std::string out;
    EXPECT_EQ(run({"-convert", path, pts}, &out), 3);
    EXPECT_EQ(out, "Error opening file \"" + path + "\": (2) No such file or directory\n");
    EXPECT_EQ(run({"-load", path, "-nodisplay"}, &out), 2);
    EXPECT_EQ(out, "Error loading file \"" + path + "\": (2) No such file or directory\n");
  }
}

}  // namespace

// Point-list lines are those of snprintf's "%0.4f" and "%d" for every kind of coordinate:
// halfway cases, values rounding to zero or to the next unit, huge and non-finite ones.
TEST(ConsoleModes, PointListLinesAreThoseOfTheCLibrary) {
  std::vector<float> values = {0.0f, -0.0f, 1.0f, -1.0f, 0.00005f, -0.00005f, 0.00004999f, 1.03125f, 1.09375f,
                               -2.40625f, 0.99995f, 9.99995f, 123456.789f, 1e-30f, -1e-30f, 1.4e-45f, 1e14f,
                               1.7e14f, 1e15f, -3e38f, 8388607.5f, 16777215.0f,
                               std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN()};
  // Every multiple of 2^-5 in a range holds exact halves of 10^-4 steps; then any bit patterns.
  for (int i = -4000; i <= 4000; ++i) values.push_back(static_cast<float>(i) / 32.0f);
  std::uint32_t state = 12345;
  for (int i = 0; i < 200000; ++i) {
    state = state * 1664525u + 1013904223u;
    float f;
    std::memcpy(&f, &state, sizeof f);
    values.push_back(f);
  }
  for (int mode : {1, 2}) {
    QUtilsTest::StringStream out;
    ConvertSamplesCallback cb(&out, mode);
    std::string want;
    for (std::size_t i = 0; i < values.size(); ++i) {
      QUtils::IrradSample s{};
      const float p[3] = {values[i], values[(i * 7 + 1) % values.size()], values[(i * 13 + 2) % values.size()]};
      std::copy(p, p + 3, s.position);
      for (int c = 0; c < 3; ++c) s.color.mantissa[c] = static_cast<std::int8_t>(i * (c + 3) - 128);
      ASSERT_EQ(cb.enumSample(&s), 1);
      char line[256];
      const int n = mode == 1 ? std::snprintf(line, sizeof line, "v %0.4f %0.4f %0.4f\r\n", double(p[0]), double(p[1]),
                                              double(p[2]))
                              : std::snprintf(line, sizeof line, "v %0.4f %0.4f %0.4f %d %d %d\r\n", double(p[0]),
                                              double(p[1]), double(p[2]), int(s.color.mantissa[0]),
                                              int(s.color.mantissa[1]), int(s.color.mantissa[2]));
      want.append(line, std::min<std::size_t>(n, sizeof line - 1));
    }
    ASSERT_EQ(out.data.size(), want.size());
    for (std::size_t at = 0; at < want.size(); at += 4096)
      ASSERT_EQ(out.data.substr(at, 4096), want.substr(at, 4096)) << "mode " << mode << " near byte " << at;
  }
}
