// The command line read by the option table and settled by the presets, as the start-up does,
// for the tests of the options.
#pragma once

#include <vector>

#include "app/options.h"
#include "denoise/denoiseparams.h"

namespace grainwashtest {

struct Settled {
  DenoiseParams params;
  GrainwashOptions options;
};

// Reads the arguments (without the program name) into out; false when the list does not parse.
bool settleOptions(const std::vector<const char*>& args, Settled& out);

}  // namespace grainwashtest
