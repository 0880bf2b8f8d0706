// The interpolation routines of an irradiance lookup: they turn the screened candidates of a query
// into one irradiance value (weighted average, least-squares plane, plane with Voronoi weights,
// triangle interpolation), plus the gradient estimate that bounds the sample spacing of the
// calculation pass. Pure functions of their inputs; no sample is changed.
#pragma once

#include "store/irradsample.h"
#include "store/kdtree.h"

namespace QUtils {

class QuilonContext2;

// Colour mapping seen by the gradient estimate.
class IrradMapColorMapper {
 public:
  virtual ~IrradMapColorMapper() = default;
  virtual void map(const float in[3], float out[3]) const = 0;
  virtual void derivative(const float in[3], float out[3]) const = 0;
};

// Without a render host (always here): map(c) = c x multiplier, derivative = multiplier.
class GradientColorMapping : public IrradMapColorMapper {
 public:
  GradientColorMapping(const float mult[3], const QuilonContext2* ctx)
      : multiplier{mult[0], mult[1], mult[2]}, context(ctx) {}
  void map(const float in[3], float out[3]) const override;
  void derivative(const float in[3], float out[3]) const override;

  float multiplier[3];
  const QuilonContext2* context;
};

// What a lookup passes to every routine. query.candidates hold IrradSample pointers, nearest first.
struct InterpolationInput {
  const float* viewDir;       // 3 floats
  const float* frameNormal;   // colours are corrected for this normal
  const float* lookupNormal;  // the tangent frame's normal
  const float* secondNormal;  // reference normal of the weights of routines 0, 1 and 3
  bool searchMode2;           // the kernel uses each sample's own radiusSq
  float* secondResult;        // optional: receives the interpolated color2
  float normalBase;           // 1 - normalThreshold, or normalThreshold itself for routine 2
  float viewCos;
  float time;
  float timeDependence;
  bool normalFree;
};

// Tangent frame of a normal: t1, t2 with n x t1 = t2.
void tangentFrame(const float n[3], float t1[3], float t2[3]);

// The sample's colour (second: color2) plus its rotational gradient dotted with
// unpacked packedNormal x target.
void correctedColor(const IrradSample& s, const float target[3], bool second, float rgb[3]);

// Distance kernel of x = d2 / rho clamped to [0, 1].
float distanceKernel(float d2, float rho);

// Weight of one candidate: kernel x view factor x geometry factor x time factor. rho is the
// kernel's squared radius, reference the geometry factor's normal, normalBase its exponent base.
float sampleWeight(const IrradSample& s, float d2, float rho, const float lookupPos[3], const float viewDir[3],
                   float viewCos, const float reference[3], float normalBase, float time, float timeDependence);

// Routine 0; normal-free inputs give the 1 - d2/R weights.
void interpolateWeightedAverage(const IrradianceQuery& query, const InterpolationInput& in, float rgb[3]);

// Routines 1 (voronoiWeights false) and 3 (true).
void interpolatePlane(const IrradianceQuery& query, const InterpolationInput& in, bool voronoiWeights,
                      float rgb[3]);

// Routine 2. Drops the candidates whose normal faces away (query.count shrinks), never
// interpolates color2 (the second result becomes black) and is not clamped.
void interpolateTriangle(IrradianceQuery& query, const InterpolationInput& in, float rgb[3]);

// Gradient of the colour plane around the lookup; 0 (meanIntensity untouched) for two candidates
// or fewer, 1e18 (mean 0) for a singular fit. mapping may be null. in.secondResult is not used.
float estimateGradient(const IrradianceQuery& query, const InterpolationInput& in,
                       const IrradMapColorMapper* mapping, float& meanIntensity);

// Determinants of the fits: Leibniz (single-precision products, double sum) and cofactors.
double leibnizDeterminant4(const float m[4][4]);
double cofactorDeterminant3(const double m[3][3]);

// Spare parts of the module, kept for other users.
// Adds one point (a, b) with value c and weight w to the 6 x 7 normal equations of the quadratic
// fit over (a^2, b^2, ab, a, b, 1); returns weightSum + w.
float accumulateQuadraticFit(float m[6][7], float a, float b, float c, float w, float weightSum);
// Row u += factor x row v over the seven columns.
void addScaledRow(float m[6][7], int u, int v, float factor);
void cross3(const double a[3], const double b[3], double out[3]);
double dot3(const double a[3], const double b[3]);
// All channels clamp(a / b, 0, 1).
void greyColor(float a, float b, float rgb[3]);
// Routine 2's projection (frame of direction, scaled by the query radius) and point location of
// the origin; indices are candidate positions (fixed corners negative). Returns the located
// squared circumradius times the query's squared radius.
float locateInTangentPlane(const IrradianceQuery& query, const float direction[3], int corners[3],
                           float weights[3]);
// Approximate bounding sphere of the candidates' positions; returns the radius.
float candidateBoundingSphere(const IrradianceQuery& query, float centre[3]);
// Area of the hull of the candidates projected on the query's tangent plane.
double projectedHullArea(const IrradianceQuery& query);

}  // namespace QUtils
