// Scan conversion of the software rasterizer: near clip, lines, triangles, fans, splats,
// shaded triangles and the span-buffer filler.
#include <algorithm>
#include <cmath>
#include <vector>

#include "viewer/rasterizersw.h"

namespace QUtils {

namespace {

// The vector has unit length (3 * 1/3 = 1), so with unit normals the factor in shadeColor stays
// between 0 and 1.
constexpr float lightDir[3] = {0.57735026f, 0.57735026f, -0.57735026f};

bool finite3(const float* p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

// floor(v) as an int, saturated to [lo, hi]; NaN gives lo.
int floorClamp(float v, int lo, int hi) {
  // Both bounds are tested before the cast, because converting an out-of-range float to int is
  // undefined.
  if (!(v >= float(lo))) return lo;
  if (v >= float(hi)) return hi;
  return static_cast<int>(std::floor(v));
}

// The depth rule of the filled polygons: nearer by 0.4 % of w wins, within it the larger value.
inline void depthTieWrite(uint32_t& pixel, float& depth, float w, uint32_t value) {
  // Larger w is nearer. With w = 1 and a stored 0.998 the difference 0.002 is inside the 0.004
  // band, so the larger value wins; polygons at equal depth thus resolve the same way in either
  // drawing order.
  float d = w - depth;
  if (d > 0.004f * w || (d > -0.004f * w && pixel < value)) {
    pixel = value;
    depth = w;
  }
}

// Clip storage of 2·count + 1 vertices: on the stack up to 64, else per thread.
struct ClipBuffer {
  float local[64][3];
  float (*data)[3];
  explicit ClipBuffer(unsigned count) {
    // Clipping can emit a vertex and a crossing for each input vertex, hence the factor 2. A count
    // of 31 needs 63 entries and stays on the stack, 32 needs 65 and does not.
    size_t need = 2 * size_t(count) + 1;
    if (need <= 64) {
      data = local;
    } else {
      // All large buffers of a thread share this vector, so only one may be in use at a time: a
      // second would overwrite the first, or leave its data pointer dangling after a resize.
      thread_local std::vector<float> heap;
      if (heap.size() < need * 3) heap.resize(need * 3);
      data = reinterpret_cast<float(*)[3]>(heap.data());
    }
  }
};

// A triangle's vertices with N interpolated attributes (w first), walked row by row with
// the edge walkers sampled at Y = r + 1. span(row, xl, xr, attrsAtLeft, attrStepsInX).
template <int N, typename Span>
void walkTriangle(const float* const pos[3], const float attr[3][N], int height, Span&& span) {
  int top = 0;
  if (pos[0][1] > pos[1][1]) top = 1;
  if (pos[top][1] > pos[2][1]) top = 2;
  int bot = 0;
  if (pos[1][1] > pos[0][1]) bot = 1;
  if (pos[2][1] > pos[bot][1]) bot = 2;
  if (pos[top][1] >= float(height) || pos[bot][1] <= 0.0f) return;

  float x0 = pos[0][0], x1 = pos[1][0], x2 = pos[2][0];
  float y0 = pos[0][1], y1 = pos[1][1], y2 = pos[2][1];
  // den is twice the signed area. Dividing by it gives the constant change of an attribute per
  // pixel in x; for a degenerate triangle the quotient is not finite and the step becomes 0.
  float den = x0 * (y1 - y2) + x1 * (y2 - y0) + x2 * (y0 - y1);
  float stepX[N];
  for (int k = 0; k < N; ++k) {
    float num = attr[0][k] * (y1 - y2) + attr[1][k] * (y2 - y0) + attr[2][k] * (y0 - y1);
    float s = num / den;
    stepX[k] = std::isfinite(s) ? s : 0.0f;
  }

  // Both walkers start at the top vertex and go round the triangle in opposite directions, since
  // adding 2 modulo 3 steps back by one. From vertex 0 one heads for 2 and the other for 1, and
  // both stop at bot.
  struct Walker {
    int cur, step;
    float x, dx;
    float a[N], da[N];
  } walkers[2] = {{top, 2, 0, 0, {}, {}}, {top, 1, 0, 0, {}, {}}};

  int rStart = floorClamp(pos[top][1], 0, height);
  int rEnd = floorClamp(pos[bot][1], 0, height);
  // A triangle from y = 2.3 to 5.7 covers rows 2, 3 and 4, sampled at Y = 3, 4 and 5. No sample
  // lies below the bottom vertex, so each walker can reach an edge that spans Y.
  for (int r = rStart; r < rEnd; ++r) {
    float Y = float(r) + 1.0f;
    for (Walker& wk : walkers) {
      int from = wk.cur;
      bool moved = false;
      // One row may pass more than one vertex, so this loops until the edge's lower end is at or
      // below Y. Its upper end is then above Y, which keeps dy positive in the division that
      // follows.
      for (int guard = 0; guard < 3 && pos[wk.cur][1] < Y && wk.cur != bot; ++guard) {
        from = wk.cur;
        wk.cur = (wk.cur + wk.step) % 3;
        moved = true;
      }
      if (moved) {
        float dy = pos[wk.cur][1] - pos[from][1];
        // After a change of edge, position and attributes are computed afresh from the upper
        // vertex, so rounding from the previous edge is not carried on.
        float t = Y - pos[from][1];
        wk.dx = (pos[wk.cur][0] - pos[from][0]) / dy;
        wk.x = pos[from][0] + t * wk.dx;
        for (int k = 0; k < N; ++k) {
          wk.da[k] = (attr[wk.cur][k] - attr[from][k]) / dy;
          wk.a[k] = attr[from][k] + t * wk.da[k];
        }
      } else {
        wk.x += wk.dx;
        for (int k = 0; k < N; ++k) wk.a[k] += wk.da[k];
      }
    }
    // Sides are chosen by x on each row, so the winding of the triangle does not matter here.
    const Walker& left = walkers[0].x <= walkers[1].x ? walkers[0] : walkers[1];
    const Walker& right = &left == &walkers[0] ? walkers[1] : walkers[0];
    span(r, left.x, right.x, left.a, stepX);
  }
}

// Twice the signed area in x and y, computed in double to limit cancellation between nearby
// coordinates. (0,0), (1,0), (0,1) gives +1; the culling tests keep only values of -1e-6 or less.
double areaTerm(const float* a, const float* b, const float* c) {
  return (double(b[0]) - a[0]) * (double(c[1]) - a[1]) - (double(c[0]) - a[0]) * (double(b[1]) - a[1]);
}

}  // namespace

float RasterizerSW::dot3(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The absolute value lights both sides of a surface alike, so reversing a normal changes nothing.
void RasterizerSW::shadeColor(const float normal[3], const float color[3], float out[3]) {
  float k = std::fabs(dot3(normal, lightDir));
  for (int i = 0; i < 3; ++i) out[i] = color[i] * k;
}

// Walks the polygon edge by edge, keeping each vertex with -dot(p, normal) >= offset and adding a
// point wherever an edge crosses the plane. Order is preserved. out must not overlap in and needs
// room for up to 2 * count vertices.
unsigned RasterizerSW::clipPolygonToPlane(const float (*in)[3], unsigned count, float (*out)[3],
                                          const float normal[3], float offset) {
  unsigned n = 0;
  for (unsigned i = 0; i < count; ++i) {
    unsigned j = (i + 1) % count;
    float si = -dot3(in[i], normal);
    float sj = -dot3(in[j], normal);
    bool insideI = si >= offset;
    bool insideJ = sj >= offset;
    if (insideI) {
      for (int k = 0; k < 3; ++k) out[n][k] = in[i][k];
      ++n;
    }
    if (insideI != insideJ) {
      // The two ends lie on different sides, so sj - si can't be zero. With si = 3, sj = 1 and
      // offset = 2, t is (2 - 3) / (1 - 3) = 0.5.
      float t = (offset - si) / (sj - si);
      for (int k = 0; k < 3; ++k) out[n][k] = in[i][k] + (in[j][k] - in[i][k]) * t;
      ++n;
    }
  }
  return n;
}

// Clips in world space, projects the result and hands it to the line, triangle, fan or span filler
// according to fillMode, spanMode and the vertex count. value is written to the pixels as it
// stands, be it a colour or an id.
void RasterizerSW::rasterizePolygon(const float (*vertices)[3], unsigned count, uint32_t value, bool cullAllowed) {
  if (count < 3 || !camera || !colorBuffer) return;
  const PinholeCamera& cam = *camera;
  float plane[3];
  for (int i = 0; i < 3; ++i)
    plane[i] = static_cast<float>(cam.position[i] + double(cam.forward[i]) * (0.001 * double(farDistance)));
  // The clipper negates its dot product, so passing -forward makes it compare depth along forward.
  // The plane lies at a thousandth of farDistance, and clipping comes first so that nothing nearer
  // reaches projectPoint.
  float normal[3] = {-cam.forward[0], -cam.forward[1], -cam.forward[2]};
  ClipBuffer clip(count);
  unsigned n = clipPolygonToPlane(vertices, count, clip.data, normal, dot3(plane, cam.forward));
  if (n < 3) return;
  float (*v)[3] = clip.data;
  for (unsigned i = 0; i < n; ++i) {
    float p[3];
    cam.projectPoint(p, v[i]);
    for (int k = 0; k < 3; ++k) v[i][k] = p[k];
  }
  // Outline mode returns before the facing test, so back faces are outlined too.
  if (fillMode != 1) {
    for (unsigned i = 0; i < n; ++i) rasterizeLine(v[i], v[(i + 1) % n], value);
    return;
  }
  // Facing is judged from the first three projected vertices. The negated comparison also rejects
  // a NaN area.
  if (cullAllowed && backfaceCulling && !(areaTerm(v[0], v[1], v[2]) <= -1e-6)) return;
  if (n == 3 && !spanMode)
    fillTriangle(v[0], v[1], v[2], value, false);
  else if (!cullAllowed || !spanMode)
    fillTriangleFan(v, n, value);
  else
    fillPolygonSpans(v, n, value);
}

void RasterizerSW::rasterizeLine(const float p0in[3], const float p1in[3], uint32_t value) {
  Target t = target();
  if (!t.color || !finite3(p0in) || !finite3(p1in)) return;
  const float* p0 = p0in;
  const float* p1 = p1in;
  // Stepping along the longer axis moves the other coordinate by at most one pixel per step, which
  // leaves no gaps.
  bool yMajor = std::fabs(p0[1] - p1[1]) > std::fabs(p0[0] - p1[0]);
  int major = yMajor ? 1 : 0, minor = 1 - major;
  int eMax = yMajor ? height : width;
  int other = yMajor ? width : height;
  if (p0[major] > p1[major]) std::swap(p0, p1);
  float a0 = p0[major], a1 = p1[major];
  float len = a1 - a0;
  if (!(len >= 1e-6f)) return;
  float s = std::floor(a0), e = std::floor(a1);
  if (s > float(eMax) || e < 0.0f) return;
  float m = (p1[minor] - p0[minor]) / len;
  float k = (p1[2] - p0[2]) / len;
  // The walk starts at the whole pixel at or before the endpoint, so both values are extrapolated
  // back to it. With a0 = 2.25, slope 0.5 and minor coordinate 10, mc starts at 9.875.
  float mc = (s - a0) * m + p0[minor];
  float w = (s - a0) * k + p0[2];
  // Steps before pixel 0 are taken in one go: s = -3 adds three slopes to mc and w.
  if (s < 0.0f) {
    mc += -s * m;
    w += -s * k;
    s = 0.0f;
  }
  int is = static_cast<int>(s);
  int ie = floorClamp(e, 0, eMax);
  for (int i = is; i < ie; ++i, mc += m, w += k) {
    // This skips instead of stopping, because a line that is outside now may still enter the
    // buffer later.
    if (!(mc >= 0.0f) || !(mc < float(other))) continue;
    int j = static_cast<int>(std::floor(mc));
    if (j >= other) continue;
    size_t idx = yMajor ? size_t(i) * size_t(width) + size_t(j) : size_t(j) * size_t(width) + size_t(i);
    // Equal depth passes, so a line lying exactly in a polygon drawn earlier stays visible.
    if (w >= t.depth[idx]) {
      t.color[idx] = value;
      t.depth[idx] = w;
    }
  }
}

void RasterizerSW::fillTriangle(const float p0[3], const float p1[3], const float p2[3], uint32_t value, bool cull) {
  if (!target().color || !finite3(p0) || !finite3(p1) || !finite3(p2)) return;
  if (cull && backfaceCulling && !(areaTerm(p0, p1, p2) <= -1e-6)) return;
  const float* pos[3] = {p0, p1, p2};
  const float attr[3][1] = {{p0[2]}, {p1[2]}, {p2[2]}};
  walkTriangle<1>(pos, attr, height, [&](int r, float xl, float xr, const float* a, const float* d) {
    fillSpan(xl, xr, r, a[0], d[0], value);
  });
}

void RasterizerSW::fillSpan(float xl, float xr, int row, float w, float dw, uint32_t value) {
  Target t = target();
  if (!t.color || row < 0 || row >= height) return;
  if (!(xr >= 0.0f) || !(xl < float(width))) return;
  float fl = std::floor(xl);
  int start = 0;
  // A span starting off the left side has w moved on to column 0: xl = -2.5 floors to -3, which
  // adds three steps.
  if (fl < 0.0f)
    w += -fl * dw;
  else
    start = static_cast<int>(fl);
  // The end column is excluded. If two spans meet at x = 4.6, the first stops after column 3 and
  // the second begins at column 4, so the shared pixel is drawn once.
  int end = floorClamp(xr, 0, width);
  uint32_t* c = t.color + size_t(row) * size_t(width);
  float* z = t.depth + size_t(row) * size_t(width);
  for (int x = start; x < end; ++x, w += dw) depthTieWrite(c[x], z[x], w, value);
}

// Joins v[0] to each following pair of vertices, which covers the outline correctly for convex
// polygons.
void RasterizerSW::fillTriangleFan(const float (*v)[3], unsigned count, uint32_t value) {
  if (fillMode != 1 || count < 3) return;
  for (unsigned i = 2; i < count; ++i) {
    if (spanMode) {
      const float tri[3][3] = {{v[0][0], v[0][1], v[0][2]},
                               {v[i - 1][0], v[i - 1][1], v[i - 1][2]},
                               {v[i][0], v[i][1], v[i][2]}};
      fillPolygonSpans(tri, 3, value);
    } else {
      fillTriangle(v[0], v[i - 1], v[i], value, true);
    }
  }
}

void RasterizerSW::drawLine(const float a[3], const float b[3], const float color[3]) {
  if (!camera) return;
  float pa[3], pb[3];
  camera->projectPoint(pa, a);
  camera->projectPoint(pb, b);
  rasterizeLine(pa, pb, packColor(color));
}

void RasterizerSW::drawShadedLine(const float a[3], const float b[3], const float*, const float*,
                                  const float color[3]) {
  drawLine(a, b, color);
}

void RasterizerSW::drawTriangle(const float a[3], const float b[3], const float c[3], const float color[3]) {
  const float v[3][3] = {{a[0], a[1], a[2]}, {b[0], b[1], b[2]}, {c[0], c[1], c[2]}};
  rasterizePolygon(v, 3, packColor(color), true);
}

void RasterizerSW::drawPolygon(const float (*vertices)[3], unsigned count, const float color[3]) {
  if (count < 3) return;
  rasterizePolygon(vertices, count, packColor(color), false);
}

// The id goes into the colour buffer unpacked, so reading a pixel gives it back directly. Where
// depths tie, the larger id wins.
void RasterizerSW::drawPickPolygon(const float (*vertices)[3], unsigned count, uint32_t id) {
  if (count < 3) return;
  rasterizePolygon(vertices, count, id, true);
}

void RasterizerSW::drawQuads(const float (*vertices)[3], unsigned count, const float color[3]) {
  drawPickPolygon(vertices, count, packColor(color));
}

// Draws a square of 2 * radius + 1 pixels a side, all at the depth of the projected centre; radius
// 0 gives a single pixel.
void RasterizerSW::drawPoint(const float point[3], int radius, const float color[3]) {
  Target t = target();
  if (!t.color || !camera || radius < 0) return;
  float p[3];
  camera->projectPoint(p, point);
  if (!finite3(p)) return;
  uint32_t value = packColor(color);
  // Only offsets whose pixel can lie in the buffer (one spare each side for rounding).
  auto range = [&](float c, int extent, int& lo, int& hi) {
    double rad = double(radius);
    // The clamps go one past the radius so that a point out of reach yields an empty range. For c
    // = -10, radius 3 and extent 100, lo is 4 and hi is 3.
    double l = std::clamp(std::floor(-double(c)) - 1.0, -rad, rad + 1.0);
    double h = std::clamp(std::ceil(double(extent) - double(c)) + 1.0, -rad - 1.0, rad);
    lo = static_cast<int>(l);
    hi = static_cast<int>(h);
  };
  int dxLo, dxHi, dyLo, dyHi;
  range(p[0], width, dxLo, dxHi);
  range(p[1], height, dyLo, dyHi);
  if (dxLo > dxHi || dyLo > dyHi) return;
  for (int dx = dxLo; dx <= dxHi; ++dx) {
    float px = p[0] + float(dx);
    if (!(px >= 0.0f) || !(px < float(width))) continue;
    int ix = std::min(static_cast<int>(std::floor(px)), width - 1);
    for (int dy = dyLo; dy <= dyHi; ++dy) {
      float py = p[1] + float(dy);
      if (!(py >= 0.0f) || !(py < float(height))) continue;
      int iy = std::min(static_cast<int>(std::floor(py)), height - 1);
      size_t idx = size_t(iy) * size_t(width) + size_t(ix);
      if (p[2] > t.depth[idx]) {
        t.color[idx] = value;
        t.depth[idx] = p[2];
      }
    }
  }
}

void RasterizerSW::drawShadedTriangle(const float a[3], const float b[3], const float c[3], const float na[3],
                                      const float nb[3], const float nc[3], const float color[3]) {
  if (!target().color || !camera) return;
  float p[3][3];
  camera->projectPoint(p[0], a);
  camera->projectPoint(p[1], b);
  camera->projectPoint(p[2], c);
  if (!finite3(p[0]) || !finite3(p[1]) || !finite3(p[2])) return;
  const float* normals[3] = {na, nb, nc};
  // Slot 0 holds w and slots 1 to 3 the lit colour. Lighting is done per vertex and then
  // interpolated, and the span callback relies on this order when it passes d + 1 as the colour
  // steps.
  float attr[3][4];
  for (int i = 0; i < 3; ++i) {
    attr[i][0] = p[i][2];
    shadeColor(normals[i], color, &attr[i][1]);
  }
  const float* pos[3] = {p[0], p[1], p[2]};
  walkTriangle<4>(pos, attr, height, [&](int r, float xl, float xr, const float* at, const float* d) {
    // fillShadedSpan advances the colour in place, so it gets a copy and the walker's own values
    // stay intact.
    float col[3] = {at[1], at[2], at[3]};
    fillShadedSpan(xl, xr, r, at[0], d[0], col, d + 1);
  });
}

void RasterizerSW::fillShadedSpan(float xl, float xr, int row, float w, float dw, float color[3], const float dc[3]) {
  Target t = target();
  if (!t.color || row < 0 || row >= height) return;
  if (!(xr >= 0.0f) || !(xl < float(width))) return;
  float fl = std::floor(xl);
  int start = 0;
  if (fl < 0.0f) {
    w += -fl * dw;
    for (int k = 0; k < 3; ++k) color[k] += -fl * dc[k];
  } else {
    start = static_cast<int>(fl);
  }
  int end = floorClamp(xr, 0, width);
  size_t base = size_t(row) * size_t(width);
  for (int x = start; x < end; ++x) {
    // The test is strict and has no tolerance band, so at equal depth the pixel already there
    // stays, unlike in fillSpan.
    if (w > t.depth[base + size_t(x)]) {
      t.color[base + size_t(x)] = packColor(color);
      t.depth[base + size_t(x)] = w;
    }
    w += dw;
    for (int k = 0; k < 3; ++k) color[k] += dc[k];
  }
}

void RasterizerSW::resetSpanRows(int first, int last) {
  if (!spanExtents) return;
  first = std::max(first, 0);
  last = std::min(last, height - 1);
  for (int r = first; r <= last; ++r) {
    // These values mark a row as empty: addSpanPoint takes a left end above 1e6 to mean that its
    // point is the first, and fillSpanRows skips such rows.
    spanExtents[2 * r] = 1e7f;
    spanExtents[2 * r + 1] = -100.0f;
  }
}

void RasterizerSW::addSpanPoint(int row, float x, float w) {
  if (!spanExtents || row < 0 || row >= height || !std::isfinite(x)) return;
  float& l = spanExtents[2 * row];
  float& r = spanExtents[2 * row + 1];
  if (l > 1e6f) {
    l = r = x;
    spanDepths[2 * row] = spanDepths[2 * row + 1] = w;
    return;
  }
  if (x < l) {
    l = x;
    spanDepths[2 * row] = w;
  }
  if (x > r) {
    r = x;
    spanDepths[2 * row + 1] = w;
  }
}

void RasterizerSW::addSpanEdge(const float a[3], const float b[3]) {
  if (!spanExtents || !finite3(a) || !finite3(b)) return;
  // Clamping to -1 and height gives an edge wholly above or below the buffer the same row at both
  // ends, so it is dropped below.
  int ra = floorClamp(a[1], -1, height), rb = floorClamp(b[1], -1, height);
  if (ra == rb) {
    if (ra >= 0 && ra < height && std::fabs(a[1] - b[1]) > 0.3f) {
      addSpanPoint(ra, a[0], a[2]);
      addSpanPoint(ra, b[0], b[2]);
    }
    return;
  }
  const float* u = a[1] <= b[1] ? a : b;
  const float* l = a[1] <= b[1] ? b : a;
  float dy = l[1] - u[1];
  float dxdy = (l[0] - u[0]) / dy;
  // 1/w, not w, is interpolated along the edge. Between w = 1 and w = 0.5 the reciprocals are 1
  // and 2, so the middle is 1 / 1.5 = 0.667 and not 0.75.
  float du = 1.0f / u[2], dl = 1.0f / l[2];
  float dddy = (dl - du) / dy;
  int r0 = floorClamp(u[1], 0, height - 1), r1 = floorClamp(l[1], 0, height - 1);
  for (int r = r0; r <= r1; ++r) {
    // The first row usually lies above the upper end, so t is clamped to the edge: with u[1] =
    // 2.6, row 2 would give -0.6 and uses the endpoint instead.
    float t = std::clamp(float(r) - u[1], 0.0f, dy);
    float dist = du + t * dddy;
    addSpanPoint(r, u[0] + t * dxdy, 1.0f / dist);
  }
}

void RasterizerSW::fillSpanRows(int first, int last, uint32_t value) {
  Target t = target();
  if (!t.color || !spanExtents) return;
  first = std::max(first, 0);
  last = std::min(last, height - 1);
  for (int r = first; r <= last; ++r) {
    float xl = spanExtents[2 * r], xr = spanExtents[2 * r + 1];
    if (!(xl < float(width)) || !(xr >= 0.0f) || xl > 1e6f) continue;
    float fl = std::floor(xl), fr = std::floor(xr);
    // Rows less than one whole pixel wide are skipped, which also keeps the divisor of step from
    // being zero.
    if (fr - fl < 1.0f) continue;
    float dl = 1.0f / spanDepths[2 * r], dr = 1.0f / spanDepths[2 * r + 1];
    float step = (dr - dl) / (fr - fl);
    int x0 = floorClamp(xl, 0, width - 1), x1 = floorClamp(xr, 0, width - 1);
    // Starts at the first visible column: with fl = -4 and x0 = 0, four steps are added. Both x0
    // and x1 are filled, unlike the half-open range of fillSpan.
    float dist = dl + (float(x0) - fl) * step;
    size_t base = size_t(r) * size_t(width);
    for (int x = x0; x <= x1; ++x, dist += step) {
      if (!(dist > 0.001f)) continue;
      depthTieWrite(t.color[base + size_t(x)], t.depth[base + size_t(x)], 1.0f / dist, value);
    }
  }
}

// The rows must be reset, then widened by every edge, then filled. Each row holds a single left
// and right end, so the shape should be convex, and the span arrays are shared by the whole
// rasterizer, so polygons must go through one at a time.
void RasterizerSW::fillPolygonSpans(const float (*v)[3], unsigned count, uint32_t value) {
  if (count < 3 || !spanExtents) return;
  float lo = 1e18f, hi = -1e18f;
  for (unsigned i = 0; i < count; ++i) {
    if (!finite3(v[i])) return;
    lo = std::min(lo, v[i][1]);
    hi = std::max(hi, v[i][1]);
  }
  int first = floorClamp(std::max(lo, -1e18f), 0, height - 1);
  int last = floorClamp(std::min(hi, 1e18f), 0, height - 1);
  resetSpanRows(first, last);
  for (unsigned i = 0; i < count; ++i) addSpanEdge(v[i], v[(i + 1) % count]);
  fillSpanRows(first, last, value);
}

// Overwrites colour without testing or updating depth. The corners may come in any order, and the
// far side is excluded: x from 1.5 to 4.2 fills columns 1 to 3.
void RasterizerSW::fillRect(const float p0[2], const float p1[2], const float color[3]) {
  Target t = target();
  if (!t.color) return;
  float xa = std::min(p0[0], p1[0]), xb = std::max(p0[0], p1[0]);
  float ya = std::min(p0[1], p1[1]), yb = std::max(p0[1], p1[1]);
  int x0 = floorClamp(xa, 0, width), x1 = floorClamp(xb, 0, width);
  int y0 = floorClamp(ya, 0, height), y1 = floorClamp(yb, 0, height);
  uint32_t value = packColor(color);
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) t.color[size_t(y) * size_t(width) + size_t(x)] = value;
}

void RasterizerSW::fillTriangleEdges(const float p0[3], const float p1[3], const float p2[3], uint32_t value) {
  Target t = target();
  if (!t.color || !finite3(p0) || !finite3(p1) || !finite3(p2)) return;
  double area = areaTerm(p0, p1, p2);
  if (backfaceCulling && !(area <= -1e-6)) return;
  int x0 = floorClamp(std::min({p0[0], p1[0], p2[0]}), 0, width);
  // The upper bound is exclusive, so 1 is added before flooring: a maximum of 5.2 gives 6 and
  // column 5 is still visited.
  int x1 = floorClamp(std::max({p0[0], p1[0], p2[0]}) + 1.0f, 0, width);
  int y0 = floorClamp(std::min({p0[1], p1[1], p2[1]}), 0, height);
  int y1 = floorClamp(std::max({p0[1], p1[1], p2[1]}) + 1.0f, 0, height);
  const float* v[3] = {p0, p1, p2};
  // Edge functions oriented so that the inside is positive for either winding.
  double sign = area < 0 ? -1.0 : 1.0;
  // ex and ey are the changes of an edge function per pixel in x and y, and e0 is its value at the
  // start of the row, so the loops need only additions.
  double ex[3], ey[3], e0[3];
  for (int i = 0; i < 3; ++i) {
    const float* a = v[i];
    const float* b = v[(i + 1) % 3];
    ex[i] = -(double(b[1]) - a[1]) * sign;
    ey[i] = (double(b[0]) - a[0]) * sign;
    e0[i] = (double(x0) - a[0]) * ex[i] + (double(y0) - a[1]) * ey[i];
  }
  for (int y = y0; y < y1; ++y) {
    double e[3] = {e0[0], e0[1], e0[2]};
    for (int x = x0; x < x1; ++x) {
      // All three must be strictly positive, so a pixel whose integer coordinates fall exactly on
      // an edge is left out. Depth is neither tested nor written.
      if (e[0] > 0 && e[1] > 0 && e[2] > 0) t.color[size_t(y) * size_t(width) + size_t(x)] = value;
      for (int i = 0; i < 3; ++i) e[i] += ex[i];
    }
    for (int i = 0; i < 3; ++i) e0[i] += ey[i];
  }
}

}  // namespace QUtils
