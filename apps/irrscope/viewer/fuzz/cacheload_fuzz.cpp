// -load's choice of reader on any bytes under a map's name and another one: under a map's name a
// file that the map reader takes is a map, and a damaged map of a known version (refused by the
// map reader while it holds every record but at most the last one whole, as its layout tells) is
// never taken as a light cache; a light cache is taken only when its reading took every byte; and
// reading the file through, as -info does, chooses as loading it does, for the same cause.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "../../store/fuzz/cachefuzz.h"
#include "store/defirradiancemap.h"
#include "store/lightmap.h"
#include "viewer/consolemodes.h"

namespace {

const uint32_t kVersions[13] = {0x10000, 0x20000, 0x30000, 0x40000, 0x50000, 0x60000, 0x70000,
                                0x80000, 0x90000, 0xa0000, 0xb0000, 0xc0000, 0xd0000};

uint32_t word(const std::string& bytes, std::size_t at) {
  uint32_t v = 0;
  if (bytes.size() >= at + 4) std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// The file holds every record of its map layout but at most the last one whole.
bool allButTheLastRecord(const std::string& bytes) {
  static const int kOldSizes[10] = {56, 92, 96, 100, 112, 148, 148, 76, 80, 84};
  if (bytes.size() < 8) return false;
  const uint32_t version = word(bytes, 0), count = word(bytes, 4);
  if (count == 0 || (version & 0xffff) != 0 || version < 0x10000 || version > 0xd0000) return false;
  std::int64_t start = 8, size = 0;
  if (version <= 0xa0000) {
    size = kOldSizes[(version >> 16) - 1];
  } else {
    if (bytes.size() < 12) return false;
    start = 12 + std::int64_t(word(bytes, 8));
    size = 84;
  }
  const std::int64_t records = std::int64_t(bytes.size()) - start;
  return records >= (std::int64_t(count) - 1) * size && records <= std::int64_t(count) * size;
}

struct Choice {
  CacheFileReading kind;
  std::string fault;
};

Choice choose(const char* name, bool keep) {
  QUtils::IrradianceMap* map = nullptr;
  QUtils::LightMap* cache = nullptr;
  struct Nothing final : QUtils::EnumIrradianceSamplesCallback {
    int enumSample(QUtils::IrradSample*) override { return 1; }
  } nothing;
  bool lightWhole = false;
  const CacheFileReading kind = readCacheFile(
      name,
      [&] {
        map = QUtils::newIrradianceMap();
        if (!map) return -4;
        return keep ? map->loadFromFile(name, 0, 0.0f) : map->streamFromFile(name, 0.0f, &nothing);
      },
      [&](bool& whole) {
        cache = new QUtils::LightMap;
        const int r = keep ? cache->load(name) : cache->readThrough(name);
        whole = lightWhole = cache->readWholeFile;
        return r;
      });
  if (kind == CacheFileReading::kLightCache && !lightWhole) __builtin_trap();
  Choice out{kind, {}};
  if (kind == CacheFileReading::kRefused && map) out.fault = dynamic_cast<QUtils::DefIrradianceMap&>(*map).loadFault;
  if (kind == CacheFileReading::kRefused && out.fault.empty()) __builtin_trap();
  if (map) {
    map->clear();
    QUtils::deleteIrradianceMap(map);
  }
  if (cache) QUtils::deleteLightMap(cache);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string mapName = CacheFuzz::scratchName("cacheload") + ".qlmap";
  static const std::string otherName = CacheFuzz::scratchName("cacheload") + ".dat";
  const std::string bytes = CacheFuzz::chooseVersion(data, size, kVersions, 13);
  for (const std::string* name : {&mapName, &otherName}) {
    if (!CacheFuzz::writeScratch(*name, bytes)) return 0;
    const Choice kept = choose(name->c_str(), true), through = choose(name->c_str(), false);
    if (kept.kind != through.kind || kept.fault != through.fault) __builtin_trap();
    if (name == &mapName && kept.kind != CacheFileReading::kMap) {
      QUtils::IrradianceMap* map = QUtils::newIrradianceMap();
      const int read = map ? map->loadFromFile(name->c_str(), 0, 0.0f) : -4;
      if (map) map->clear();
      QUtils::deleteIrradianceMap(map);
      if (read == 0) __builtin_trap();
      if (kept.kind == CacheFileReading::kLightCache && allButTheLastRecord(bytes)) __builtin_trap();
    }
    std::remove(name->c_str());
  }
  return 0;
}
