// Irradiance map files: any bytes load, save and load again without a crash or a stray read, and
// streaming them gives the load's result and cause (a cause exactly when it fails); maps of up to
// 2000 samples are then built, added incrementally into a fresh copy and looked up.
#include <cstdint>
#include <cstdio>
#include <string>

#include "cachefuzz.h"
#include "store/defirradiancemap.h"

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
  const int loaded = map->loadFromFile(input.c_str(), 0, 0.0f);
  {
    QUtils::DefIrradianceMap streamed;
    const std::string& fault = static_cast<QUtils::DefIrradianceMap*>(map)->loadFault;
    if (streamed.streamFromFile(input.c_str(), 0.0f, nullptr) != loaded || streamed.loadFault != fault ||
        fault.empty() != (loaded == 0))
      __builtin_trap();
  }
  QUtils::irradianceMapFileSizeMatches(input.c_str());
  QUtils::irradianceMapFileAnimationBlending(input.c_str());
  if (map->saveToFile(output.c_str(), nullptr) == 0) {
    const int count = map->enumSamples(0, nullptr);
    if (map->loadFromFile(output.c_str(), 0, 0.0f) != 0 || map->enumSamples(0, nullptr) != count) __builtin_trap();
  }
  const int count = map->enumSamples(0, nullptr);
  if (count > 0 && count <= 2000) {
    map->setParams(*map->getParams());
    map->build(0x7fff);
    QUtils::IrradianceMap* copy = QUtils::newIrradianceMap();
    if (copy) {
      copy->setParams(*map->getParams());
      copy->build(0);
      copy->addSamples(map, nullptr, 1);
      if (copy->enumSamples(0, nullptr) > count) __builtin_trap();
      QUtils::deleteIrradianceMap(copy);
    }
    const float points[3][3] = {{0, 0, 0}, {1, -2, 0.5f}, {1e3f, 0, -1e3f}};
    const float normal[3] = {0, 0, 1}, view[3] = {0, 0, -1};
    float colour[3];
    for (const auto& p : points) {
      map->interpolateAt(colour, 0, p, normal, view, 0.0f);
      map->interpolateAt(colour, 0, p, normal, view, 0.5f);
    }
  }
  QUtils::deleteIrradianceMap(map);
  std::remove(output.c_str());
  return 0;
}
