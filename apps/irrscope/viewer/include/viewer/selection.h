// Turning a window rectangle into selected samples: OpenGL's selection mode (hidden samples too,
// limited by the selection depth) or a pick pass read back pixel by pixel (visible samples only),
// optionally kept to the samples whose normals are close to the candidates' mean normal.
#pragma once

#include <cstdint>

#include "store/irradsample.h"
#include "store/lightmap.h"
#include "viewer/rasterizer3d.h"

namespace QUtils {
class RasterizerSW;
}

// A normal is similar when |normal . mean| >= 1 - similarNormalTolerance.
constexpr double similarNormalTolerance = 0.3;

// The normal of sample index of the current map (packedNormal) or light cache (direction);
// false when there is no such sample.
bool sampleNormal(std::uint32_t index, const QUtils::IrradSample*, float out[3]);
bool sampleNormal(std::uint32_t index, const QUtils::LightMapSample*, float out[3]);

// Sums the normals of the candidates.
template <typename T>
class PreSelectionCb : public QUtils::Rasterizer3D::SelectionCb {
 public:
  double normalSum[3] = {0.0, 0.0, 0.0};
  std::uint64_t count = 0;

  bool wantsHits() override { return true; }
  bool wantsNearestHit() override { return false; }
  void nearestHit(std::uint32_t) override {}
  void hit(std::uint32_t index) override;
  // (0, 0, 0) without candidates (or when their normals cancel out), else the unit mean.
  void meanNormal(float out[3]) const;
};

// Sets selection bits, with similarOnly only for normals close to meanNormal.
template <typename T>
class SetSelectionCb : public QUtils::Rasterizer3D::SelectionCb {
 public:
  float meanNormal[3] = {0.0f, 0.0f, 0.0f};
  bool similarOnly = false;

  bool wantsHits() override { return true; }
  bool wantsNearestHit() override { return false; }
  void nearestHit(std::uint32_t) override {}
  void hit(std::uint32_t index) override;
};

// Ends a pass without receiving anything.
class DummySelectionCb final : public QUtils::Rasterizer3D::SelectionCb {
 public:
  bool wantsHits() override { return false; }
  bool wantsNearestHit() override { return false; }
  void nearestHit(std::uint32_t) override {}
  void hit(std::uint32_t) override {}
};

// Receives the indices of read-back pixels.
class BaseCustomSelectionCb {
 public:
  virtual ~BaseCustomSelectionCb() = default;
  virtual void select(std::uint32_t index) = 0;
  // After each pass over the pixels.
  virtual void nextPass() = 0;
};

// Collects the mean normal in a first pass when similarNormals is set, then selects.
template <typename T>
class CustomSelectionCb final : public BaseCustomSelectionCb {
 public:
  CustomSelectionCb();
  void select(std::uint32_t index) override { current->hit(index); }
  void nextPass() override;

  PreSelectionCb<T> pre;
  SetSelectionCb<T> set;
  QUtils::Rasterizer3D::SelectionCb* current = nullptr;
};

// Adds the samples under the window rectangle x0..x1, y0..y1 (pixels, y downwards, ordered,
// ends included) to the selection through the current rasterizer. True when the window needs
// a refresh (the OpenGL paths drew into its back buffer).
bool selectViewRegion(int x0, int y0, int x1, int y1);

// The pixels of a finished software pick pass inside the rectangle (clipped to the buffer), all
// 32 bits as the index, passes times.
void readBackSoftware(const QUtils::RasterizerSW& raster, int x0, int y0, int x1, int y1, BaseCustomSelectionCb& cb,
                      int passes);
// The current OpenGL viewport's pixels of the buffer drawn into, RGBA composed into the index.
// Without alpha bits only the low 24 bits are used, and nothing is selected (false, with a line on
// standard output) when the cache has too many samples for them.
bool readBackGL(BaseCustomSelectionCb& cb, int passes);
