/*
 * Thin helpers over ErrorChain: a default-constructed chain stands for success, and an error
 * without text passes null strings.
 */
#include "qutils/image/imageresult.h"

namespace QUtils {

ErrorChain makeImageErrorNoText(int code) { return makeError(nullptr, code, nullptr); }

ErrorChain copyImageError(const ErrorChain& chain) { return chain; }

int imageErrorCode(const ErrorChain& chain) { return chain.getErrorCode(0); }

ErrorChain imageSuccess() { return ErrorChain(); }

}  // namespace QUtils
