// What the clinfo tool reports of the system's OpenCL runtime, for the tests that compare with it.
#pragma once

#include <string>

// The output of `clinfo --raw`; false when clinfo cannot be run or fails.
bool clinfoRawOutput(std::string &output);
