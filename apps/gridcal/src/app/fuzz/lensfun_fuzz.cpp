// Feeds bytes as a lensfun database: the lenses are listed, up to 64 of their calibrations
// converted and the first lens imported. A file that cannot be read says why; of the lenses
// listed, each is found by its label and among its name's sensors, and a name listed more than
// once lists only sensors (entries with a calibration).
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/lensfun/lensfunimport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("gridcal_lensfun_" + std::to_string(getpid()) + ".xml")).string();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return 0;
  bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
  if (std::fclose(file) != 0 || !written) return 0;
  LensfunDatabase db;
  if (!db.load(path.c_str())) {
    if (db.readFailure.empty() || db.lenses.count != 0 || db.nothingToImport().empty()) std::abort();
    return 0;
  }
  if (!db.readFailure.empty() || db.readFailureLine != 0) std::abort();
  for (int i = 0; i < db.lenses.count; ++i) {
    const LensfunLensEntry& lens = db.lenses[i];
    const LensfunLensEntry* byLabel = db.find(lens.label.ptr());
    if (byLabel == nullptr || std::strcmp(byLabel->label.ptr(), lens.label.ptr()) != 0) std::abort();
    const std::vector<const LensfunLensEntry*> same = db.sensors(lens.name.ptr());
    if (std::find(same.begin(), same.end(), &lens) == same.end()) std::abort();
    if (same.size() > 1 && (lens.distortions.count == 0 || std::strstr(lens.label.ptr(), " (crop ") == nullptr))
      std::abort();
  }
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
