// Irradiance map files: any bytes load, save and load again without a crash or a stray read.
#include <cstdint>
#include <cstdio>
#include <string>

#include "cachefuzz.h"
#include "store/irradiancemap.h"

namespace {
const uint32_t kVersions[13] = {0x10000, 0x20000, 0x30000, 0x40000, 0x50000, 0x60000, 0x70000,
                                0x80000, 0x90000, 0xa0000, 0xb0000, 0xc0000, 0xd0000};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string input = CacheFuzz::scratchName("qlmap_in");
  static const std::string output = CacheFuzz::scratchName("qlmap_out");
  if (!CacheFuzz::writeScratch(input, CacheFuzz::chooseVersion(data, size, kVersions, 13))) return 0;
  QUtils::IrradianceMap* map = QUtils::newIrradianceMap();
  if (!map) return 0;
  map->loadFromFile(input.c_str(), 0, 0.0f);
  QUtils::irradianceMapFileSizeMatches(input.c_str());
  QUtils::irradianceMapFileAnimationBlending(input.c_str());
  if (map->saveToFile(output.c_str(), nullptr) == 0) {
    const int count = map->enumSamples(0, nullptr);
    if (map->loadFromFile(output.c_str(), 0, 0.0f) != 0 || map->enumSamples(0, nullptr) != count) __builtin_trap();
  }
  QUtils::deleteIrradianceMap(map);
  std::remove(output.c_str());
  return 0;
}
