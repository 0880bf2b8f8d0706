// lenscli commands over gridcal's lens database files and the calibration chart.
#pragma once

#include <string>
#include <vector>

// chart --aspect 3:2|N:D OUT.ps
int chartCommand(const std::vector<std::string>& args);
// lensfun-import FILE [--lens NAME] [--out P.qllens]
int lensfunImportCommand(const std::vector<std::string>& args);
// lensfun-export P.qllens OUT.xml --maker M --model M --crop C [--mount M] [--focal-min F] [--focal-max F]
//                [--aspect 3:2|N]
int lensfunExportCommand(const std::vector<std::string>& args);
