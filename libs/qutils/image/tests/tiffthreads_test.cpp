// TIFF loads on many threads at once, of damaged and sound files: each read keeps its own record
// of what libtiff reported.
// ctest-labels: threads
#include <gtest/gtest.h>
#include <tiffio.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "imagetestsupport.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/tiff.h"
#include "tifftestfiles.h"

using namespace imagetest;

TEST(TiffThreads, EachReadKeepsItsOwnRecordUnderConcurrentLoads) {
  TempDir dir;
  const std::string sound = dir.file("sound.tif"), damaged = dir.file("damaged.tif");
  tifftest::TiffSpec s;
  s.width = 64;
  s.height = s.rowsPerStrip = 10;
  s.bits = 1;
  s.photometric = PHOTOMETRIC_MINISWHITE;
  s.compression = COMPRESSION_CCITTFAX4;
  s.sample = [](int x, int y, int) { return uint64_t((x / 3 + y) % 5 == 0); };
  ASSERT_TRUE(tifftest::writeTiff(sound, s));
  // The same ten rows of data under a header of 400.
  std::vector<uint8_t> bytes = readFile(sound);
  tifftest::setTag(bytes, TIFFTAG_IMAGELENGTH, 400);
  tifftest::setTag(bytes, TIFFTAG_ROWSPERSTRIP, 400);
  writeFile(damaged, bytes);
  const std::string expected = "Fax4Decode: Premature EOL at line 10 of strip 0 (got 0, expected 64)";
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const bool bad = (i + t) % 2 == 0;
        FPImage image;
        const QUtils::ErrorChain result = LoadTIFFile((bad ? damaged : sound).c_str(), &image, nullptr);
        if (bad ? message(result) != expected || code(result) != 2 : code(result) != 0) ++wrong;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}
