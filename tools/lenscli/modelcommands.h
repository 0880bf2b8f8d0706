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
// correct IN OUT --profile P --focal F [--resampling 0|1|2] [--slow]; distort: the same, direction 0
int correctCommand(const std::vector<std::string>& args);
int distortCommand(const std::vector<std::string>& args);
// map IN OUT --profile P --focal F [--scale 4]
int mapCommand(const std::vector<std::string>& args);
