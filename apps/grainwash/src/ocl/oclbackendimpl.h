// The engine's OpenCL implementation: the backend interface over OCLDenoiseImpl, and the factory
// that binds the OpenCL runtime (not needed when the kernels are emulated).
#pragma once

#include "denoise/oclbackend.h"

// The factory the program hands to the engine; lives as long as the process.
OCLBackendFactory *openCLBackendFactory();
