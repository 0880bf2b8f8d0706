// The check after the OpenCL denoiser's calls: a failing code is printed to standard output with
// the source file (relative to the source tree) and line of the call.
#pragma once

// Prints "error <code> in file <file>, line <line>\n" when code is not 0; returns code.
int checkCLErrorAt(int code, const char *file, int line);

#define checkCLError(code) checkCLErrorAt((code), __FILE__, __LINE__)
