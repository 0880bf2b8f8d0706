// ctest-labels: lensengine
// test-clones: 1
// Every run-time picked clone of the engine (the distorter's row work, the model's Newton steps,
// the Exif marker scan) gives the default clone's bytes on the same inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/tests/clones/clonetest.h"
#include "enginetestsupport.h"
#include "lensengine/exifreader.h"
#include "lensengine/imagedistorter.h"
#include "qutils/image/fpimage.h"
#include "tiffbytes.h"

using enginetest::makeParams;
using QUtilsTest::appendBytes;

namespace {

const DistortionParams kParams[] = {
    makeParams(1, -0.08, 0.02, 1, 0, 0),          // barrel: a zero ring
    makeParams(0.5, -0.6, 0.2, 1.5, 0.3, -0.2),   // rows no source row reaches
    makeParams(1.5, 0.45, 0.3, 1, 0, 0),          // magnified past the frame
    makeParams(1.05, -0.15, 0.03, 0.97, 0.1, -0.1),
    makeParams(1, NAN, 0, 1, 0, 0),
    makeParams(1, 1e30, -1e30, 1, 0, 0),
};

uint32_t nextRandom(uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  return seed >> 8;
}

FPImage noiseImage(int w, int h, uint32_t seed) {
  FPImage image;
  image.resize(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float c[4];
      for (float& v : c) v = float(nextRandom(seed) % 100000) / 37000.0f - 0.3f;
      image.setPixel(x, y, c[0], c[1], c[2], c[3]);
    }
  return image;
}

TEST(Clones, DistorterRowWork) {
  QUtilsTest::expectClonesGiveTheDefaultBytes("the distorter", {"avx512f", "avx2", "default"}, [] {
    std::string bytes;
    struct Pass {
      int direction, resampling, slow;
    };
    // The passes with cloned row work: the generic ones in both directions and the fast ones.
    const Pass passes[] = {{0, 0, 0}, {1, 0, 1}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}, {1, 1, 0}};
    struct Size {
      int w, h;
    };
    // Past one span of the row work (512), odd and even, a single row and column.
    for (const Size size : {Size{1031, 23}, Size{97, 64}, Size{1, 9}, Size{13, 1}}) {
      const FPImage source = noiseImage(size.w, size.h, uint32_t(size.w * 31 + size.h));
      for (const DistortionParams& p : kParams)
        for (const Pass& pass : passes) {
          DistortionProfile profile;
          CalibrationEntry e;
          e.params = p;
          e.flags = CalibrationEntry::FLAG_ANALYSED;
          enginetest::append(profile, e);
          DistortSettings s(profile, pass.direction, pass.resampling, 0.0f, nullptr);
          s.slowAlgorithm = pass.slow;
          FPImage out;
          EXPECT_FALSE(distortImage(source, s, out).isError());
          for (int y = 0; y < out.getHeight(); ++y) appendBytes(bytes, out.getPixel(0, y), std::size_t(out.getWidth()) * 4);
        }
    }
    return bytes;
  });
}

TEST(Clones, ModelRowInverse) {
  QUtilsTest::expectClonesGiveTheDefaultBytes("the distortion model", {"avx512f", "avx2", "default"}, [] {
    std::string bytes;
    for (const DistortionParams& p : kParams)
      for (int width : {640, 641}) {
        QUtils::MeasuredCameraDistortion model;
        model.setImageSize(width, 480);
        model.params = p;
        std::vector<double> xs;
        for (int x = -40; x <= width + 40; x += 1 + (x & 3)) xs.push_back(x + 0.25 * (x % 3));
        const int n = int(xs.size());
        std::vector<double> px(xs.size()), py(xs.size()), mx(xs.size()), my(xs.size());
        for (double y : {-3.0, 17.0, 240.0, 479.5}) {
          model.correctedToPhoto(y, xs.data(), n, px.data(), py.data());
          appendBytes(bytes, px.data(), px.size());
          appendBytes(bytes, py.data(), py.size());
          model.correctedToPhoto(y, xs.data(), n, px.data(), py.data(), mx.data(), my.data());
          appendBytes(bytes, mx.data(), mx.size());
          appendBytes(bytes, my.data(), my.size());
        }
      }
    return bytes;
  });
}

// JPEG-like files: entropy-coded runs (stuffed bytes, restart and fill markers, 0xFF at every
// alignment) between Exif segments and other segments, some cut short; the scan finds the
// markers, so the tags read show where it went.
TEST(Clones, ExifMarkerScan) {
  QUtilsTest::expectClonesGiveTheDefaultBytes("the Exif scan", {"avx512bw", "avx2", "sse2"}, [] {
    using exiftest::Bytes;
    std::string bytes;
    enginetest::TempDir dir;
    uint32_t seed = 7;
    for (int file = 0; file < 24; ++file) {
      Bytes b = {0xFF, 0xD8};
      const std::size_t size = 1 + nextRandom(seed) % (file < 8 ? 300 : 140000);
      while (b.size() < size) {
        const uint32_t r = nextRandom(seed) % 1000;
        if (r < 3) {
          const Bytes tiff = exiftest::TiffBuilder(r & 1).rational(37386, uint32_t(b.size()), 1 + r).build();
          const Bytes segment = exiftest::app1(exiftest::exifPayload(tiff));
          b.insert(b.end(), segment.begin(), segment.end());
        } else if (r < 5) {
          const Bytes other = {0xFF, uint8_t(0xE2 + r), 0x00, uint8_t(nextRandom(seed) % 40 + 2)};
          b.insert(b.end(), other.begin(), other.end());
        } else if (r < 60) {
          // Stuffed, restart, fill and standalone markers.
          const Bytes follow[] = {{0x00}, {0x00}, {0x00}, {0xD0}, {0xD7}, {0xFF, 0xD3}, {0x01}};
          const Bytes& f = follow[nextRandom(seed) % 7];
          b.push_back(0xFF);
          b.insert(b.end(), f.begin(), f.end());
        } else {
          b.push_back(uint8_t(nextRandom(seed) % 255));
        }
      }
      if (file % 3 != 0) {
        b.push_back(0xFF);
        b.push_back(0xD9);
      }
      exiftest::writeBytes(dir.file("scan.jpg"), b);
      ExifReader reader;
      bytes += reader.readFile(dir.file("scan.jpg").c_str()) ? "read " : "failed ";
      for (int i = 0; i < reader.getNumTags(); ++i) {
        int tag = 0;
        QUtils::CharString text;
        reader.getTagText(i, tag, text);
        bytes += std::to_string(tag) + "=" + (text.ptr() ? text.ptr() : "") + " ";
      }
      bytes += "\n";
    }
    return bytes;
  });
}

}  // namespace
