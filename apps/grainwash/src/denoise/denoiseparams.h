// The denoising settings handed from the command line to the engine, the filters and the OpenCL
// code; copied by value into every engine call.
#pragma once

namespace QUtils {
class ThreadManager;
class ProgressCallback;
}  // namespace QUtils

struct DenoiseParams {
  float strength = 1.0f;
  float radius = 10.0f;
  int singlePass = 1;
  int autoRadius = 0;
  float threshold = 0.001f;
  QUtils::ThreadManager* threadManager = nullptr;
  QUtils::ProgressCallback* progress = nullptr;
  int resultIntoColour = 0;
  int strips = -1;
  float memLimit = 0.0f;
  int subRegion = 0;
  int x0 = 0, y0 = 0, width = 0, height = 0;
  int report = 1;
  int abortOnOpenCLError = 0;
};
