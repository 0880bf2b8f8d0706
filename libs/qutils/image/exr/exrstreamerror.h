// The number of a stream failure in the OpenEXR stream messages: "28: No space left on device"
// for a system error number, the number alone for other codes.
#pragma once

#include <string>

#include "qutils/fileops.h"

inline std::string exrStreamErrorText(int e) {
  std::string out = std::to_string(e);
  if (e <= 0) return out;
  const QUtils::CharString text = QUtils::getSystemErrorText(e);
  std::string described = text.ptr() ? text.ptr() : "";
  const std::string prefix = "(" + out + ") ";
  if (described.compare(0, prefix.size(), prefix) == 0) described.erase(0, prefix.size());
  if (!described.empty()) out += ": " + described;
  return out;
}
