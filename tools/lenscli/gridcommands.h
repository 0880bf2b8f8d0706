// lenscli commands over the grid detection and the photo analysis, and the grey PNG writer they
// share with the other commands.
#pragma once

#include <string>
#include <vector>

#include "qutils/errorchain.h"
#include "qutils/image/gray8bit.h"

// detect IMAGE [--threshold T]
int detectCommand(const std::vector<std::string>& args);
// analyze PHOTO [--focal F] [--out P.qllens] [--show OUT.png]
int analyzeCommand(const std::vector<std::string>& args);

// The grey image as an opaque RGBA PNG.
QUtils::ErrorChain saveGreyPng(const char* name, const Gray8bit& image);
