#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <unistd.h>

#include "lookupfixtures.h"
#include "qutils/interfaces/progress.h"

namespace {

using namespace lookupfix;

class RecordingProgress final : public QUtils::ProgressCallback {
 public:
  void setTotal(int total) override { events.push_back("total " + std::to_string(total)); }
  void setCurrent(int count) override { events.push_back(std::to_string(count)); }
  void start() override { events.push_back("start"); }
  void done() override { events.push_back("done"); }
  void log(int, int, const char*, ...) override {}
  std::vector<std::string> events;
};

// Samples on the plane z = 0 over [x0, x1) x [0, 1), spaced by step, with pixel size step.
std::vector<IrradSample> grid(float x0, float x1, float step) {
  std::vector<IrradSample> out;
  for (float x = x0; x < x1 - 1e-6f; x += step)
    for (float y = 0; y < 1.0f - 1e-6f; y += step) out.push_back(sampleAt(x, y, 0, 0.5f, 0, step));
  return out;
}

std::unique_ptr<DefIrradianceMap> mapOf(const std::vector<IrradSample>& samples, int renderIds = 0) {
  auto map = newMap();
  map->header.renderIds = renderIds;
  map->header.interpSamples = 4;
  for (const auto& s : samples) map->tree.appendSample(0, s);
  map->build(0);
  return map;
}

TEST(IrradianceMapAdd, EmptySourceAndProgress) {
  auto target = newMap();
  auto empty = newMap();
  RecordingProgress progress;
  EXPECT_EQ(target->addSamples(empty.get(), &progress, 1), 0);
  EXPECT_TRUE(progress.events.empty());

  auto source = mapOf({sampleAt(0, 0, 0), sampleAt(1, 0, 0), sampleAt(2, 0, 0)});
  EXPECT_EQ(target->addSamples(source.get(), &progress, 0), 0);
  const std::vector<std::string> want = {"total 3", "0", "start", "1", "2", "3", "done"};
  EXPECT_EQ(progress.events, want);
  EXPECT_EQ(target->tree.count(), 3);
  EXPECT_EQ(target->tree.root, nullptr);  // a plain add leaves the tree alone
  auto got = samplesOf(*target), had = samplesOf(*source);
  EXPECT_EQ(std::memcmp(got.data(), had.data(), 3 * sizeof(IrradSample)), 0);
}

TEST(IrradianceMapAdd, IntoItself) {
  auto map = mapOf(grid(0, 1, 0.25f));
  const int n = map->tree.count();
  map->addSamples(map.get(), nullptr, 1);
  EXPECT_EQ(map->tree.count(), n);
  map->addSamples(map.get(), nullptr, 0);
  EXPECT_EQ(map->tree.count(), 2 * n);
}

TEST(IrradianceMapAdd, IncrementalCopiesOnlyWhatTargetLacks) {
  // Into an empty target: the first sample (reason 2), then only where the target stays sparse.
  auto source = mapOf(grid(0, 1, 0.05f));
  auto empty = newMap();
  empty->build(0);
  empty->addSamples(source.get(), nullptr, 1);
  auto copied = samplesOf(*empty);
  ASSERT_GE(copied.size(), 1u);
  EXPECT_LT(copied.size(), static_cast<std::size_t>(source->tree.count()));
  auto src = samplesOf(*source);
  EXPECT_EQ(std::memcmp(&copied[0], &src[0], sizeof(IrradSample)), 0);

  // Two overlapping sets: the copies fall where the target has no samples.
  auto target = mapOf(grid(0, 1, 0.05f));
  const int before = target->tree.count();
  auto other = mapOf(grid(0.5f, 2, 0.05f));
  target->addSamples(other.get(), nullptr, 1);
  auto all = samplesOf(*target);
  ASSERT_GT(static_cast<int>(all.size()), before);
  for (std::size_t i = before; i < all.size(); ++i) EXPECT_GE(all[i].position[0], 0.95f) << i;

  // option60 copies nothing.
  auto blocked = mapOf({});
  blocked->header.option60 = 1;
  blocked->addSamples(source.get(), nullptr, 1);
  EXPECT_EQ(blocked->tree.count(), 0);
}

TEST(IrradianceMapAdd, NanPixelSizeCopiedOnlyForReasonsOneAndTwo) {
  // packedDir of (0, 0, 1) reads as a NaN pixel size.
  IrradSample s = sampleAt(0, 0, 0);
  s.packedDir = QUtils::packDirection(0, 0, 1);
  float pixel;
  std::memcpy(&pixel, &s.packedDir, sizeof pixel);
  ASSERT_TRUE(std::isnan(pixel));
  std::vector<IrradSample> far;
  for (int i = 0; i < 20; ++i) far.push_back(sampleAt(10 + 0.1f * i, 0, 0));
  auto target = mapOf(far);
  auto source = mapOf({s});
  target->addSamples(source.get(), nullptr, 1);  // would be reason 3 with a finite size
  EXPECT_EQ(target->tree.count(), 20);
  auto empty = mapOf({});
  empty->addSamples(source.get(), nullptr, 1);  // reason 2
  EXPECT_EQ(empty->tree.count(), 1);
}

TEST(IrradianceMapAdd, RenderIdsOneLooksUpIdPlusOne) {
  // The lookup's id is the source's + 1, so a source sample never matches its own copy.
  auto target = newMap();
  target->header.renderIds = 1;
  target->build(0);
  auto source = mapOf({sampleAt(0, 0, 0, 0.5f, 4), sampleAt(5, 0, 0, 0.5f, 4)}, 1);
  target->addSamples(source.get(), nullptr, 1);
  target->addSamples(source.get(), nullptr, 1);
  EXPECT_EQ(target->tree.count(), 4);
  for (auto& s : samplesOf(*target)) EXPECT_EQ(s.renderId, 4);
}

// Passing by the nodes without the lookup's render id changes nothing: the merged samples are those
// of the walk over every node, byte for byte, whatever ids the two maps hold.
TEST(IrradianceMapAdd, IncrementalWithRenderIdsAsWithoutPassingBy) {
  const struct {
    const char* name;
    int renderIds;
    int (*targetId)(int);
    int (*sourceId)(int);
  } cases[] = {
      {"disjoint", 2, [](int) { return 1; }, [](int) { return 2; }},
      {"interleaved around the source's", 2, [](int i) { return i % 2 ? 1 : 3; }, [](int i) { return i % 5 ? 2 : 3; }},
      {"looked up as id + 1", 1, [](int i) { return i % 3; }, [](int i) { return i % 4; }},
      {"without render ids", 0, [](int i) { return i % 50 ? -1 : 0; }, [](int i) { return i % 3 ? 4 : -1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tagged = [](std::vector<IrradSample> v, int (*id)(int)) {
      for (std::size_t i = 0; i < v.size(); ++i) v[i].renderId = id(static_cast<int>(i));
      return v;
    };
    const auto targetSamples = tagged(grid(0, 1, 0.04f), c.targetId);
    const auto sourceSamples = tagged(grid(0.01f, 1, 0.03f), c.sourceId);
    std::vector<IrradSample> merged[2];
    for (int pass = 0; pass < 2; ++pass) {
      auto target = mapOf(targetSamples, c.renderIds);
      auto source = mapOf(sourceSamples, c.renderIds);
      target->tree.idPruning = pass == 0;
      target->addSamples(source.get(), nullptr, 1);
      merged[pass] = samplesOf(*target);
    }
    ASSERT_GT(merged[0].size(), targetSamples.size());
    ASSERT_EQ(merged[0].size(), merged[1].size());
    EXPECT_EQ(std::memcmp(merged[0].data(), merged[1].data(), merged[0].size() * sizeof(IrradSample)), 0);
  }
}

// The lookups of an incremental add follow the paths to the samples of their render id: the merged
// map is the one the walk by the nodes' summaries and the walk over every node make, byte for
// byte, whatever the ids of the two maps, with the builds on one thread or on eight.
TEST(IrradianceMapAdd, IncrementalAlongTheIdsPathsAsWithoutThem) {
  constexpr int kCount = 800;
  struct Layout {
    const char* name;
    // The ids of the target's samples and of the source's (given the target's); a sample may move.
    std::function<std::vector<int>(std::vector<IrradSample>&, std::mt19937&)> target;
    std::function<std::vector<int>(const std::vector<int>&, std::mt19937&)> source;
  };
  auto unique31 = [](std::size_t n, std::mt19937& rng) {
    std::set<int> taken;
    std::vector<int> ids;
    while (ids.size() < n) {
      const int id = static_cast<int>(rng() >> 1);
      if (id != 0 && taken.insert(id).second) ids.push_back(id);
    }
    return ids;
  };
  auto mixed = [](std::size_t n, std::mt19937& rng) {
    std::vector<int> ids(n);
    for (int& id : ids) id = 1 + static_cast<int>(rng() % 64);
    return ids;
  };
  const Layout layouts[] = {
      {"random 31-bit ids", [&](std::vector<IrradSample>& t, std::mt19937& rng) { return unique31(t.size(), rng); },
       [&](const std::vector<int>& t, std::mt19937& rng) { return unique31(t.size(), rng); }},
      {"permutation of the target's",
       [](std::vector<IrradSample>& t, std::mt19937&) {
         std::vector<int> ids(t.size());
         for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int>(i) + 1;
         return ids;
       },
       [](const std::vector<int>& t, std::mt19937& rng) {
         std::vector<int> ids = t;
         std::shuffle(ids.begin(), ids.end(), rng);
         return ids;
       }},
      {"64 mixed", [&](std::vector<IrradSample>& t, std::mt19937& rng) { return mixed(t.size(), rng); },
       [&](const std::vector<int>& t, std::mt19937& rng) { return mixed(t.size(), rng); }},
      {"20 of id 7 in a corner",
       [&](std::vector<IrradSample>& t, std::mt19937& rng) {
         std::vector<int> ids = mixed(t.size(), rng);
         for (std::size_t i = 0; i < ids.size(); ++i) {
           if (i % (ids.size() / 20) == 0) {
             ids[i] = 7;
             t[i].position[0] *= 0.05f;
             t[i].position[1] *= 0.05f;
           } else if (ids[i] == 7) {
             ids[i] = 8;
           }
         }
         return ids;
       },
       [](const std::vector<int>& t, std::mt19937&) { return std::vector<int>(t.size(), 7); }},
  };
  auto scatter = [](unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<IrradSample> out;
    for (int i = 0; i < kCount; ++i) {
      const float x = u(rng), y = u(rng);
      out.push_back(sampleAt(x, y, 0, 0.3f + 0.4f * x * y, 0, 0.02f));
    }
    return out;
  };
  for (const Layout& layout : layouts)
    for (int threads : {1, 8}) {
      SCOPED_TRACE(std::string(layout.name) + ", threads " + std::to_string(threads));
      std::mt19937 rng(41);
      auto targetSamples = scatter(1), sourceSamples = scatter(2);
      const std::vector<int> targetIds = layout.target(targetSamples, rng);
      const std::vector<int> sourceIds = layout.source(targetIds, rng);
      for (int i = 0; i < kCount; ++i) {
        targetSamples[static_cast<std::size_t>(i)].renderId = targetIds[static_cast<std::size_t>(i)];
        sourceSamples[static_cast<std::size_t>(i)].renderId = sourceIds[static_cast<std::size_t>(i)];
      }
      // Along the paths (of every id, then of the ids of few samples), by the summaries, over
      // every node.
      std::vector<IrradSample> merged[4];
      for (int way = 0; way < 4; ++way) {
        auto target = newMap();
        target->header.renderIds = 2;
        auto& settings = target->tree.buildSettings;
        settings.threads = threads;
        settings.largeBuild = 256;
        settings.parallelBuild = 512;
        settings.grain = 64;
        target->tree.idPaths = way < 2;
        if (way == 0) {
          target->tree.idShare = 4;  // the paths also for ids of many samples, in short runs
          target->tree.idRun = 64;
        }
        target->tree.idPruning = way != 3;
        for (const auto& s : targetSamples) target->tree.appendSample(0, s);
        target->build(0);
        auto source = mapOf(sourceSamples, 2);
        target->addSamples(source.get(), nullptr, 1);
        merged[way] = samplesOf(*target);
      }
      ASSERT_GT(merged[0].size(), static_cast<std::size_t>(kCount));
      ASSERT_LE(merged[0].size(), static_cast<std::size_t>(2 * kCount));
      for (int way = 1; way < 4; ++way) {
        ASSERT_EQ(merged[0].size(), merged[way].size()) << way;
        EXPECT_EQ(std::memcmp(merged[0].data(), merged[way].data(), merged[0].size() * sizeof(IrradSample)), 0) << way;
      }
    }
}

TEST(IrradianceMapAdd, FromFile) {
  auto map = newMap();
  EXPECT_EQ(map->addSamplesFromFile("", 0.0f), -1);
  EXPECT_EQ(map->addSamplesFromFile("/nonexistent/dir/x.qlmap", 0.0f), -2);
  char name[] = "/tmp/addfromfileXXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  auto source = mapOf({sampleAt(0, 0, 0), sampleAt(3, 0, 0)});
  ASSERT_EQ(source->saveToFile(name, nullptr), 0);
  EXPECT_EQ(map->addSamplesFromFile(name, 0.0f), 0);
  EXPECT_EQ(map->tree.count(), 2);
  std::remove(name);
}

}  // namespace
