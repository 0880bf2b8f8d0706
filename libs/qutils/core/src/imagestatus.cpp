// Image library status codes and pixel-format sizes.
#include "qutils/imagestatus.h"

#include <cstdarg>
#include <cstdio>

namespace QUtils {

// The texts are string literals: callers must not free or change them. An unlisted code still gets
// a text, never null.
const char *getImageErrorText(int code) {
  switch (code) {
    case ImgNoError: return "no error";
    case ImgCannotOpenFile: return "cannot open file";
    case ImgReadError: return "error reading file";
    case ImgFormatError: return "error in file format";
    case ImgNoMemory: return "cannot allocate memory";
    case ImgNotSupported: return "format is not supported";
    case ImgInternalError: return "internal error";
    case ImgWriteError: return "error writing file";
    default: return "unknown error";
  }
}

// Code 0 adds no record, so the returned chain is empty.
ErrorChain makeImageErrorCode(int code) {
  ErrorChain chain;
  if (code != 0) chain.addError(nullptr, code, "%s", getImageErrorText(code));
  return chain;
}

// Unlike makeImageErrorCode, this adds a record whatever the code is, 0 included. A null format
// records the code without a message.
ErrorChain makeImageError(const char *functionName, int code, const char *format, ...) {
  ErrorChain chain;
  if (!format) {
    chain.addError(functionName, code, nullptr);
    return chain;
  }
  char text[ErrorRecord::MESSAGE_SIZE] = {};
  va_list args;
  va_start(args, format);
  // A message longer than the buffer is cut to MESSAGE_SIZE - 1 characters and stays terminated.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The finished text goes through "%s" so that a percent sign in it is not taken as a new
  // conversion.
  chain.addError(functionName, code, "%s", text);
  return chain;
}

void makeImageErrorEmpty(ErrorChain &chain, int code) { chain.addError(nullptr, code, nullptr); }

const char *getImageErrorCodeText(const ErrorChain &chain) { return getImageErrorText(chain.getErrorCode(0)); }

void getImageErrorMessages(const ErrorChain &chain, char *buffer, int size) { chain.getErrorMessages(buffer, size); }

// An unlisted format gives 0, so test the result before dividing by it.
int getPixelFormatSize(int format) {
  switch (format) {
    case 100: return 1;
    case 101: return 2;
    case 102: return 4;
    case 103: return 2;
    case 104: return 4;
    case 200: return 3;
    case 201: return 6;
    case 202: return 6;
    case 203: return 12;
    case 300: return 4;
    case 301: return 8;
    case 302: return 8;
    case 303: return 16;
    default: return 0;
  }
}

}  // namespace QUtils
