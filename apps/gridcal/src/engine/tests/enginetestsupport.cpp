/*
 * Gives the lens engine tests short calls for common chores: text files pass through the core's
 * ScratchFolder, an error chain becomes plain text, and distortion parameters are filled in one
 * call.
 */
#include "enginetestsupport.h"

namespace enginetest {

void writeText(const std::string& path, const std::string& text) {
  QUtilsTest::ScratchFolder::writeFile(path, text);
}

std::string readText(const std::string& path) {
  return QUtilsTest::ScratchFolder::readFile(path);
}

// A chain without a record gives an empty text, so tests can compare without a null check.
std::string message(const QUtils::ErrorChain& chain) {
  return chain.getRecord() ? chain.getRecord()->message : "";
}

DistortionParams makeParams(double k0, double k1, double k2, double squeeze, double lambdaX, double lambdaY) {
  DistortionParams p;
  p.k0 = k0;
  p.k1 = k1;
  p.k2 = k2;
  p.squeeze = squeeze;
  p.lambda_x = lambdaX;
  p.lambda_y = lambdaY;
  return p;
}

}  // namespace enginetest
