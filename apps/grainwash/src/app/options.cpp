/*
 * Turns the parsed command line into the denoiser's parameter block and the program's own
 * settings. readOptions stores the values and notes which of them were given; applyPreset has to
 * run after it, because it needs the final mode, boost and given-flags and scales the strength
 * found in the block. settingsLine shows the effective numbers only when called after both.
 * Nothing is kept between calls: all state lives in the two structures the caller passes in. The
 * usage text is separate from the option table, so changing an option means editing both.
 */
#include "app/options.h"

#include <cstdio>

#include "app/paramlist.h"

// Each entry goes down one else-if chain and stops at the first branch that accepts it. Most
// numbers are written straight into their target, so a default placed there beforehand survives
// when the option is absent.
void readOptions(const ParamList& list, DenoiseParams& params, GrainwashOptions& options) {
  for (int i = 0; i < list.size(); ++i) {
    const Param& p = *list.get(i);
    // Starts at 0 for each entry and serves the options whose number is translated or checked
    // before it is stored, so nothing carries over from an earlier option.
    int value = 0;
    if (p.getString("inputFile", options.inputFile, int(sizeof options.inputFile))) {
      // The condition has already filled the buffer. -mode below does all its work in its
      // condition too, hence the empty body; the mode stays text until applyPreset, since -radius
      // or -strength may still follow it in the list.
      options.inputGiven = true;
    } else if (p.getString("mode", options.mode, int(sizeof options.mode))) {
    } else if (p.nameIs("radius")) {
      p.getFloat(params.radius, nullptr);
      // Records that the option was present, whatever its number, so a radius equal to the default
      // still counts as given and applyPreset leaves it alone.
      options.radiusSet = true;
    } else if (p.nameIs("threshold")) {
      p.getFloat(params.threshold, nullptr);
      // Presence is recorded apart from the number because denoiseFrames stops on an image without
      // a noise level channel unless the application's thresholdSet is nonzero.
      options.thresholdSet = 1;
    } else if (p.nameIs("noiseLevelMultiplier") || p.nameIs("strength")) {
      p.getFloat(params.strength, nullptr);
      // Both spellings share this flag and field. The flag holds back the preset's factor only;
      // the boost still multiplies a given strength.
      options.strengthSet = true;
    } else if (p.nameIs("display")) {
      p.getInt(options.display, nullptr);
    } else if (p.nameIs("help")) {
      options.help = true;
    } else if (p.nameIs("skipExisting")) {
      p.getInt(options.skipExisting, nullptr);
    } else if (p.nameIs("frameBlend")) {
      // Stored as given, without applying kMaxFrameBlend. The frame loop needs it bounded by then:
      // ten neighbours on each side plus the current frame use up all 21 slots.
      p.getInt(options.frameBlend, nullptr);
    } else if (p.nameIs("boost")) {
      p.getInt(options.boost, nullptr);
    } else if (p.nameIs("elements")) {
      p.getInt(value, nullptr);
      // The sense is inverted: -elements=0 gives singlePass 1, a nonzero number gives 0.
      params.singlePass = value == 0 ? 1 : 0;
    } else if (p.nameIs("autoRadius")) {
      p.getInt(params.autoRadius, nullptr);
    } else if (p.nameIs("useCpu")) {
      p.getInt(value, nullptr);
      // Shares openclMode with -useGpu, so whichever comes later in the list decides: -useGpu=2
      // followed by -useCpu=1 ends at 0. Only the value 1 selects the CPU here; -useCpu=0 selects
      // mode 1.
      options.openclMode = value == 1 ? 0 : 1;
    } else if (p.nameIs("useGpu")) {
      p.getInt(value, nullptr);
      options.openclMode = value;
    } else if (p.nameIs("oclquery")) {
      options.deviceQuery = p.getValue();
    } else if (p.nameIs("autoClose")) {
      p.getInt(options.autoClose, nullptr);
    } else if (p.nameIs("memLimit")) {
      p.getFloat(params.memLimit, nullptr);
    } else if (p.nameIs("strips")) {
      p.getInt(params.strips, nullptr);
    } else if (p.nameIs("abortOnOpenCLError")) {
      p.getInt(value, nullptr);
      params.abortOnOpenCLError = value;
    } else if (p.nameIs("verboseLevel")) {
      p.getInt(options.verbosity, nullptr);
    } else if (p.nameIs("frames")) {
      QUtils::ErrorChain error = QUtils::parseFrameRanges(p.getValue(), options.frames);
      // A bad frame list does not end the loop: the remaining options are still read, and the
      // caller has to test framesError afterwards.
      if (error.isError()) {
        char text[512];
        error.getErrorMessages(text, int(sizeof text));
        std::printf("Error in -frames option: %s\n", text);
        options.framesError = true;
      }
    } else if (p.nameIs("outputOffset")) {
      p.getInt(options.outputOffset, nullptr);
    }
  }
}

void applyPreset(DenoiseParams& params, const GrainwashOptions& options) {
  // Radius and strength are held back separately: -mode=strong with -radius=8 keeps 8 but still
  // doubles the strength. A mode that matches neither name changes nothing.
  if (sameParamName(options.mode, "strong")) {
    if (!options.radiusSet) params.radius = 15.0f;
    if (!options.strengthSet) params.strength *= 2.0f;
  } else if (sameParamName(options.mode, "mild")) {
    if (!options.radiusSet) params.radius = 5.0f;
    if (!options.strengthSet) params.strength *= 0.5f;
  }
  // The boost multiplies whatever strength stands now. Starting from 1, strong with boost 2 gives
  // 1 * 2 * 2 = 4, and mild with boost 1 gives 0.5 * 1.5 = 0.75. The factors accumulate, so a
  // second call on the same block would scale it again.
  if (options.boost == 1)
    params.strength *= 1.5f;
  else if (options.boost == 2)
    params.strength *= 2.0f;
}

std::string settingsLine(const DenoiseParams& params) {
  char line[256];
  // %g drops trailing zeros, so 15.0f prints as 15, and keeps each number short enough for all
  // three to fit with the fixed text.
  std::snprintf(line, sizeof line, "Using radius %g, strength %g and threshold %g\n", double(params.radius),
                double(params.strength), double(params.threshold));
  // The conversion to std::string copies the text before the local buffer goes away.
  return line;
}

// fputs takes the text literally and adds no newline, so a percent sign needs no escaping and the
// last line carries its own line end.
void printHelp() { std::fputs(kHelpText, stdout); }

// The adjacent literals join into one string. The extern declaration in options.h gives this const
// array external linkage and lets printHelp name it before its definition. Defaults quoted in the
// text are not taken from GrainwashOptions, so a changed default has to be edited here as well.
const char kHelpText[] =
    "Usage:\n"
    "  grainwash -inputFile=\"fileName.ext\" [options]\n"
    "or\n"
    "  grainwash -help\n"
    "\n"
    "where the input files are either .qlimg or .exr files.\n"
    "\n"
    "Options:\n"
    "    -help - print this help text\n"
    "\n"
    "    -inputFile=\"fileName.ext\" - specified the input .qlimg or .exr file; can\n"
    "         contain wildcards, f.e. \"sequence_????.exr\" to denoise a sequence\n"
    "         of frames.\n"
    "\n"
    "    -mode={strong|default|mild} - set one of three predefined presets for\n"
    "         radius/threshold/noise level multiplier.\n"
    "\n"
    "    -elements=0/1 - when 0, the colors in the final image are denoised in one\n"
    "         pass; when 1, the render elements are denoised separately and then\n"
    "         composited together.\n"
    "         (default is 0 - single pass RGB denoising only)\n"
    "\n"
    "    -boost=0/1/2 - boost the effect of the selected preset.\n"
    "         (default is 0 - no boost)\n"
    "\n"
    "    -skipExisting=0/1 - skip an input image if the corresponding output image\n"
    "         already exists.\n"
    "         (default is 0 - existing output images are overwritten)\n"
    "\n"
    "    -frames=b0[-e0[,s0]]{;bn[-en[,sn]]} - specify the frames and/or frame\n"
    "         intervals to process. bX is the start frame, eX is the end frame,\n"
    "         and sX is the frame increment. If not specified, all frames in the\n"
    "         sequence are processed.\n"
    "\n"
    "    -display=0/1 - display a preview window with the denoising result.\n"
    "         (default is 1 - display a preview window)\n"
    "\n"
    "    -autoClose=0/1 - automatically close the preview window after the\n"
    "         denoising is complete.\n"
    "         (default is 0 - wait for the user to close the window)\n"
    "\n"
    "    -useCpu=1 - force usage of CPU version even if OpenCL support is found.\n"
    "\n"
    "    -useGpu=0/1/2 - when 0 will use CPU for denoising.\n"
    "         when 1 attempts to use the best OpenCL; fall back to CPU if unsuccessful.\n"
    "         (experimental) when 2 attempts to use all suitable OpenCL devices,  fall back to CPU if unsuccessful\n"
    "         (default is 0)\n"
    "\n"
    "    -verboseLevel=n - specifies the verbose level of information printed\n"
    "         to the standard output: 0 - no information printed; 1 - only errors;\n"
    "         2 - errors and warnings; 3 - errors, warnings and informational\n"
    "         messages; 4 - all output\n"
    "         (default is 3)\n"
    "\n"
    "Advanced options:\n"
    "    -abortOnOpenCLError - when 1, instead of CPU fallback, denoising is canceled upon any OpenCL error\n"
    "         default is 0.\n"
    "\n"
    "    -strength - the main denoiser control. Larger values remove noise more\n"
    "         aggressively but may blur the image too much.\n"
    "         (default is 1.0 - use the noise level render element as is.\n"
    "\n"
    "    -radius=R - specifies pixel radius for denoising. Larger values slow down\n"
    "         the denoiser, but may produce smoother results.\n"
    "         (default is 10 pixels for the \"default\" preset)\n"
    "\n"
    "    -frameBlend=N - use N adjacent frames when denoising animations. This\n"
    "         reduces flickering between adjacent animation frames.\n"
    "         (default is 1 frame around the current one)\n"
    "\n"
    "    -oclquery=\"string\" - Specify explicitly which OpenCL devices should be used for denoising.\n"
    "         For exmaple, \"-oclquery=nvidia\" will use only nVidia OpenCL devices and  \"-oclquery=fiji\"\n"
    "         will use only Fiji-based AMD OpenCL devices\n"
    "\n"
    "    -strips=N - force image split in N strips. \n"
    "         (default is -1 - use split count heuristic)\n"
    "\n"
    "    -autoRadius=0/1 - automatically adjust the denoising radius based on the\n"
    "         noise level render element. Setting this to 1 may slow down the\n"
    "         denoiser quite a bit for more noisy images.\n"
    "         (default is 0 - use a fixed radius for the entire image)\n"
    "\n"
    "    -threshold=T - specifies threshold for denoising when noise levels render\n"
    "         element is missing. Typically equal to the noise threshold for AA in\n"
    "         Quilon.\n"
    "         (default is 0.001 and the denoiser relies on the noise level render\n"
    "         element)\n"
    "\n"
    "    -memLimit=M - force GPU memory usage limit to M gigabytes.\n"
    "         (default is 0 - use all available memory)\n"
    "\n"
    "    -outputOffset=n - offset the frame number (if present) of the output file.\n"
    "         e.g. -frames=0-20 -outputOffset=10 leads to output frame numbers:         0010,0011,0012,...,0030\n"
    "         and  -frames=0-20 -outputOffset=-4 - -004,-003,-002,...,0016\n"
    "         (default is 0 - no offset)\n"
    "\n"
    "The required render elements are listed below. Some or all may be missing, but\n"
    "results might be too blurry. Add the \"QuilonDenoiser\" or \"Denoiser\" render\n"
    "element to your scene to generate the other needed elements automatically.\n"
    "\n"
    "For single pass RGB denoising:\n"
    "  Noise level (named \"noiseLevel\")\n"
    "  Defocus amount (named \"defocusAmount\")\n"
    "  World positions (named \"worldPositions\" or \"wpp\")\n"
    "  World normals with bump mapping (named \"worldNormals\")\n"
    "  Diffuse filter (named \"diffuseFilter\" or \"QuilonDiffuseFilter\")\n"
    "  Reflection filter (named \"reflectionFilter\" or \"QuilonReflectionFilter\")\n"
    "  Refraction filter (named \"refractionFilter\" or \"QuilonRefractionFilter\")\n"
    "\n"
    "For multipass per-render elements denoising, additionally the following:\n"
    "  Atmosphere (named \"atmosphere\" or \"QuilonAtmosphere\")\n"
    "  Background (named \"background\" or \"QuilonBackground\")\n"
    "  Global Illumination (named \"globalIllumination\" or \"QuilonGlobalIllumination\")\n"
    "  Lighting (named \"lighting\" or \"QuilonLighting\")\n"
    "  Reflection (named \"reflection\" or \"QuilonReflection\")\n"
    "  Refraction (named \"refraction\" or \"QuilonRefraction\")\n"
    "  Specular (named \"specular\" or \"QuilonSpecular\")\n";
