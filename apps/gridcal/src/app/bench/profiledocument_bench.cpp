// Filling the profile grid: 200 rows at focal length 0 whose photos are 10 MB JPEGs without Exif
// data are set and filled (each photo's Exif read), then sorted once and filled again, against 200
// Exif reads of the same files.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/doc/profiledocument.h"
#include "lensengine/exifreader.h"

namespace {

constexpr size_t kFileSize = 10u << 20;
constexpr int kRows = 200;

void put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// One 10 MB JPEG without an Exif block and kRows names of it (hard links, or copies where links
// cannot be made).
const std::vector<std::string>& photos() {
  static const std::vector<std::string> paths = [] {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "gridcal_bench_photos";
    std::filesystem::create_directories(folder);
    const std::string first = (folder / "photo000.jpg").string();
    std::vector<uint8_t> b = {0xFF, 0xD8};
    for (uint8_t marker : {0xDB, 0xC0, 0xC4, 0xDA}) {
      b.push_back(0xFF);
      b.push_back(marker);
      put16(b, 67);
      b.insert(b.end(), 65, 1);
    }
    std::mt19937 random(11);
    while (b.size() < kFileSize - 2) {
      const uint8_t v = uint8_t(random());
      b.push_back(v);
      if (v == 0xFF) b.push_back(0);
    }
    b.push_back(0xFF);
    b.push_back(0xD9);
    FILE* file = std::fopen(first.c_str(), "wb");
    std::fwrite(b.data(), 1, b.size(), file);
    std::fclose(file);
    std::vector<std::string> out = {first};
    for (int i = 1; i < kRows; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "photo%03d.jpg", i);
      const std::filesystem::path p = folder / name;
      std::error_code ec;
      std::filesystem::remove(p, ec);
      std::filesystem::create_hard_link(first, p, ec);
      if (ec) std::filesystem::copy_file(first, p);
      out.push_back(p.string());
    }
    return out;
  }();
  return paths;
}

void BM_SetProfileAndSort(benchmark::State& state) {
  DistortionProfile profile;
  profile.setCount(kRows);
  for (int i = 0; i < kRows; ++i) {
    profile[i] = CalibrationEntry();
    std::snprintf(profile[i].photoFile, sizeof profile[i].photoFile, "%s", photos()[i].c_str());
  }
  for (auto _ : state) {
    ProfileDocument doc;
    doc.setProfile(profile);
    for (int i = 0; i < kRows; ++i) doc.fillFocalLength(i, nullptr);
    doc.sortByColumn(-1, 1);
    for (int i = 0; i < kRows; ++i) doc.fillFocalLength(i, nullptr);
    benchmark::DoNotOptimize(doc.profile[0].focalLength);
  }
}

void BM_ExifReads(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& path : photos()) {
      ExifReader reader;
      benchmark::DoNotOptimize(reader.readFile(path.c_str()));
    }
  }
}

}  // namespace

BENCHMARK(BM_ExifReads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetProfileAndSort)->Unit(benchmark::kMillisecond);
