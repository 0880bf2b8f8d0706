// The CPU filter for passes with marked pixels (see nonfinite.h): a marked pixel is no centre,
// no sample, no patch tap and no part of the normal spread; every other value is that of the
// plain per-sample loop.
#pragma once

class DenoiseMultithreaded;

// Denoises row index (plus y0 with subRegion) of the job into its output image.
void denoiseMarkedRow(const DenoiseMultithreaded& job, int index);
