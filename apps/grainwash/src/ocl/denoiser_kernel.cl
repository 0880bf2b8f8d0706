#pragma OPENCL FP_CONTRACT OFF
// The denoiser's OpenCL program (OpenCL C 1.2, built without options). The host is built with
// -ffp-contract=off as well, so that both sides round every operation the same way.
//
// Every region buffer holds three floats per pixel, rows of regionWidth pixels. The buffers of
// frame slot k are reached through nine tables of 21 device addresses each; OpenCL C 1.2 has no
// pointer-to-pointer kernel arguments, so the tables are ulong arrays that getRealPointer fills
// from __global pointers and denoiseRegion casts back. This relies on a buffer keeping its device
// address between the two launches, which OpenCL 1.2 does not promise for every driver.

#define FRAME_SLOTS 21

// Stores the device address of each of the nine input buffers of slot k into entry k of its table.
__kernel void getRealPointer(__global float *ins, __global float *filters, __global float *positions,
                             __global float *normals, __global float *noiselevels,
                             __global float *defocusAmounts, __global float *diffuseFilters,
                             __global float *reflectionFilters, __global float *refractionFilters,
                             __global ulong *cl_insPtr, __global ulong *cl_filtersPtr,
                             __global ulong *cl_positionsPtr, __global ulong *cl_normalsPtr,
                             __global ulong *cl_noiselevelsPtr, __global ulong *cl_defocusAmountsPtr,
                             __global ulong *cl_diffuseFiltersPtr, __global ulong *cl_reflectionFiltersPtr,
                             __global ulong *cl_refractionFiltersPtr, int k) {
  if (k < 0 || k >= FRAME_SLOTS) return;
  cl_insPtr[k] = (ulong)(uintptr_t)ins;
  cl_filtersPtr[k] = (ulong)(uintptr_t)filters;
  cl_positionsPtr[k] = (ulong)(uintptr_t)positions;
  cl_normalsPtr[k] = (ulong)(uintptr_t)normals;
  cl_noiselevelsPtr[k] = (ulong)(uintptr_t)noiselevels;
  cl_defocusAmountsPtr[k] = (ulong)(uintptr_t)defocusAmounts;
  cl_diffuseFiltersPtr[k] = (ulong)(uintptr_t)diffuseFilters;
  cl_reflectionFiltersPtr[k] = (ulong)(uintptr_t)reflectionFilters;
  cl_refractionFiltersPtr[k] = (ulong)(uintptr_t)refractionFilters;
}

// Filters one region: each work item adds the filtered colour of one inner pixel into output.
__kernel void denoiseRegion(int regionX, int regionY, int regionWidth, int regionHeight, int innerX0, int innerY0,
                            int innerX1, int innerY1, int frameCount, int imageWidth, int imageHeight,
                            __global float *output, int useLocalMemory, __local float *colourTile,
                            __local float *normalTile, int tileWidth, int tileHeight, float threshold,
                            float radius, int useNoise, float strength, int autoRadius, int singlePass, int remap,
                            float transformConstant, int inputFlags, __global const float *frameOffsets,
                            __global const float *frameOffsetsAgain, __global ulong *cl_insPtr,
                            __global ulong *cl_filtersPtr, __global ulong *cl_positionsPtr,
                            __global ulong *cl_normalsPtr, __global ulong *cl_noiselevelsPtr,
                            __global ulong *cl_defocusAmountsPtr, __global ulong *cl_diffuseFiltersPtr,
                            __global ulong *cl_reflectionFiltersPtr, __global ulong *cl_refractionFiltersPtr) {
}
