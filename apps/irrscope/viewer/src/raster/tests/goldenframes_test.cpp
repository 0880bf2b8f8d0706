// Whole frames of disc scenes against committed PPM frames. Each run writes the frame it drew as
// <name>.ppm and <name>.png into the working folder: copying the PPM to tests/data updates it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "discscene.h"
#include "qutils/image/png.h"
#include "viewer/rasterizersw.h"

using QUtils::RasterizerSW;

namespace {

constexpr int W = 80, H = 60;

std::string ppmOf(const RasterizerSW& r) {
  std::string out = "P6\n" + std::to_string(r.width) + " " + std::to_string(r.height) + "\n255\n";
  for (int i = 0; i < r.width * r.height; ++i) {
    uint32_t p = r.colorBuffer[i];
    out += char(p >> 16), out += char(p >> 8), out += char(p);
  }
  return out;
}

void compareWithGolden(const RasterizerSW& r, const std::string& name) {
  const std::string frame = ppmOf(r);
  std::ofstream(name + ".ppm", std::ios::binary) << frame;
  std::vector<uint32_t> opaque(r.colorBuffer, r.colorBuffer + W * H);
  for (uint32_t& p : opaque) p |= 0xFF000000u;
  IMGINFO info{};
  info.width = W, info.height = H;
  SavePNGFile((name + ".png").c_str(), &info, opaque.data());

  const std::string path = std::string(QUTILS_SOURCE_DIR) + "/apps/irrscope/viewer/tests/data/" + name + ".ppm";
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path << " is missing; this run's frame is " << name << ".ppm";
  const std::string golden{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_EQ(golden.size(), frame.size()) << name;
  size_t header = frame.size() - size_t(W * H * 3);
  int differ = 0, first = -1;
  for (int i = 0; i < W * H; ++i)
    if (golden.compare(header + size_t(3 * i), 3, frame, header + size_t(3 * i), 3) != 0) {
      if (first < 0) first = i;
      ++differ;
    }
  EXPECT_EQ(differ, 0) << name << ": first at (" << first % W << ", " << first / W << ")";
}

struct GoldenFrames : ::testing::Test {
  QUtils::PinholeCamera cam = discscene::camera(W, H);
  RasterizerSW r;
  void SetUp() override {
    r.setCamera(&cam);
    r.farDistance = 100.0f;
    r.resize(W, H, 1);
  }
  void drawDiscs(const std::vector<discscene::Disc>& discs, int quality, bool pick) {
    float v[32][3];
    for (size_t i = 0; i < discs.size(); ++i) {
      discscene::corners(discs[i], quality, v);
      if (pick)
        r.drawPickPolygon(v, unsigned(quality), uint32_t(i));
      else
        r.drawQuads(v, unsigned(quality), discs[i].color);
    }
  }
};

// The pick pass: white clear, ids as pixels, nearly coplanar discs settled by the larger id.
TEST_F(GoldenFrames, PickPass) {
  auto discs = discscene::scene(400, 5, 3.0f, 12.0f, 0.1f, 0.6f);
  const float white[3] = {1, 1, 1};
  r.setClearColor(white);
  r.setBackfaceCulling(true);
  r.beginFrame();
  drawDiscs(discs, 6, true);
  compareWithGolden(r, "raster_pick");
}

// The display pass with culled back faces, outlines, lines, splats and a shaded triangle, in
// both polygon fillers.
TEST_F(GoldenFrames, DisplayPass) {
  auto discs = discscene::scene(300, 9, 3.0f, 12.0f, 0.05f, 0.25f);
  for (size_t i = 0; i < discs.size(); i += 4)
    for (float& n : discs[i].normal) n = -n;  // facing away: culled
  for (bool spans : {false, true}) {
    r.setSpanMode(spans);
    const float clear[3] = {0.1f, 0.1f, 0.2f};
    r.setClearColor(clear);
    r.setBackfaceCulling(true);
    r.beginFrame();
    drawDiscs(discs, 16, false);
    r.setFillMode(0);
    float v[32][3];
    for (size_t i = 1; i < 40; i += 3) {
      discscene::corners(discs[i], 8, v);
      r.drawPolygon(v, 8, discs[i].color);
    }
    r.setFillMode(1);
    for (size_t i = 0; i + 1 < 30; ++i) r.drawLine(discs[i].center, discs[i + 1].center, discs[i].color);
    for (size_t i = 100; i < 140; ++i) r.drawPoint(discs[i].center, int(i % 3), discs[i].color);
    const float a[3] = {-1.2f, 6, -1}, b[3] = {0.3f, 6.5f, -0.8f}, c[3] = {-0.5f, 5.5f, 0.2f};
    const float na[3] = {0, -1, 0}, nb[3] = {1, 0, 0}, nc[3] = {0, 0.6f, 0.8f}, grey[3] = {0.9f, 0.8f, 0.7f};
    r.drawShadedTriangle(a, b, c, na, nb, nc, grey);
    compareWithGolden(r, spans ? "raster_display_spans" : "raster_display");
  }
}

// Discs around and behind the near plane (0.1 here) and behind the eye: cut, not wrapped.
TEST_F(GoldenFrames, NearPlane) {
  auto discs = discscene::scene(200, 13, -0.5f, 2.0f, 0.2f, 0.8f, 0.6f);
  r.beginFrame();
  drawDiscs(discs, 8, false);
  compareWithGolden(r, "raster_near");
}

}  // namespace
