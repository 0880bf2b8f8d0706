/*
 * Writes test caches of two kinds, irradiance maps and light caches, and prints the samples of a
 * cache file. The seed of a request gives the points of a small scene, and a second stream of
 * numbers gives their ids where the layout needs chance. For older versions the points become
 * fixture records written as bytes; for the newest one they become samples that the store itself
 * saves. The writers and the dump return 0, or 1 with a text for the caller.
 */
#include "caches.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "qllmapfixtures.h"
#include "qlmapfixtures.h"
#include "store/defirradiancemap.h"
#include "store/irradiancemap.h"
#include "store/lightmap.h"

namespace {

// splitmix64: the same numbers for the same seed on every machine.
class Numbers {
 public:
  explicit Numbers(std::uint64_t seed) : state(seed) {}
  // In [0, 1).
  float next() { return static_cast<float>(bits() >> 40) / static_cast<float>(1ull << 24); }
  // Each call moves the state on by a fixed step, so an added draw changes all the numbers that
  // follow. next() shifts the result down by 40 and keeps 24 bits, which a float holds exactly;
  // its largest value is 16777215 / 16777216, just below 1.
  std::uint64_t bits() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state;
};

struct Point {
  float position[3];
  float normal[3];
  float colour[3];
  int surface;  // 0 floor, 1 wall, 2 sphere
};

// The surface follows from the index, so points 0, 1 and 2 lie on floor, wall and sphere, and
// point 3 on the floor again. Three numbers are drawn whichever the surface, so a longer run
// begins with the points of a shorter one with the same seed.
Point makePoint(Numbers& rnd, int index) {
  Point p{};
  p.surface = index % 3;
  const float a = rnd.next(), b = rnd.next();
  if (p.surface == 0) {
    p.position[0] = -50.0f + 100.0f * a;
    p.position[1] = -50.0f + 100.0f * b;
    p.position[2] = 0.0f;
    p.normal[2] = 1.0f;
  } else if (p.surface == 1) {
    p.position[0] = -50.0f + 100.0f * a;
    p.position[1] = 50.0f;
    p.position[2] = 60.0f * b;
    p.normal[1] = -1.0f;
  } else {
    const float z = 2.0f * a - 1.0f, phi = 6.2831853f * b;
    const float r = std::sqrt(std::fmax(0.0f, 1.0f - z * z));
    const float n[3] = {r * std::cos(phi), r * std::sin(phi), z};
    for (int k = 0; k < 3; ++k) {
      p.normal[k] = n[k];
      p.position[k] = 15.0f * n[k] + (k == 2 ? 20.0f : 0.0f);
    }
  }
  const float light = 0.2f + 0.8f * rnd.next();
  p.colour[0] = light * (0.5f + 0.5f * p.normal[2] * p.normal[2]);
  // The green factor runs from 0.3 at x = -50 to 1.3 at x = 50, so green can exceed 1.
  p.colour[1] = light * (0.3f + 0.01f * (p.position[0] + 50.0f));
  p.colour[2] = light * (p.surface == 2 ? 0.9f : 0.4f);
  return p;
}

// The ids of n samples by the layout, from numbers of their own (the positions stay those of the
// seed); the first `rare` places of a corner layout are moved to the corner.
std::vector<int> layoutIds(const IdLayout& layout, int n, std::uint64_t seed, bool map, std::vector<Point>& points) {
  Numbers rnd(seed ^ 0x6a09e667f3bcc909ull);
  std::vector<int> ids(static_cast<std::size_t>(n));
  // Counted ids start at 1 in a map and at 0 in a light cache.
  const int base = map ? 1 : 0;
  // k must be at least 1, as the remainder by 0 is undefined; parseIdLayout sees to that with its
  // lower limits for the count.
  auto below = [&rnd](int k) { return static_cast<int>(rnd.bits() % static_cast<std::uint64_t>(k)); };
  switch (layout.kind) {
    case IdLayout::kSurface:
      for (int i = 0; i < n; ++i) ids[i] = points[i].surface;
      break;
    case IdLayout::kRandom: {
      std::unordered_set<int> taken;
      for (int i = 0; i < n; ++i) {
        int id;
        // A shift by 33 leaves 31 bits, so the id is never negative as an int. Zero and ids
        // already taken are drawn again, so the ids are unique.
        do id = static_cast<int>(rnd.bits() >> 33);
        while (id == 0 || !taken.insert(id).second);
        ids[i] = id;
      }
      break;
    }
    case IdLayout::kPermutation:
      for (int i = 0; i < n; ++i) ids[i] = base + i;
      // Fisher-Yates shuffle: place i swaps with one of 0 to i, itself included, so each id still
      // occurs exactly once.
      for (int i = n - 1; i > 0; --i) std::swap(ids[i], ids[below(i + 1)]);
      break;
    case IdLayout::kMixed:
      for (int i = 0; i < n; ++i) ids[i] = base + below(layout.count);
      break;
    case IdLayout::kOnly:
      for (int i = 0; i < n; ++i) ids[i] = layout.id;
      break;
    case IdLayout::kCorner:
      for (int i = 0; i < n; ++i) {
        if (i < layout.rare) {
          ids[i] = layout.id;
          Point& p = points[i];
          p.surface = 0;
          p.position[0] = -50.0f + 5.0f * rnd.next();
          p.position[1] = -50.0f + 5.0f * rnd.next();
          p.position[2] = 0.0f;
          // The point may have been made on the wall or the sphere, so its old normal is cleared;
          // its colour stays.
          p.normal[0] = p.normal[1] = 0.0f;
          p.normal[2] = 1.0f;
          continue;
        }
        // Draws from one value fewer and steps over the rare id. In a map with id 3 and count 5,
        // below gives 0 to 3, the base makes that 1 to 4, and 3 and 4 become 4 and 5: the result
        // is 1, 2, 4 or 5.
        int id = base + below(layout.count - 1);
        if (id >= layout.id) ++id;
        ids[i] = id;
      }
      break;
  }
  return ids;
}

// With a camera: one that looks down at the centre of the points' bounding box from outside it,
// far enough for the box's circumsphere (and the sample discs) to fit the 45 degree field of view
// across the width of a 4:3 view, and so also along its height.
QUtils::IrradianceMapParams mapParams(bool camera, const std::vector<Point>& points) {
  QUtils::IrradianceMapParams p;
  QUtils::initIrradianceMapParams(p);
  p.deriveSpacing();
  if (!camera) return p;
  double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  for (std::size_t i = 0; i < points.size(); ++i)
    for (int k = 0; k < 3; ++k) {
      const double x = points[i].position[k];
      // The first point sets both bounds; starting from 0 would always pull the origin into the
      // box. Without points the box is the origin itself.
      lo[k] = i == 0 ? x : std::fmin(lo[k], x);
      hi[k] = i == 0 ? x : std::fmax(hi[k], x);
    }
  double centre[3], radius = 0.0;
  for (int k = 0; k < 3; ++k) {
    centre[k] = 0.5 * (lo[k] + hi[k]);
    // Adds the squared half extents. A box of 100 by 100 by 60 gives 2500 + 2500 + 900, so a
    // radius of 76.8, and 78.8 with the discs.
    radius += 0.25 * (hi[k] - lo[k]) * (hi[k] - lo[k]);
  }
  radius = std::sqrt(radius) + 2.0;  // the discs' radius
  const float fov = 0.785398f;
  // Half the width's angle is 22.5 degrees, which makes the half height about 17.3 degrees. A
  // sphere fits a cone when the distance times the sine of the half angle reaches its radius, so a
  // radius of 78.8 with the 10 percent margin gives a distance of about 292.
  const double halfHeight = std::atan(std::tan(0.5 * double(fov)) * 0.75);
  const double distance = std::fmax(1.0, 1.1 * radius / std::sin(halfHeight));
  // Looking along (0, 2, -1) / |.|: from the front, 26.6 degrees above the box's centre, Z up.
  // The rows are the right, up and backward axes.
  const double norm = std::sqrt(5.0);
  const double forward[3] = {0.0, 2.0 / norm, -1.0 / norm};
  const double rows[3][3] = {{1.0, 0.0, 0.0}, {0.0, 1.0 / norm, 2.0 / norm}, {0.0, -2.0 / norm, 1.0 / norm}};
  p.cameraFlags = 1;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) p.cameraMatrix[r][c] = float(rows[r][c]);
  for (int k = 0; k < 3; ++k) p.cameraPosition[k] = centre[k] - distance * forward[k];
  p.exposure[0] = p.exposure[1] = p.exposure[2] = 1.5f;
  p.cameraFov = fov;
  p.cameraTarget = float(distance);
  return p;
}

bool writeBytes(const char* out, const std::string& bytes, std::string& error) {
  FILE* f = std::fopen(out, "wb");
  if (!f) {
    error = "cannot create the file";
    return false;
  }
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose stands first so that the file is closed after a failed write too.
  if (std::fclose(f) != 0 || !ok) {
    error = "cannot write the file";
    return false;
  }
  return true;
}

}  // namespace

// Reads surface, random, permutation, mixed:COUNT, only:ID or corner:ID:RARE:COUNT. The caller's
// layout is written only on success.
bool parseIdLayout(const char* text, IdLayout& layout) {
  IdLayout l;
  // Wants exactly n groups of a colon and a number up to the end of the text, so "corner:7:20:5"
  // gives 7, 20 and 5, while "mixed" and "mixed:4x" fail. The upper limit keeps the cast to int in
  // range.
  auto numbers = [](const char* at, int* out, int n) {
    for (int k = 0; k < n; ++k) {
      if (*at != ':') return false;
      char* end = nullptr;
      const long v = std::strtol(at + 1, &end, 10);
      if (end == at + 1 || v < 0 || v > 100000000) return false;
      out[k] = static_cast<int>(v);
      at = end;
    }
    return *at == 0;
  };
  int v[3] = {0, 0, 0};
  if (std::strcmp(text, "surface") == 0) {
    l.kind = IdLayout::kSurface;
  } else if (std::strcmp(text, "random") == 0) {
    l.kind = IdLayout::kRandom;
  } else if (std::strcmp(text, "permutation") == 0) {
    l.kind = IdLayout::kPermutation;
  } else if (std::strncmp(text, "mixed", 5) == 0 && numbers(text + 5, v, 1) && v[0] >= 1) {
    l.kind = IdLayout::kMixed;
    l.count = v[0];
  } else if (std::strncmp(text, "only", 4) == 0 && numbers(text + 4, v, 1)) {
    l.kind = IdLayout::kOnly;
    l.id = v[0];
  } else if (std::strncmp(text, "corner", 6) == 0 && numbers(text + 6, v, 3) && v[2] >= 2) {
    l.kind = IdLayout::kCorner;
    l.id = v[0];
    l.rare = v[1];
    l.count = v[2];
  } else {
    return false;
  }
  layout = l;
  return true;
}

int writeMapFile(const char* out, const CacheRequest& req, std::string& error) {
  const std::uint32_t version = req.version ? req.version : 0xd0000;
  // The low 16 bits must be zero: 0x50000 passes and 0x50001 does not.
  if (version < 0x10000 || version > 0xd0000 || (version & 0xffff)) {
    error = "unknown map version";
    return 1;
  }
  Numbers rnd(req.seed);
  std::vector<Point> points;
  for (int i = 0; i < req.samples; ++i) points.push_back(makePoint(rnd, i));
  // Comes before the records and the camera are made, because the corner layout moves points.
  const std::vector<int> ids = layoutIds(req.ids, req.samples, req.seed, true, points);
  if (version < 0xd0000) {
    std::vector<QUtilsTest::FixtureRecord> records;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const Point& p = points[i];
      QUtilsTest::FixtureRecord r{};
      for (int k = 0; k < 3; ++k) {
        r.position[k] = p.position[k];
        r.normal[k] = p.normal[k];
        r.color[k] = p.colour[k];
        r.color2[k] = 0.5f * p.colour[k];
        r.dir[k] = p.normal[k];
      }
      r.radiusSq = 4.0f;
      r.flags = 1;
      r.neighbourDist = 1.0f;
      r.renderId = ids[i];
      r.storedNormal = QUtils::packDirection(p.normal[0], p.normal[1], p.normal[2]);
      records.push_back(r);
    }
    return writeBytes(out, QUtilsTest::qlmapFile(version, records), error) ? 0 : 1;
  }
  QUtils::IrradianceMap* map = QUtils::newIrradianceMap();
  if (!map) {
    error = "out of memory";
    return 1;
  }
  QUtils::IrradianceMapParams params = mapParams(req.camera, points);
  if (req.ids.kind != IdLayout::kSurface) params.renderIds = 2;
  map->setParams(params);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Point& p = points[i];
    QUtils::IrradSample s{};
    for (int k = 0; k < 3; ++k) {
      s.position[k] = p.position[k];
      s.normal[k] = p.normal[k];
    }
    // The square of radius 2, the disc radius that mapParams adds to the box.
    s.radiusSq = 4.0f;
    s.color = QUtils::encodeColor(p.colour[0], p.colour[1], p.colour[2]);
    s.color2 = QUtils::encodeColor(0.5f * p.colour[0], 0.5f * p.colour[1], 0.5f * p.colour[2]);
    s.packedNormal = QUtils::packDirection(p.normal[0], p.normal[1], p.normal[2]);
    s.setViewDir(p.normal[0], p.normal[1], p.normal[2]);
    s.renderId = ids[i];
    s.flags = 1;
    s.neighbourDist = 1.0f;
    map->insertSample(s, 0);
  }
  const int rc = map->saveToFile(out, nullptr);
  QUtils::deleteIrradianceMap(map);
  if (rc != 0) error = "saving failed";
  return rc != 0 ? 1 : 0;
}

int writeLightCacheFile(const char* out, const CacheRequest& req, std::string& error) {
  const std::uint32_t version = req.version ? req.version : 0xa0000;
  if (version < 0x10000 || version > 0xa0000 || (version & 0xffff)) {
    error = "unknown light cache version";
    return 1;
  }
  // Older versions are written without channels, whatever the request says. The limit of 64 fits
  // the mask below, which gives each channel one bit of a 64-bit number.
  const int channels = version == 0xa0000 ? req.channels : 0;
  if (channels < 0 || channels > 64) {
    error = "channels must lie in 0 ... 64";
    return 1;
  }
  Numbers rnd(req.seed);
  std::vector<Point> points;
  for (int i = 0; i < req.samples; ++i) points.push_back(makePoint(rnd, i));
  const std::vector<int> groups = layoutIds(req.ids, req.samples, req.seed, false, points);
  std::vector<QUtilsTest::LightRecord> records;
  for (int i = 0; i < req.samples; ++i) {
    const Point& p = points[static_cast<std::size_t>(i)];
    QUtilsTest::LightRecord r{};
    for (int k = 0; k < 3; ++k) {
      r.position[k] = p.position[k];
      r.normal[k] = p.normal[k];
      r.colour[k] = r.auxColour[k] = p.colour[k];
      r.colour2[k] = 0.5f * p.colour[k];
      r.direction[k] = r.direction2[k] = p.normal[k];
    }
    r.size = 1.0f;
    r.count = 100 + i % 50;
    r.auxCount = r.count;
    r.groupId = groups[static_cast<std::size_t>(i)];
    // Neighbouring samples get opposite channels: with 4 channels sample 0 has bits 0 and 2, mask
    // 5, and sample 1 has bits 1 and 3, mask 10. With a single channel each odd sample has mask 0.
    for (int c = 0; c < channels; ++c)
      if ((i + c) % 2 == 0) r.mask |= std::uint64_t(1) << c;
    for (int c = 0; c < 3 * channels; ++c) r.channels.push_back(0.1f * static_cast<float>(c % 7) + p.colour[c % 3]);
    records.push_back(std::move(r));
  }
  if (version < 0xa0000) return writeBytes(out, QUtilsTest::qllmapFile(version, records), error) ? 0 : 1;

  auto cache = std::make_unique<QUtils::LightMap>();
  // Set before the arrays are made, since newChannelArray is not passed the number of channels.
  cache->channelCount = channels;
  for (const auto& r : records) {
    QUtils::LightMapSample s = QUtilsTest::qllmapExpected(version, r, channels);
    // Only a sample with a mask gets an array, and that comes from the cache, not from the record;
    // the others keep null, which dumpCacheFile tests for.
    s.channelColours = nullptr;
    if (r.mask && channels > 0) {
      s.channelColours = cache->newChannelArray(0);
      for (int c = 0; c < 3 * channels; ++c) s.channelColours[c] = r.channels[static_cast<std::size_t>(c)];
    }
    cache->addSample(0, s);
  }
  const int rc = cache->save(out, nullptr);
  if (rc != 0) error = "saving failed";
  return rc != 0 ? 1 : 0;
}

namespace {

// Nine significant digits tell any two floats apart. The colour is printed as its stored
// mantissas, not as decoded values.
struct PrintSample final : QUtils::EnumIrradianceSamplesCallback {
  int enumSample(QUtils::IrradSample* s) override {
    std::printf("%.9g %.9g %.9g %d %d %d\n", static_cast<double>(s->position[0]), static_cast<double>(s->position[1]),
                static_cast<double>(s->position[2]), s->color.mantissa[0], s->color.mantissa[1],
                s->color.mantissa[2]);
    return 1;
  }
};

}  // namespace

int dumpCacheFile(const char* file, bool lightCache, std::string& cause) {
  if (!lightCache) {
    QUtils::IrradianceMap* map = QUtils::newIrradianceMap();
    if (!map || map->loadFromFile(file, 0, 0.0f) != 0) {
      auto* def = dynamic_cast<QUtils::DefIrradianceMap*>(map);
      // The text is copied out before the map that holds it is deleted. The cast also yields null
      // when no map was made.
      cause = def ? def->loadFault : "no memory for the map";
      QUtils::deleteIrradianceMap(map);
      return 1;
    }
    std::printf("map %d samples, version 0x%x\n", map->enumSamples(0, nullptr), map->getFileVersion());
    PrintSample print;
    map->enumSamples(0, &print);
    QUtils::deleteIrradianceMap(map);
    return 0;
  }
  auto cache = std::make_unique<QUtils::LightMap>();
  if (cache->load(file) != 0) {
    cause = cache->loadFault;
    return 1;
  }
  std::printf("light cache %d samples, %d channels\n", cache->tree.count(), cache->channelCount);
  for (auto* block = cache->tree.samples.firstBlock; block; block = block->next)
    for (int i = 0; i < block->used; ++i) {
      const QUtils::LightMapSample& s = block->elements[i];
      std::printf("%.9g %.9g %.9g count %d size %.9g group %d mask %llx", static_cast<double>(s.position[0]),
                  static_cast<double>(s.position[1]), static_cast<double>(s.position[2]), s.count,
                  static_cast<double>(s.size), s.groupId, static_cast<unsigned long long>(s.channelMask));
      // The array is tested in the loop condition, so a sample without one prints no colours. Each
      // channel has three values.
      for (int c = 0; s.channelColours && c < 3 * cache->channelCount; ++c)
        std::printf(" %.6g", static_cast<double>(s.channelColours[c]));
      std::printf("\n");
    }
  return 0;
}
