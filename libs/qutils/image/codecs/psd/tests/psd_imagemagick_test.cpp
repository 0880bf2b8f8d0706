// Merged images written by ImageMagick load equal to ImageMagick's own decode.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "image/codecs/psd/psddocument.h"
#include "psdtestutil.h"

namespace {

const char *kConvert = "/usr/bin/convert";
// Success means exit status 0; error output is dropped so that it does not clutter the test log.
bool run(const std::string &cmd) { return system((cmd + " 2>/dev/null").c_str()) == 0; }

// A file that cannot be opened gives an empty result, which the caller's size check turns into a
// failure.
Bytes readAll(const std::string &path) {
  Bytes out;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

TEST(PsdImageMagick, MergedImagesMatchItsDecode) {
  if (!std::filesystem::exists(kConvert)) GTEST_SKIP() << "imagemagick missing";
  const int w = 23, h = 9;
  auto dir = std::filesystem::temp_directory_path() / "qutils_psd_im";
  std::filesystem::create_directories(dir);
  const std::string src = (dir / "src.png").string();
  // The seed is fixed so that the generated picture can be repeated, and the noise keeps
  // neighbouring pixels from being equal.
  ASSERT_TRUE(run(std::string(kConvert) + " -seed 5 -size " + std::to_string(w) + "x" + std::to_string(h) +
                  " plasma:fractal +noise Random -depth 16 " + src));
  // ImageMagick cannot read its own indexed files: those are compared with the source.
  enum Reference { OwnDecode, Source };
  struct Case {
    const char *options;
    Reference reference;
    int tolerance;
  } cases[] = {
      {"-depth 8", OwnDecode, 0},
      {"-colorspace Gray -depth 8", OwnDecode, 0},
      {"-depth 16", OwnDecode, 0},
      {"-colorspace CMYK -depth 8", OwnDecode, 1},
      {"-colorspace Lab -depth 8", OwnDecode, 1},
      {"-type Palette -depth 8", Source, 1},
  };
  for (const auto &c : cases) {
    const std::string psd = (dir / "out.psd").string(), ref = (dir / "ref.rgb").string();
    ASSERT_TRUE(run(std::string(kConvert) + " " + src + " " + c.options + " -compress RLE " + psd)) << c.options;
    // The suffix [0] selects the first image of the file, the merged one, and leaves out any
    // layers.
    const std::string from = c.reference == Source ? src : psd + "[0]";
    // Two big-endian bytes per sample give 6 bytes per pixel, with the high byte first.
    ASSERT_TRUE(run(std::string(kConvert) + " " + from + " -colorspace sRGB -depth 16 -endian MSB rgb:" + ref))
        << c.options;
    Bytes reference = readAll(ref);
    ASSERT_EQ(reference.size(), size_t(w * h * 6)) << c.options;
    PsdDocument doc;
    PsdString none;
    ASSERT_EQ(LoadPSDImage(psd.c_str(), none, none, doc), 0) << c.options;
    int worst = 0;
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
        Rgba got = canvasAt(doc, y, x);
        for (int k = 0; k < 3; k++) {
          const uint8_t *p = &reference[size_t((y * w + x) * 6 + k * 2)];
          // The source has true 16-bit samples, so they are rounded to 8 bits: 65535 gives (65535
          // + 128) / 257 = 255. The program's own decode is compared by its high byte, which
          // equals the 8-bit value v when v was widened to v * 257.
          int expected = c.reference == Source ? (p[0] * 256 + p[1] + 128) / 257 : p[0];
          worst = std::max(worst, std::abs(got[size_t(k)] - expected));
        }
        EXPECT_EQ(got[3], 255);
      }
    }
    // The largest difference over all pixels is judged once per case, which avoids a failure
    // message for every pixel.
    EXPECT_LE(worst, c.tolerance) << c.options;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
