// Light cache files: any bytes read from memory and from a file, then save and load again,
// without a crash or a stray read; reading the file through gives the load's result, cause (a
// cause exactly when it fails) and answer whether it took every byte.
#include <cstdint>
#include <cstdio>
#include <string>

#include "cachefuzz.h"
#include "qutils/memstream.h"
#include "store/lightmap.h"

namespace {
const uint32_t kVersions[10] = {0x10000, 0x20000, 0x30000, 0x40000, 0x50000,
                                0x60000, 0x70000, 0x80000, 0x90000, 0xa0000};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string input = CacheFuzz::scratchName("qllmap_in");
  static const std::string output = CacheFuzz::scratchName("qllmap_out");
  const std::string bytes = CacheFuzz::chooseVersion(data, size, kVersions, 10);
  {
    PMemStream memory(4096);
    int written = 0;
    if (!bytes.empty()) memory.write(bytes.data(), static_cast<int>(bytes.size()), written);
    memory.seekSet(0);
    QUtils::LightMap map;
    map.readFile(memory);
  }
  if (!CacheFuzz::writeScratch(input, bytes)) return 0;
  QUtils::LightMap map;
  const int loaded = map.load(input.c_str());
  {
    QUtils::LightMap through;
    if (through.readThrough(input.c_str()) != loaded || through.loadFault != map.loadFault ||
        through.readWholeFile != map.readWholeFile || map.loadFault.empty() != (loaded == 0))
      __builtin_trap();
  }
  if (map.save(output.c_str(), nullptr) == 0) {
    QUtils::LightMap again;
    again.load(output.c_str());
  }
  std::remove(output.c_str());
  return 0;
}
