// Small helpers for the results of the image codecs: status codes carried by error chains.
#pragma once

#include "qutils/errorchain.h"

namespace QUtils {

// A chain of one record with the code, no function name and an empty message.
ErrorChain makeImageErrorNoText(int code);

// A second handle to the same chain.
ErrorChain copyImageError(const ErrorChain& chain);

// The status code of the newest record; 0 for success.
int imageErrorCode(const ErrorChain& chain);

// The success chain.
ErrorChain imageSuccess();

}  // namespace QUtils
