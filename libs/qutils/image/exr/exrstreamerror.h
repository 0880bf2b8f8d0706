// The number of a stream failure in the OpenEXR stream messages: "28: No space left on device"
// for a system error number, the number alone for other codes.
#pragma once

#include <string>

#include "qutils/fileops.h"

inline std::string exrStreamErrorText(int e) {
  std::string out = std::to_string(e);
  if (e <= 0) return out;
  const std::string described = QUtils::getSystemErrorDescription(e);
  if (!described.empty()) out += ": " + described;
  return out;
}
