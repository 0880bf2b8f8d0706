// Whole text files written safely: a new file beside the target, renamed over it once complete.
#pragma once

#include <string>

// 0 or an errno value; on failure path keeps what it held and no new file is left.
int replaceFileWithText(const char* path, const std::string& text);
