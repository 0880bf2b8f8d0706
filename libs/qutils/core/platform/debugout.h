// The debug channel: text goes to stderr while QUTILS_DEBUG_OUTPUT is set and not "0", else it is dropped.
#pragma once

namespace QUtils::platform {

void debugOutput(const char* text);

}  // namespace QUtils::platform
