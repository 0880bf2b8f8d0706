// Feeds bytes as a lensfun database: the lenses are listed, up to 64 of their calibrations
// converted and the first lens imported.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/lensfun/lensfunimport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("gridcal_lensfun_" + std::to_string(getpid()) + ".xml")).string();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return 0;
  bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
  if (std::fclose(file) != 0 || !written) return 0;
  LensfunDatabase db;
  db.load(path.c_str());
  int converted = 0;
  for (int i = 0; i < db.lenses.count; ++i) {
    const QUtils::Table<int>& list = db.lenses[i].distortions;
    for (int j = 0; j < list.count && converted < 64; ++j, ++converted) db.convertEntry(list[j]);
  }
  if (db.hasCalibrations() && db.lenses[0].distortions.count <= 64) {
    DistortionProfile profile;
    db.import(db.lenses[0], profile);
  }
  return 0;
}
