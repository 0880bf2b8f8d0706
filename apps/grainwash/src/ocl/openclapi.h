// The OpenCL 1.2 types and declarations the denoiser is written against. The declarations only
// give the entry points their types: every call goes through OpenCLEntryPoints.
#pragma once

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>
#include <CL/cl_gl.h>
