/*
 * Turns an OpenCL status code into a readable message. The texts sit in two arrays indexed from
 * the negated status, one array per run of codes, and a lookup answers null for anything outside
 * both runs. The public function handles 0 itself, asks the lookup about the rest and formats
 * number and text together.
 */
#include "ocl/openclerrors.h"

#include <cstdio>

namespace QUtils::GPAPI {

namespace {

// Texts of the statuses -1 to -12 and -30 to -62; -13 to -29 have none.
const char *const lowTexts[] = {
    "Device not found", "Device not available", "Compiler not available", "Memory object allocation failure",
    "Out of resources", "Out of host memory", "Profiling information not available", "Memory copy overlap",
    "Image format mismatch", "Image format not supported", "Program build failure", "Map failure"};
// Entry i belongs to status -30 - i, so the order is the mapping: inserting or dropping a text
// shifts the meaning of those after it. The 33rd and last entry is -62.
const char *const highTexts[] = {"Invalid value",
                                 "Invalid device type",
                                 "Invalid platform",
                                 "Invalid device",
                                 "Invalid context",
                                 "Invalid queue properties",
                                 "Invalid command queue",
                                 "Invalid host pointer",
                                 "Invalid memory object",
                                 "Invalid image format descriptor",
                                 "Invalid image size",
                                 "Invalid sampler",
                                 "Invalid binary",
                                 "Invalid build options",
                                 "Invalid program",
                                 "Invalid program executable",
                                 "Invalid kernel name",
                                 "Invalid kernel definition",
                                 "Invalid kernel",
                                 "Invalid argument index",
                                 "Invalid argument value",
                                 "Invalid argument size",
                                 "Invalid kernel arguments",
                                 "Invalid work dimension",
                                 "Invalid work group size",
                                 "Invalid work item size",
                                 "Invalid global offset",
                                 "Invalid event wait list",
                                 "Invalid event",
                                 "Invalid operation",
                                 "Invalid OpenGL object",
                                 "Invalid buffer size",
                                 "Invalid mip - map level"};

// The array lengths set the limits, so a text appended to an array widens its run by itself.
// Status -5 gives lowTexts[4], "Out of resources"; -50 gives highTexts[20], "Invalid argument
// value". Positive codes and the gap between the runs end in null.
const char *statusText(int status) {
  const int lowCount = int(sizeof lowTexts / sizeof lowTexts[0]);
  const int highCount = int(sizeof highTexts / sizeof highTexts[0]);
  if (status <= -1 && status >= -lowCount) return lowTexts[-status - 1];
  if (status <= -30 && status > -30 - highCount) return highTexts[-status - 30];
  return nullptr;
}

} // namespace

CharString openCLErrorText(int status) {
  if (status == 0) return CharString("Success!");
  const char *text = statusText(status);
  // The number is lost on this path: -1001 and 7 both come out as plain "Unknown".
  if (!text) return CharString("Unknown");
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, "OpenCL erorr %i: %s", status, text);
  return CharString(buffer);
}

} // namespace QUtils::GPAPI
