/*
 * Ray-traces a small analytic scene into image buffers and measures how far two images differ. For
 * each pixel, makeFrame draws sample positions and light factors from random01, calls shadePoint
 * twice per sample, with and without the light factors, and averages the results into a noisy and
 * a clean region. Randomness is keyed by seed, frame, pixel and sample and no state is kept
 * between calls, so any frame can be made alone and comes out the same. The two comparison
 * functions work on any regions that carry a colour channel with id 126, which is the id newRegion
 * gives "RGB color".
 */
#include "scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "denoise/denoiseimage.h"
#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/regiondata.h"
#include "renderimage/renderelements.h"

namespace gwscene {

namespace {

struct V {
  double x, y, z;
};
V operator+(V a, V b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V operator-(V a, V b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V operator*(V a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double dot(V a, V b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// The vector must not be zero, as its length is divided by.
V normalise(V a) { return a * (1.0 / std::sqrt(dot(a, a))); }

struct Sphere {
  V centre;
  double radius;
  V albedo;
  double gloss;
};
const Sphere kSpheres[] = {{{0.0, 1.0, 4.0}, 1.0, {0.75, 0.3, 0.2}, 0.35}, {{2.2, 0.6, 5.0}, 0.6, {0.2, 0.5, 0.8}, 0.5}};
// Points from the surface towards the light. It must stay unit length: its dot product with a
// normal is used as a cosine, and hitSphere takes it as a ray direction.
const V kLight = normalise({-1.0, 2.0, -1.5});
constexpr double kWallZ = 7.0, kWallTop = 4.5;

// Distance along the ray to the sphere's near side, or -1. Solves t*t + 2bt + c = 0, which holds
// only for a unit d. Only the smaller root is tried, so a ray starting inside a sphere reports no
// hit. Example: from (0, 1, -2) along +z to the first sphere, b = -6, c = 35, disc = 1, t = 5.
double hitSphere(const Sphere& s, V o, V d) {
  const V oc = o - s.centre;
  const double b = dot(oc, d), c = dot(oc, oc) - s.radius * s.radius;
  const double disc = b * b - c;
  if (disc < 0) return -1;
  const double t = -b - std::sqrt(disc);
  return t > 1e-6 ? t : -1;
}

// Only spheres cast shadows. A point on a sphere is not shadowed by that same sphere, since the
// near root is then negative; its side turned from the light goes dark through the clamped cosine
// in shadePoint.
bool shadowed(V p) {
  for (const Sphere& s : kSpheres)
    if (hitSphere(s, p + kLight * 1e-4, kLight) > 0) return true;
  return false;
}

struct Channel {
  const char* name;
  int type;
};

// k counts pixels row by row, y * width + x. The channel's buffer must be allocated, and callers
// index up to three floats from the result.
float* pixel(QUtils::QLRegionData& region, int channel, int k) {
  return reinterpret_cast<float*>(region.channels[channel].buffer->element(k));
}

// Returns null when a channel buffer can't be allocated. The zero fill matters: makeFrame never
// writes some of its channels and relies on them reading as 0.
std::unique_ptr<QUtils::QLRegionData> newRegion(int w, int h, const std::vector<Channel>& channels) {
  auto region = std::unique_ptr<QUtils::QLRegionData>(new QUtils::QLRegionData);
  QUtils::ImageRect rect;
  rect.set(0, 0, w, h);
  region->setRegion(rect);
  region->setNumChannels(int(channels.size()));
  for (int i = 0; i < int(channels.size()); ++i) {
    const char* name = channels[size_t(i)].name;
    const int id = std::strcmp(name, "RGB color") == 0 ? 126 : QUtils::renderElementId(name);
    region->setChannelInfo(i, channels[size_t(i)].type, id, name);
  }
  region->allocateBuffers();
  for (int i = 0; i < region->channels.count; ++i) {
    region->allocateChannelBuffer(i);
    if (!region->channels[i].buffer) return nullptr;
    region->channels[i].buffer->fill(0);
  }
  return region;
}


// Variances of the random factors of the direct (uniform in [0.6, 1.4]) and ambient (uniform in
// [0.5, 1.5]) light of a sample.
constexpr float kDirectVariance = 0.8f * 0.8f / 12.0f, kAmbientVariance = 1.0f / 12.0f;

void put(float out[3], V v) { out[0] = float(v.x), out[1] = float(v.y), out[2] = float(v.z); }

}  // namespace

// The multiplied arguments are mixed in two rounds with wrapping 64-bit arithmetic. The top 53
// bits are then divided by 2^53, so the result is an exact double and at most 1 - 2^-53, never 1.
double random01(uint64_t seed, uint64_t a, uint64_t b, uint64_t c) {
  uint64_t z = seed * 0x9e3779b97f4a7c15ull ^ a * 0xbf58476d1ce4e5b9ull ^ b * 0x94d049bb133111ebull ^
               c * 0x2545f4914f6cdd1dull;
  for (int i = 0; i < 2; ++i) {
    z += 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
  }
  return double(z >> 11) / 9007199254740992.0;
}

// Tests the spheres, floor and wall in turn, with best holding the nearest distance so far, then
// shades that one hit. The noise factors touch only the light terms, so two calls at the same
// point give the same position, normal and filters.
Shade shadePoint(double px, double py, int width, int height, int frame, float directNoise, float ambientNoise) {
  Shade s;
  const double aspect = double(width) / double(height);
  const V eye = {-0.6 + 0.03 * frame, 1.6, -2.0};
  // v is flipped because py grows downwards. At 320x180, u runs from about -1.07 to 1.07 and v
  // from 0.6 at the top to -0.6.
  const double u = (2.0 * px / width - 1.0) * aspect * 0.6, v = (1.0 - 2.0 * py / height) * 0.6;
  // The 0.15 tilts the view down, so the horizon lies where v = 0.15, at row 67.5 of 180.
  const V d = normalise({u, v - 0.15, 1.0});

  double best = 1e30;
  V normal{0, 0, 1}, albedo{0, 0, 0};
  double gloss = 0.0;
  bool hit = false;
  for (const Sphere& sphere : kSpheres) {
    const double t = hitSphere(sphere, eye, d);
    if (t > 0 && t < best) {
      best = t;
      normal = normalise((eye + d * t) - sphere.centre);
      albedo = sphere.albedo;
      gloss = sphere.gloss;
      hit = true;
    }
  }
  // The floor is the plane y = 0, reached only by rays going down, and it ends at the wall.
  if (d.y < 0) {
    const double t = -eye.y / d.y;
    const V p = eye + d * t;
    if (t < best && p.z < kWallZ) {
      best = t;
      normal = {0, 1, 0};
      // Checker squares with a fine texture on top: hard albedo edges.
      const bool dark = (int(std::floor(p.x * 0.5)) + int(std::floor(p.z * 0.5))) & 1;
      // Ranges from 0.8 to 1.0, so the texture never hides the checker.
      const double grain = 0.9 + 0.1 * std::sin(p.x * 9.0) * std::sin(p.z * 7.0);
      albedo = dark ? V{0.15, 0.15, 0.18} * grain : V{0.8, 0.78, 0.7} * grain;
      gloss = 0.05;
      hit = true;
    }
  }
  if (d.z > 0) {
    const double t = (kWallZ - eye.z) / d.z;
    const V p = eye + d * t;
    if (t < best && p.y >= 0 && p.y < kWallTop) {
      best = t;
      normal = {0, 0, -1};
      // floor, unlike truncation, keeps stripes equally wide across x = 0: x = -0.3 gives -1, an
      // odd stripe, and x = 0.3 gives 0.
      const bool stripe = int(std::floor(p.x * 2.0)) & 1;
      albedo = stripe ? V{0.55, 0.6, 0.5} : V{0.45, 0.5, 0.42};
      gloss = 0.0;
      hit = true;
    }
  }
  // A sky ray leaves the filters and light terms at 0 and ignores both noise factors. Its position
  // is put 1000 units out and its normal faces the camera.
  if (!hit) {
    const double sky = 0.5 + 0.5 * std::max(0.0, v);
    put(s.background, V{0.35, 0.55, 0.9} * sky);
    put(s.position, eye + d * 1000.0);
    put(s.normal, d * -1.0);
    return s;
  }
  const V p = eye + d * best;
  put(s.position, p);
  put(s.normal, normal);
  put(s.diffuseFilter, albedo);
  put(s.reflectionFilter, V{gloss, gloss, gloss});
  const double lit = shadowed(p) ? 0.0 : std::max(0.0, dot(normal, kLight));
  const V direct = V{1.6, 1.5, 1.35} * (lit * directNoise);
  // Normals facing up get the full ambient light, the wall 0.6 of it and normals facing down 0.2.
  const V ambient = V{0.22, 0.25, 0.3} * ((0.6 + 0.4 * normal.y) * ambientNoise);
  put(s.lighting, V{albedo.x * direct.x, albedo.y * direct.y, albedo.z * direct.z});
  put(s.globalIllumination, V{albedo.x * ambient.x, albedo.y * ambient.y, albedo.z * ambient.z});
  // Mirrors the view ray about the normal and compares it with the light. The highlight scales
  // with directNoise just as the diffuse light does, and makeFrame's variance depends on that.
  if (lit > 0 && gloss > 0) {
    const V r = d - normal * (2.0 * dot(d, normal));
    const double highlight = std::pow(std::max(0.0, dot(r, kLight)), 40.0) * 3.0 * gloss * directNoise;
    put(s.specular, V{highlight, highlight, highlight});
  }
  return s;
}

bool makeFrame(int w, int h, int f, int spp, int seed, bool elements, std::unique_ptr<QUtils::QLRegionData>& noisy,
               std::unique_ptr<QUtils::QLRegionData>& clean) {
  // The order is fixed: the code below addresses these channels by index, 0 to 5. Channels 6 and 7
  // keep their zero fill.
  std::vector<Channel> channels = {{"RGB color", 2},        {"noiseLevel", 1},       {"worldPositions", 5},
                                   {"worldNormals", 5},     {"diffuseFilter", 2},    {"reflectionFilter", 2},
                                   {"refractionFilter", 2}, {"defocusAmount", 1}};
  // These land at indices 8 to 11, in the same order as the rows of parts.
  if (elements)
    for (const char* n : {"lighting", "globalIllumination", "specular", "background"}) channels.push_back({n, 2});

  noisy = newRegion(w, h, channels);
  clean = newRegion(w, h, {{"RGB color", 2}});
  if (!noisy || !clean) return false;
  {
    std::vector<float> samples(size_t(spp) * 3);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int k = y * w + x;
        // The clean reference: the same sample positions without light noise or fireflies.
        double ref[3] = {0, 0, 0};
        float sum[12] = {};  // position, normal, diffuse, reflection filters
        float parts[4][3] = {};
        for (int i = 0; i < spp; ++i) {
          // Each sample owns eight counter values, of which 0 to 4 are used, so samples never
          // share a number. Sample 1's ambient factor, for example, uses 8 + 3 = 11.
          auto r = [&](int what) { return gwscene::random01(uint64_t(seed), uint64_t(f), uint64_t(k), uint64_t(i * 8 + what)); };
          float direct = float(0.6 + 0.8 * r(2)), ambient = float(0.5 + r(3));
          const bool firefly = r(4) < 1.0 / 4000.0;
          if (firefly) direct *= 40.0f;
          const double sx = x + r(0), sy = y + r(1);
          const gwscene::Shade s = gwscene::shadePoint(sx, sy, w, h, f, direct, ambient);
          const gwscene::Shade quiet = gwscene::shadePoint(sx, sy, w, h, f, 1, 1);
          for (int c = 0; c < 3; ++c) {
            sum[c] += s.position[c], sum[3 + c] += s.normal[c];
            sum[6 + c] += s.diffuseFilter[c], sum[9 + c] += s.reflectionFilter[c];
            parts[0][c] += s.lighting[c], parts[1][c] += s.globalIllumination[c];
            parts[2][c] += s.specular[c], parts[3][c] += s.background[c];
            // The light noise of the sample: what it adds to the noise-free shading at its position.
            ref[c] += double(quiet.lighting[c]) + quiet.globalIllumination[c] + quiet.specular[c] + quiet.background[c];
            // The variance the light noise gives this sample.
            const float lit = quiet.lighting[c] + quiet.specular[c], ambientPart = quiet.globalIllumination[c];
            // Scaling a value by a random factor multiplies the factor's variance by the value
            // squared. Direct light and specular share one factor, so they are added before
            // squaring; the ambient factor is independent, so its variance is added. With lit 0.5
            // and ambient 0.1 this is 0.01333 + 0.00083 = 0.01417.
            samples[size_t(i) * 3 + c] = lit * lit * kDirectVariance + ambientPart * ambientPart * kAmbientVariance;
          }
        }
        const float inv = 1.0f / float(spp);
        for (int c = 0; c < 3; ++c) pixel(*clean, 0, k)[c] = float(ref[c] / spp);
        float level = 0.0f;
        for (int c = 0; c < 3; ++c) {
          const float mean = (parts[0][c] + parts[1][c] + parts[2][c] + parts[3][c]) * inv;
          pixel(*noisy, 0, k)[c] = mean;
          pixel(*noisy, 2, k)[c] = sum[c] * inv;
          pixel(*noisy, 3, k)[c] = sum[3 + c] * inv;
          pixel(*noisy, 4, k)[c] = sum[6 + c] * inv;
          pixel(*noisy, 5, k)[c] = sum[9 + c] * inv;
          if (elements)
            for (int e = 0; e < 4; ++e) pixel(*noisy, 8 + e, k)[c] = parts[e][c] * inv;
          float var = 0.0f;
          for (int i = 0; i < spp; ++i) var += samples[size_t(i) * 3 + c] * inv;
          // var is the mean variance of one sample; dividing by spp again gives that of the
          // pixel's mean. With var 0.01417 and 4 samples the error is about 0.0595.
          const float error = std::sqrt(var / float(spp));
          const float spread = toFilterValue(mean + error) - toFilterValue(mean);
          level += spread * spread / 3.0f;
        }
        // Normals are averaged over the samples: bring them back to unit length.
        float* n = pixel(*noisy, 3, k);
        const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        if (len > 0)
          for (int c = 0; c < 3; ++c) n[c] /= len;
        pixel(*noisy, 1, k)[0] = 300.0f * level;
      }
  }
  return true;
}

// Returns a whole number from 0 to 255, e.g. 188 for 0.5. With this argument order in max, a NaN
// becomes 0.
double srgbByte(float v) {
  v = std::min(1.0f, std::max(0.0f, v));
  const double s = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(double(v), 1.0 / 2.4) - 0.055;
  return std::floor(s * 255.0 + 0.5);
}

bool colourPsnr(QUtils::QLRegionData& a, QUtils::QLRegionData& b, double& linearDb, double& srgbDb) {
  const int ca = a.findChannel(126), cb = b.findChannel(126);
  // Twelve bytes are the three floats read per pixel below. On failure the outputs are left
  // untouched.
  if (ca < 0 || cb < 0 || a.getWidth() != b.getWidth() || a.getHeight() != b.getHeight() ||
      !a.channels[ca].buffer || !b.channels[cb].buffer || a.channels[ca].buffer->bytesPerPixel < 12 ||
      b.channels[cb].buffer->bytesPerPixel < 12)
    return false;
  double linear = 0, srgb = 0;
  const int n = a.getWidth() * a.getHeight();
  for (int k = 0; k < n; ++k)
    for (int c = 0; c < 3; ++c) {
      const float x = pixel(a, ca, k)[c], y = pixel(b, cb, k)[c];
      linear += double(x - y) * double(x - y);
      const double d = srgbByte(x) - srgbByte(y);
      srgb += d * d;
    }
  linear /= 3.0 * n;
  srgb /= 3.0 * n;
  // Identical images have no error to divide by and get 999 instead of infinity. An error of 0.01
  // at peak 1 gives 20 dB.
  auto db = [](double mse, double peak) { return mse > 0 ? 10.0 * std::log10(peak * peak / mse) : 999.0; };
  linearDb = db(linear, 1.0);
  srgbDb = db(srgb, 255.0);
  return true;
}

// b is the reference that differences are divided by, so swapping the images can change the
// result.
bool colourCloseness(QUtils::QLRegionData& a, QUtils::QLRegionData& b, double tolerance, double& share,
                     double& largest) {
  const int ca = a.findChannel(126), cb = b.findChannel(126);
  if (ca < 0 || cb < 0 || a.getWidth() != b.getWidth() || a.getHeight() != b.getHeight() ||
      !a.channels[ca].buffer || !b.channels[cb].buffer || a.channels[ca].buffer->bytesPerPixel < 12 ||
      b.channels[cb].buffer->bytesPerPixel < 12)
    return false;
  const int n = a.getWidth() * a.getHeight();
  int64_t close = 0;
  largest = 0;
  for (int k = 0; k < n; ++k) {
    bool within = true;
    for (int c = 0; c < 3; ++c) {
      const double x = pixel(a, ca, k)[c], y = pixel(b, cb, k)[c];
      const double diff = std::fabs(x - y);
      // Values near 0 compare absolutely.
      const double relative = diff / std::max(std::fabs(y), 1e-4);
      // Written as a negated test so that a NaN fails the pixel. The absolute allowance affects
      // only this test: x = 5e-7 against y = 0 passes at any tolerance, yet still offers 0.005 to
      // largest.
      if (!(diff <= 1e-6 || relative <= tolerance)) within = false;
      if (!(relative <= largest)) largest = relative;  // a NaN counts as the largest
    }
    if (within) ++close;
  }
  share = n > 0 ? double(close) / n : 0.0;
  return true;
}

}  // namespace gwscene
