// The console modes' pieces that run inside the process: names, the information text and options.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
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
// after its records among them, a light cache (under a map's name too) never.
TEST(ConsoleModes, ConvertTakesTheFilesThatLoadAsMaps) {
  QUtilsTest::ScratchFolder dir;
  const std::string map = QUtilsTest::qlmapFile(0xd0000, QUtilsTest::fixtureRecords(3));
  const std::string cache =
      QUtilsTest::qllmapFile(0xa0000, {QUtilsTest::lightRecord(0), QUtilsTest::lightRecord(1)});
  struct Case {
    const char* name;
    std::string bytes;
    bool isMap;
  } cases[] = {
      {"exact.qlmap", map, true},
      {"onebytelonger.qlmap", map + "x", true},
      {"cache.qlmap", cache, false},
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
  } files[] = {
      {"good.qllmap", good, Cache},
      {"other.dat", good, Cache},
      {"old.qllmap", qllmapFile(0x50000, recs), Cache},
      {"cut.qllmap", good.substr(0, 12 + 92 * 10), Refused},
      {"cutname.dat", good.substr(0, good.size() - 3), Map},
      {"version.qllmap", qllmapFile(0xb0000, recs), Refused},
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
    if (f.kind == Refused) EXPECT_EQ(through, "Error loading file \"" + path + "\"\n");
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
    QUtils::deleteLightMap(viewerState.lightCache);
    viewerState.lightCache = nullptr;
    const std::string want =
        std::string("Error saving ") + kind + " file \"" + target + "\": (2) No such file or directory\n";
    EXPECT_NE(out.find(want), std::string::npos) << out;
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
