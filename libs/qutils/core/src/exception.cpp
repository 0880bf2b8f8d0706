/*
 * Provides an exception carrying its formatted text in a fixed buffer, and malloc wrappers that
 * add four spare bytes to each request and return null when the size would overflow.
 */
#include "qutils/exception.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace QUtils {

ExceptionMsg::ExceptionMsg(const char* format, ...) {
  message[0] = 0;
  if (format) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, MESSAGE_SIZE, format, args);
    va_end(args);
  }
  message[MESSAGE_SIZE - 1] = 0;
}

ExceptionMsg::ExceptionMsg(const ExceptionMsg& other) { std::memcpy(message, other.message, MESSAGE_SIZE); }

ExceptionMsg& ExceptionMsg::operator=(const ExceptionMsg& other) {
  std::memmove(message, other.message, MESSAGE_SIZE);
  return *this;
}

ExceptionMsg::~ExceptionMsg() = default;

namespace {
constexpr std::uint64_t SPARE_BYTES = 4;
}

void* memAlloc(std::uint64_t n) {
  if (n > SIZE_MAX - SPARE_BYTES) return nullptr;
  return std::malloc(static_cast<size_t>(n + SPARE_BYTES));
}

void* memAllocArray(std::uint64_t count, std::uint64_t size) {
  // Dividing tests the product without computing it, since count * size could wrap to a small
  // number and pass; a zero size skips the division.
  if (size && count > (SIZE_MAX - SPARE_BYTES) / size) return nullptr;
  return std::malloc(static_cast<size_t>(count * size + SPARE_BYTES));
}

void memFree(void* block) { std::free(block); }

}  // namespace QUtils
