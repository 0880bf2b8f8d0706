// lenscli commands over the distortion model and its fits.
#pragma once

#include <string>
#include <vector>

// point --profile P.qllens --focal F --size W H --to-corrected|--to-photo X Y
int pointCommand(const std::vector<std::string>& args);
// fit POINTS [--radial]
int fitCommand(const std::vector<std::string>& args);
// lensprofile FILE [--verbose]
int lensprofileCommand(const std::vector<std::string>& args);
