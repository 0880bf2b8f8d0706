// lenscli batch: the batch correction run of gridcal from the command line.
#pragma once

#include <string>
#include <vector>

// batch --profile P [--threads N] [--distort] [--quality 0|1|2] [--format same|EXT] [--jpeg-quality Q]
//       [--bits 8|16|32] --out DIR PHOTO...
// 0 when every photo was written, 1 with a line per failed photo, -1 for bad options.
int batchCommand(const std::vector<std::string>& args);

// distortionmap PHOTO --profile P: the pop-up's Generate command, the folder made without asking.
// Prints the map's name; 0 on success, 1 with the chain text, -1 for bad options.
int distortionMapCommand(const std::vector<std::string>& args);
