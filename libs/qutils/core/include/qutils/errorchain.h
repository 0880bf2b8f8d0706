// Error chains: the value fallible routines return instead of throwing.
// A null chain is success; otherwise it refers to the newest of a linked list of
// immutable, reference-counted records (function name, code, message), newest first.
#pragma once

#include <cstdarg>

#include "qutils/charstring.h"

#if defined(__GNUC__) || defined(__clang__)
#define QUTILS_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define QUTILS_PRINTF_FORMAT(fmt, args)
#endif

namespace QUtils {

struct ErrorRecord {
  enum { MESSAGE_SIZE = 512 };

  const char* functionName = nullptr;  // static text, never copied; may be null
  char message[MESSAGE_SIZE] = {};     // at most 511 characters, always terminated
  int code = 0;
  ErrorRecord* next = nullptr;  // older record (the cause); owns one reference of it
  int refCount = 1;

  // Drops one reference; the last one frees the record and releases its next record.
  void release();
};

class ErrorChain {
public:
  ErrorChain() noexcept = default;
  ErrorChain(const ErrorChain& other) noexcept;
  ErrorChain(ErrorChain&& other) noexcept;
  ~ErrorChain();
  ErrorChain& operator=(const ErrorChain& other) noexcept;
  ErrorChain& operator=(ErrorChain&& other) noexcept;

  bool isError() const { return record != nullptr; }

  // Code of the record at the given depth (0 = newest); 0 when the chain is shorter.
  int getErrorCode(int depth = 0) const;

  // Writes the chain's text cut to size - 1 characters and terminated; nothing when size <= 0.
  void getErrorMessages(char* buffer, int size) const;

  // Puts a new record in front of the chain (a success chain gets its first record).
  // A null format gives an empty message.
  void addError(const char* functionName, int code, const char* format, ...) QUTILS_PRINTF_FORMAT(4, 5);
  void addErrorV(const char* functionName, int code, const char* format, va_list args);

  // The newest record, or null for success.
  const ErrorRecord* getRecord() const { return record; }

private:
  ErrorRecord* record = nullptr;  // owns one reference
};

// A new chain of one record.
ErrorChain makeError(const char* functionName, int code, const char* format, ...) QUTILS_PRINTF_FORMAT(3, 4);

// A new record in front of `previous`, whose reference moves into the result; `previous` becomes success.
ErrorChain makeErrorFrom(ErrorChain& previous, const char* functionName, int code, const char* format, ...)
    QUTILS_PRINTF_FORMAT(4, 5);

// The chain's full text; "No error" for success.
CharString errorToString(const ErrorChain& chain);

}  // namespace QUtils
