// Script of the fake OpenCL library: platforms, their devices and the queries that fail.
#pragma once

#include <cstdint>

struct FakeCLDevice {
  const char *name;
  uint64_t type;  // CL_DEVICE_TYPE_CPU, _GPU or _ACCELERATOR
  uint64_t globalMemory;
  uint32_t computeUnits;
  uint32_t clockMHz;
  uint64_t maxAllocation;
  uint64_t localMemory;
  bool hasBusNV;  // answers the NVIDIA bus query (0x4008) with busNV
  uint32_t busNV;
  bool hasTopologyAMD;  // answers the AMD topology query (0x4037) with busAMD in byte 21
  uint8_t busAMD;
  uint32_t failing[4];  // device-info queries answered with CL_OUT_OF_RESOURCES (0: none)
};

struct FakeCLPlatform {
  const char *name;
  bool nameFails;
  const FakeCLDevice *devices;
  int deviceCount;
};

struct FakeCLScript {
  const FakeCLPlatform *platforms;
  int platformCount;
  bool platformIDsFail;
};

// Exported by the fake: copies the script; later queries answer from the copy.
extern "C" void fakeclSetScript(const FakeCLScript *script);
using FakeCLSetScript = void (*)(const FakeCLScript *script);
