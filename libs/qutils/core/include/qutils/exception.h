// The library's own exception for states a routine treats as impossible; it holds
// its formatted message inline and needs no allocation. Also the thin heap wrappers.
#pragma once

#include <cstdint>

#include "qutils/errorchain.h"

namespace QUtils {

class ExceptionMsg {
public:
  enum { MESSAGE_SIZE = 1024 };

  // printf-style message, cut at 1023 characters and always terminated.
  explicit ExceptionMsg(const char* format, ...) QUTILS_PRINTF_FORMAT(2, 3);
  ExceptionMsg(const ExceptionMsg& other);
  ExceptionMsg& operator=(const ExceptionMsg& other);
  virtual ~ExceptionMsg();

  virtual const char* what() const { return message; }

private:
  char message[MESSAGE_SIZE];
};

// malloc of n (or count * size) bytes plus 4 spare bytes; null when refused. Free with memFree.
void* memAlloc(std::uint64_t n);
void* memAllocArray(std::uint64_t count, std::uint64_t size);
void memFree(void* block);

}  // namespace QUtils
