/*
 * Draws cached irradiance and light map samples as flat discs, coloured for display when K is 0 or
 * carrying the sample's index for picking when K is 1. Both public draw functions lead to
 * drawSamples, which walks the source with one callback or gives each worker its own callback and
 * slice of indices. walkFrom selects the walk by source type, and the callback turns a sample into
 * a drawDisc call. Settings, deletions and the rasterizer come from the global viewerState, which
 * workers read concurrently, so it must stay unchanged during a draw.
 */
#include "viewer/drawsamples.h"

#include <cmath>

#include "qutils/processors.h"
#include "qutils/threadmanager.h"
#include "store/irradsample.h"
#include "viewer/gldispatch.h"
#include "viewer/rasterizersw.h"
#include "viewer/viewerstate.h"

namespace {

constexpr int kThreadThreshold = 100;
constexpr int kMaxCorners = 32;

bool finite3(const float v[3]) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// Corner count for a disc of radius r at p: the quality, or with adaptive quality 4 to twice it.
int cornerCount(const float p[3], float r) {
  const ViewerState& vs = viewerState;
  int quality = vs.quality;
  if (!vs.adaptiveQuality) return quality;
  int most = 2 * quality;
  float dx = p[0] - vs.eye[0], dy = p[1] - vs.eye[1], dz = p[2] - vs.eye[2];
  float d = std::sqrt(dx * dx + dy * dy + dz * dz);
  // The count grows with the root of the radius and falls with the log of the distance. With
  // quality 16 (most 32), r 0.25, d about 20.1 and multiplier 1, it is 0.5 * 32 / 1 = 16. The 0.2
  // floor keeps the divisor positive close to the eye, where the log goes to zero or below.
  float c = std::ceil(std::sqrt(r) * float(most) / (std::fmax(std::log(d) / 3.0f, 0.2f) * vs.lodMultiplier));
  if (!(c <= float(most))) return most;  // also NaN
  if (c < 4.0f) return 4;
  return static_cast<int>(c);
}

// One disc of sample index at p with normal n and radius r; colour for the display pass.
template <int K>
void drawDisc(int index, const float p[3], const float n[3], float r, const float colour[3]) {
  ViewerState& vs = viewerState;
  // Indices past the end of the deleted set count as not deleted.
  if (index >= 0 && index < vs.deleted.count && vs.deleted.test(index)) return;
  // The negated comparison rejects a NaN radius as well as a negative one.
  if (!(r >= 0.0f) || !std::isfinite(r) || !finite3(p) || !finite3(n)) return;
  if (!vs.useDisplayLists) {
    // Culls by the disc's bounding sphere: it is dropped once its centre lies more than r behind a
    // plane.
    for (const FrustumPlane& plane : vs.frustum.planes) {
      double dot = double(plane.normal[0]) * p[0] + double(plane.normal[1]) * p[1] + double(plane.normal[2]) * p[2];
      if (-r > static_cast<float>(dot) + plane.offset) return;
    }
  }
  float t[3];
  // Builds a unit tangent from n and the larger of its y and z components, so the divisor cannot
  // vanish unless n does. For n = (0, -1, 0) the else branch gives t = (-1, 0, 0) and b = (0, 0,
  // -1). b has the length of n, so n must be unit length for a round disc.
  if (n[2] * n[2] + n[0] * n[0] > n[0] * n[0] + n[1] * n[1]) {
    float s = 1.0f / std::sqrt(n[0] * n[0] + n[2] * n[2]);
    t[0] = -n[2] * s;
    t[1] = 0.0f;
    t[2] = n[0] * s;
  } else {
    float s = 1.0f / std::sqrt(n[0] * n[0] + n[1] * n[1]);
    t[0] = n[1] * s;
    t[1] = -n[0] * s;
    t[2] = 0.0f;
  }
  if (!finite3(t)) return;  // a zero normal
  float b[3] = {n[1] * t[2] - n[2] * t[1], n[2] * t[0] - n[0] * t[2], n[0] * t[1] - n[1] * t[0]};

  if (vs.useOpenGL) QUtils::gl.LoadName(static_cast<GLuint>(index));
  int corners = cornerCount(p, r);
  // v has room for kMaxCorners, so a count outside 1 to 32 draws nothing.
  if (corners < 1 || corners > kMaxCorners) return;
  float v[kMaxCorners][3];
  for (int i = 0; i < corners; ++i) {
    float a = float(i) * 2.0f * 3.1415927f / float(corners);
    float rc = r * std::cos(a), rs = r * std::sin(a);
    for (int k = 0; k < 3; ++k) v[i][k] = p[k] + t[k] * rc + b[k] * rs;
  }
  if constexpr (K == 0)
    vs.rasterizer->drawQuads(v, unsigned(corners), colour);
  else
    vs.rasterizer->drawPickPolygon(v, unsigned(corners), static_cast<uint32_t>(index));
}

}  // namespace

template <int K>
int DrawSamplesCb<K>::enumSample(QUtils::IrradSample* sample) {
  // The counter advances even when drawDisc rejects the sample, which keeps index in step with the
  // walk.
  int index = firstIndex + counter;
  ++counter;
  float colour[3] = {0.0f, 0.0f, 0.0f};
  if constexpr (K == 0) {
    QUtils::decodeColor(sample->color, colour);
    for (float& c : colour) c *= viewerState.brightness;
  }
  const float radiusSq = displayRadius(viewerState.irradianceMap, index, sample->radiusSq);
  // The stored value is a squared radius and the disc gets a fifth of its root: 25 becomes 1.
  drawDisc<K>(index, sample->position, sample->normal, 0.2f * std::sqrt(radiusSq), colour);
  return std::uint32_t(counter) < limit;
}

template <int K>
bool DrawSamplesCb<K>::drawLightSample(const QUtils::LightMapSample& sample) {
  int index = firstIndex + counter;
  ++counter;
  float colour[3] = {0.0f, 0.0f, 0.0f};
  if constexpr (K == 0)
    for (int i = 0; i < 3; ++i) colour[i] = sample.colour[i] * viewerState.brightness;
  const float size = displayRadius(viewerState.lightCache, index, sample.size);
  drawDisc<K>(index, sample.position, sample.normal, std::sqrt(size), colour);
  return std::uint32_t(counter) < limit;
}

template <int K>
void walkLightMapSamples(QUtils::LightMap* cache, std::uint32_t start, DrawSamplesCb<K>& cb) {
  // The callback counts a sample before it tests the limit, so a limit of zero has to be caught
  // here or one disc would be drawn.
  if (std::uint32_t(cb.counter) >= cb.limit) return;
  auto* block = cache->tree.samples.firstBlock;
  std::uint64_t index = start;
  // Skips whole blocks until index falls inside one. With blocks holding 100 and 50 samples, start
  // 120 ends in the second block at index 20; a start past the end leaves block null and draws
  // nothing.
  while (block && index >= std::uint64_t(block->used)) {
    index -= std::uint64_t(block->used);
    block = block->next;
  }
  for (; block; block = block->next, index = 0)
    for (; index < std::uint64_t(block->used); ++index)
      if (!cb.drawLightSample(block->elements[index])) return;
}

namespace {

template <int K>
void walkFrom(QUtils::IrradianceMap* map, std::uint32_t start, DrawSamplesCb<K>& cb) {
  map->enumSamples(static_cast<int>(start), &cb);
}

template <int K>
void walkFrom(QUtils::LightMap* cache, std::uint32_t start, DrawSamplesCb<K>& cb) {
  walkLightMapSamples<K>(cache, start, cb);
}

// Draws on the calling thread, or split over the workers in the multi-threaded software mode.
template <int K, typename M>
void drawSamples(M* source, unsigned count) {
  ViewerState& vs = viewerState;
  if (!source || !vs.rasterizer || count == 0) return;
  // OpenGL drawing stays on the calling thread, and small sets are not split.
  if (vs.useOpenGL || !vs.multiThreadedSoftware || count < unsigned(kThreadThreshold) || !vs.drawThreads) {
    DrawSamplesCb<K> cb;
    walkFrom<K>(source, 0, cb);
    return;
  }
  int n = QUtils::getNumProcessors();
  if (n < 1) n = 1;
  auto* cbs = new DrawSamplesCb<K>[size_t(n)];
  DrawThreaded<M, DrawSamplesCb<K>> job(source, cbs, count);
  auto* sw = dynamic_cast<QUtils::RasterizerSW*>(vs.rasterizer);
  if (sw) {
    if (sw->workerCount() != n) sw->setWorkerCount(n);
    job.targets = sw;
  }
  // The job lives on this stack and uses cbs, so run must not return before the workers finish.
  // Merging comes after that, once their drawing is complete.
  vs.drawThreads->run(n, &job, nullptr, 0);
  if (sw) sw->mergeWorkers();
  delete[] cbs;
}

}  // namespace

template <typename M, typename Cb>
int DrawThreaded<M, Cb>::workerLoop(std::atomic<int>*, std::atomic<int>*, int i, int n) {
  if (n < 1 || i < 0 || i >= n) return 0;
  // The last worker also takes the remainder. 103 samples over 4 workers give starts 0, 25, 50, 75
  // and limits 25, 25, 25, 28. With fewer samples than workers slice is 0 and the last worker
  // draws them all.
  std::uint32_t slice = count / std::uint32_t(n);
  Cb& cb = cbs[i];
  cb.counter = 0;
  cb.firstIndex = static_cast<int>(std::uint32_t(i) * slice);
  cb.limit = slice + (i == n - 1 ? count % std::uint32_t(n) : 0);
  if (cb.limit == 0) return 0;
  // Binding must precede the walk, as the discs are drawn through the shared rasterizer pointer.
  if (targets) targets->bindWorker(i);
  walkFrom(map, std::uint32_t(i) * slice, cb);
  if (targets) QUtils::RasterizerSW::unbindWorker();
  return 0;
}

template <int K>
void drawIrradianceSamples(QUtils::IrradianceMap* map, unsigned count) {
  drawSamples<K>(map, count);
}

template <int K>
void drawLightMapSamples(QUtils::LightMap* cache, unsigned count) {
  drawSamples<K>(cache, count);
}

// The template bodies are in this source file, so the variants used elsewhere are instantiated
// here.
template class DrawSamplesCb<0>;
template class DrawSamplesCb<1>;
template class DrawThreaded<QUtils::IrradianceMap, DrawSamplesCb<0>>;
template class DrawThreaded<QUtils::IrradianceMap, DrawSamplesCb<1>>;
template class DrawThreaded<QUtils::LightMap, DrawSamplesCb<0>>;
template class DrawThreaded<QUtils::LightMap, DrawSamplesCb<1>>;
template void walkLightMapSamples<0>(QUtils::LightMap*, std::uint32_t, DrawSamplesCb<0>&);
template void walkLightMapSamples<1>(QUtils::LightMap*, std::uint32_t, DrawSamplesCb<1>&);
template void drawIrradianceSamples<0>(QUtils::IrradianceMap*, unsigned);
template void drawIrradianceSamples<1>(QUtils::IrradianceMap*, unsigned);
template void drawLightMapSamples<0>(QUtils::LightMap*, unsigned);
template void drawLightMapSamples<1>(QUtils::LightMap*, unsigned);
