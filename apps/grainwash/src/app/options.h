// grainwash's options: the option table that fills the parameter block and the program's own
// settings from the parameter list, the presets and the boost, the settings line and the help.
#pragma once

#include <string>

#include "denoise/denoiseparams.h"
#include "qutils/charstring.h"
#include "qutils/framerange.h"

class ParamList;

// Most neighbouring frames on each side: the current frame and ten on each side fill 21 slots.
constexpr int kMaxFrameBlend = 10;

// What the command line sets besides the parameter block.
struct GrainwashOptions {
  char inputFile[512] = {};
  bool inputGiven = false;
  char mode[64] = {};
  int openclMode = 0;  // 0 CPU, 1 best OpenCL device, 2 all suitable devices
  QUtils::CharString deviceQuery;
  int display = 1;
  int autoClose = 0;
  int skipExisting = 0;
  int frameBlend = 1;
  int boost = 0;
  int verbosity = 3;
  QUtils::FrameList frames;
  int outputOffset = 0;
  int thresholdSet = 0;
  bool radiusSet = false;
  bool strengthSet = false;
  bool help = false;
  bool framesError = false;  // "Error in -frames option: ..." was printed
};

// Hands every entry of the list to the option table; later entries overwrite earlier ones and
// unknown names or values that do not parse are ignored. A bad -frames value prints its error
// to standard output and sets framesError.
void readOptions(const ParamList& list, DenoiseParams& params, GrainwashOptions& options);

// The preset named by -mode (unless the radius or strength were given) and then the boost.
void applyPreset(DenoiseParams& params, const GrainwashOptions& options);

// "Using radius R, strength S and threshold T\n".
std::string settingsLine(const DenoiseParams& params);

// The usage text printed for -help and for a command line that cannot be used.
extern const char kHelpText[];
void printHelp();
