// Planning one OpenCL pass on a device: shared or global memory for the region kernel's tiles,
// the border the filter needs around a region, and the horizontal strips the frame is cut into
// so that the buffers of one strip fit the device.
#pragma once

#include <cstdint>

#include "ocl/regionrect.h"
#include "qutils/table.h"

struct DenoiseParams;
namespace QUtils {
class ProgressCallback;
}

// What planning needs to know of a device; a figure whose query failed is 0.
struct DeviceFigures {
  uint64_t maxAllocSize = 0;
  uint32_t clockFrequency = 0;
  uint64_t localMemSize = 0;
  uint32_t localMemType = 0;
  uint64_t globalMemSize = 0;
  uint32_t computeUnits = 0;
  // The emulated device: never shared memory.
  bool emulated = false;
};

// The emulated device's largest allocation and global memory: 6 GiB.
inline constexpr uint64_t kEmulatedDeviceMemory = 6442450944ull;

// Pixels added on every side of a region so that the filter's windows of the inner pixels lie
// inside the uploaded rectangle; with autoRadius the radius grows with the noise level the same
// way the filter's does (strength, threshold and the 0.1 clamp included); frameSize is the
// frame's larger side, which no window reaches beyond.
int filterBorder(float radius, float largestNoise, int autoRadius, float strength, float threshold, int frameSize);

// Where the region kernel keeps its tiles.
struct LocalMemoryChoice {
  int useSharedMemory = 0;
  int localBytes = 1;
};
// Chooses shared memory when the device has enough dedicated local memory; logs the choice.
LocalMemoryChoice chooseLocalMemory(const DeviceFigures &figures, QUtils::ProgressCallback *sink);

// What a plan that fits takes of the device: the memory it may use, and the bytes of one region's
// buffers as its fit test counts them (region bytes times the element count).
struct PlanBudget {
  uint64_t usableMemory = 0;
  uint64_t regionBytes = 0;
};

// Fills the list with the regions of a frame of frameWidth x frameHeight for elements buffers of
// 12 bytes a pixel. Returns 1, or 0 (list unchanged) when no region fits the device; budget, when
// given, receives the fitting plan's figures.
int planRegions(const DeviceFigures &figures, const DenoiseParams &params, int elements, float largestNoise,
                int frameWidth, int frameHeight, QUtils::Table<RegionRect> &list, PlanBudget *budget = nullptr);

// The outer rectangle of an inner one: grown by the border and clipped to the frame.
RegionRect makeRegion(int innerX0, int innerX1, int innerY0, int innerY1, int border, int frameWidth,
                      int frameHeight);
