// Status codes of the image library, their texts, the error chains made from them,
// and the sizes of the pixel formats used to describe rows of pixels.
#pragma once

#include <cstdint>

#include "qutils/errorchain.h"

namespace QUtils {

enum ImgErrorCode : int32_t {
  ImgNoError = 0,
  ImgCannotOpenFile = 1,
  ImgReadError = 2,
  ImgFormatError = 3,
  ImgNoMemory = 4,
  ImgNotSupported = 5,
  ImgInternalError = 6,
  ImgWriteError = 7,
};

// Static text of a status code; "unknown error" for any code outside 0..7.
const char *getImageErrorText(int code);

// Success for code 0, else one record without function name whose message is the code's text.
ErrorChain makeImageErrorCode(int code);

// One record with the function name (may be null) and code, for every code including 0.
// The formatted message (at most 511 characters, empty for a null format) is stored literally.
ErrorChain makeImageError(const char *functionName, int code, const char *format, ...) QUTILS_PRINTF_FORMAT(3, 4);

// Puts a record with the code, no function name and an empty message in front of the chain.
void makeImageErrorEmpty(ErrorChain &chain, int code);

// Text of the code of the chain's newest record; "no error" for success.
const char *getImageErrorCodeText(const ErrorChain &chain);

// The chain's text, as ErrorChain::getErrorMessages.
void getImageErrorMessages(const ErrorChain &chain, char *buffer, int size);

// Bytes per pixel of a pixel-format code; 0 for an unknown code.
int getPixelFormatSize(int format);

}  // namespace QUtils
