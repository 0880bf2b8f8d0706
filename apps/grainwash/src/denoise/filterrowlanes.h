// Rows of the CPU filter with vector lanes over neighbouring centres: every lane takes the
// samples of its own centre in the order of the plain loop and computes each of them with the
// plain loop's operations, so that every centre gets the bits of that loop. A band of
// consecutive rows shares the squared differences of the tap rows its patches have in common.
// The rows' inputs are planar copies of the rows their windows reach; the per-centre values come
// from the plain set-up.
#pragma once

#include <cstdint>
#include <vector>

#include "denoise/denoisefilter.h"

// The weighted sums of one centre's window and its samples' range.
struct FitSums {
  float sMin[3], sMax[3];
  float row0[4], row1[4], row2[4], row3[4];
  float rowC[3][4];
};

// Rows of one frame slot's inputs as planes of stride floats, pad floats of zeros before column
// 0 and after column width - 1. A row sits at row mod capacity, so that the rows a thread's next
// row shares with its last one stay; tags say which row each place holds for which job.
struct LanePlanes {
  // The three planes of a kind follow each other.
  enum Plane {
    Colour = 0,         // three planes
    Normal = 3,         // three planes
    NormalSquare = 6,   // |N|^2 of each pixel
    Position = 7,       // three planes
    Noise = 10,         // strength times the noise level
    GuideOk = 11,       // all bits set where the guide's sum is not below 1e-6, else 0
    Root = 12,          // three planes per filter kind: square roots (sqrtColor)
    NormalRun = 21,     // int32: the last column of the run from here whose normals are this one's, bit for bit
    BrightNext = 22,    // int32: the first column from here whose colour may exceed 1 (or NaN), W for none
    Kinds = 23
  };
  int capacity = 0, stride = 0, pad = 0, planes = 0, width = 0;
  int index[Kinds] = {};  // plane of each kind in a row, -1 when the slot lacks it
  uint64_t generation = 0;
  std::vector<int> tags;  // the row each place holds, -1 for none
  std::vector<uint8_t> zeroRoots;  // per place: bit f set when filter kind f's roots are all +0 in the row
  std::vector<float> data;

  bool has(int kind) const { return index[kind] >= 0; }
  // Column 0 of the first plane of a row.
  const float* rowBase(int row) const {
    return &data[size_t(row % capacity) * size_t(planes) * size_t(stride) + size_t(pad)];
  }
  float* at(int row, int kind) {
    return &data[(size_t(row % capacity) * size_t(planes) + size_t(index[kind])) * size_t(stride) + size_t(pad)];
  }
};

// What the lane loop of one row reads and writes. Centre arrays are indexed by x - xBegin and
// hold kRowLanePad more entries (inactive) than the row has centres.
struct LaneRow {
  static constexpr int kRowLanePad = 16;
  int W = 0, H = 0, y = 0, xBegin = 0, xEnd = 0;
  int frameCount = 1;
  bool several = false, singlePass = false;
  // Some pixels the windows or their patches reach are marked (NaN colour, see nonfinite.h): they
  // are no sample and no patch tap. The centres' set-up leaves out marked centres.
  bool marks = false;
  const int32_t* active = nullptr;  // -1 for a centre to filter, 0 for one its guide leaves out
  const int32_t* R = nullptr;       // window half-size
  const float *m3 = nullptr, *n = nullptr, *L = nullptr, *KN = nullptr, *KF = nullptr, *A = nullptr, *invR = nullptr;
  const float* NN = nullptr;  // |N|^2 of the centre's normal
  const float* P[3] = {};
  const float* N[3] = {};
  const float* F0[3][3] = {};  // square-rooted filter colours per kind and channel
  struct Slot {
    bool used = false;         // the slot has a colour image
    bool normalPatch = false;  // slot 0 and this slot have normals
    float dt = 0.0f;
    const LanePlanes* planes = nullptr;
  } slots[kMaxDenoiseFrames];
  FitSums* sums = nullptr;  // per centre
};

// The most rows one call of filterRowsLanes takes.
inline constexpr int kLaneBandRows = 8;

// Fills sums for every active centre of count consecutive rows (rows[b].y = rows[0].y + b, at most
// kLaneBandRows, all of one width, column range and slots) with vectors of that many lanes (4, 8
// or 16), or of the most the processor has for 0; false when it has not the lanes asked for. The
// slots' planes hold every row the rows' windows reach.
bool filterRowsLanes(const LaneRow* rows, int count, int lanes);
bool laneWidthAvailable(int lanes);
// exp of n values as the widest unit's lanes take them; the lanes per vector, or 0 when that
// unit leaves every exp to std::exp.
int lanesExp(const float* in, float* out, int n);
