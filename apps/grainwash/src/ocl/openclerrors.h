// Texts of the OpenCL status codes, as every OpenCL failure of the device choice and the GPU layer
// reports them.
#pragma once

#include "qutils/charstring.h"

namespace QUtils::GPAPI {

// "Success!" for 0, "OpenCL erorr <status>: <text>" for a known status, "Unknown" otherwise.
CharString openCLErrorText(int status);

} // namespace QUtils::GPAPI
