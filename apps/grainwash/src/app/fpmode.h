// Floating-point mode of the denoiser's threads.
#pragma once

// Sets flush-to-zero and denormals-are-zero on the calling thread, beside what is already set.
// Threads started afterwards inherit the mode, so it is set before any other thread exists.
void setFlushDenormalsToZero();
