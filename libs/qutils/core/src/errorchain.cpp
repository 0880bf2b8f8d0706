/*
 * Keeps error reports as linked records, newest first, shared between handles by reference count.
 * Adding an error puts a new record in front of the ones a handle already holds, so copies of a
 * chain can share a tail while their heads differ. Copying a handle raises the count of its first
 * record only, and the last release walks on down the links. Both text outputs join the records
 * through one common walk.
 */
#include "qutils/errorchain.h"

#include <cstdio>
#include <cstring>

namespace QUtils {

void ErrorRecord::release() {
  // Iterative, so a long chain whose counts all reach zero does not recurse.
  ErrorRecord* rec = this;
  while (rec) {
    // A record still held elsewhere ends the walk, because its own link keeps the rest of the
    // chain alive.
    if (--rec->refCount > 0) return;
    ErrorRecord* next = rec->next;
    rec->next = nullptr;
    delete rec;
    rec = next;
  }
}

namespace {

ErrorRecord* newRecord(const char* functionName, int code, const char* format, va_list args) {
  ErrorRecord* rec = new ErrorRecord;
  rec->functionName = functionName;
  rec->code = code;
  if (format) {
    std::vsnprintf(rec->message, ErrorRecord::MESSAGE_SIZE, format, args);
    rec->message[ErrorRecord::MESSAGE_SIZE - 1] = 0;
  }
  return rec;
}

// Calls sink(text) for each piece of the chain's text in order.
template <class Sink>
void forEachPiece(const ErrorRecord* rec, Sink&& sink) {
  // A chain of two records comes out as "[outer] text | [inner] text"; a record without a function
  // name gives its message alone.
  bool first = true;
  for (; rec; rec = rec->next) {
    if (!first) sink(" | ");
    first = false;
    if (rec->functionName) {
      sink("[");
      sink(rec->functionName);
      sink("] ");
    }
    sink(rec->message);
  }
}

}  // namespace

ErrorChain::ErrorChain(const ErrorChain& other) noexcept : record(other.record) {
  if (record) ++record->refCount;
}

ErrorChain::ErrorChain(ErrorChain&& other) noexcept : record(other.record) { other.record = nullptr; }

ErrorChain::~ErrorChain() {
  if (record) record->release();
  record = nullptr;
}

ErrorChain& ErrorChain::operator=(const ErrorChain& other) noexcept {
  // Counting up before releasing keeps the record alive when both handles already share it,
  // self-assignment included.
  if (other.record) ++other.record->refCount;
  if (record) record->release();
  record = other.record;
  return *this;
}

ErrorChain& ErrorChain::operator=(ErrorChain&& other) noexcept {
  if (this != &other) {
    if (record) record->release();
    record = other.record;
    other.record = nullptr;
  }
  return *this;
}

int ErrorChain::getErrorCode(int depth) const {
  const ErrorRecord* rec = record;
  for (int i = 0; rec && i < depth; i++) rec = rec->next;
  // A negative depth skips the loop and would otherwise report the newest record, so it is tested
  // here.
  return rec && depth >= 0 ? rec->code : 0;
}

void ErrorChain::getErrorMessages(char* buffer, int size) const {
  if (!buffer || size <= 0) return;
  if (!record) {
    copyString(buffer, "No error", size);
    return;
  }
  buffer[0] = 0;
  int used = 0;
  forEachPiece(record, [&](const char* piece) {
    // One byte stays reserved for the terminator: with size 8 and 5 bytes used, 2 more may be
    // copied.
    int room = size - used - 1;
    if (room <= 0) return;
    int n = boundedLength(piece, room);
    std::memcpy(buffer + used, piece, n);
    used += n;
    buffer[used] = 0;
  });
}

void ErrorChain::addError(const char* functionName, int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  addErrorV(functionName, code, format, args);
  va_end(args);
}

void ErrorChain::addErrorV(const char* functionName, int code, const char* format, va_list args) {
  ErrorRecord* rec = newRecord(functionName, code, format, args);
  // Older records are never changed, so another handle on the same chain does not see the new
  // error.
  rec->next = record;  // the handle's reference passes to the new record
  record = rec;
}

ErrorChain makeError(const char* functionName, int code, const char* format, ...) {
  ErrorChain chain;
  va_list args;
  va_start(args, format);
  chain.addErrorV(functionName, code, format, args);
  va_end(args);
  return chain;
}

ErrorChain makeErrorFrom(ErrorChain& previous, const char* functionName, int code, const char* format, ...) {
  // The previous chain is moved, not copied, so the caller's handle is empty afterwards.
  ErrorChain chain(static_cast<ErrorChain&&>(previous));
  va_list args;
  va_start(args, format);
  chain.addErrorV(functionName, code, format, args);
  va_end(args);
  return chain;
}

CharString errorToString(const ErrorChain& chain) {
  const ErrorRecord* rec = chain.getRecord();
  if (!rec) return CharString("No error");
  CharString text;
  forEachPiece(rec, [&](const char* piece) { text.append(piece); });
  return text;
}

}  // namespace QUtils
