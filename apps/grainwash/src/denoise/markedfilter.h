// The CPU filter for passes with marked pixels (see nonfinite.h): a marked pixel is no centre,
// no sample, no patch tap and no part of the normal spread; every other value is that of the
// plain per-sample loop.
#pragma once

class DenoiseMultithreaded;

// Whether a window of a centre in row index (plus y0 with subRegion) or its patches may reach a
// marked pixel of a frame slot; a row that reaches none gives the same values through the job's
// other loops.
bool rowReachesMarks(const DenoiseMultithreaded& job, int index);
// Denoises row index (plus y0 with subRegion) of the job into its output image.
void denoiseMarkedRow(const DenoiseMultithreaded& job, int index);
