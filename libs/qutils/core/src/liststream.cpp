/*
 * Presents several streams, laid end to end, as one stream for reading. Seeking only changes the
 * shared position; a read finds the member under it by adding up sizes, seeks that member and
 * copies from it. Sizes are asked for again on each call, so a member that changes size shifts the
 * members after it.
 */
#include "qutils/liststream.h"

#include <algorithm>

namespace {

// A negative size, as PMMFileStream reports once closed, counts as empty.
int64_t memberSize(PStream* member) {
  int64_t size = member->getSize();
  return size > 0 ? size : 0;
}

}  // namespace

// Only the pointer is stored, so the member must outlive its use here.
void PListStream::addStream(PStream* member) {
  members.reserve(members.count + 1, false);
  members[members.count - 1] = member;
}

// Members open from last to first, and all are tried even after a failure. The first error met is
// returned, and members that did open stay open.
int PListStream::open() {
  position = 0;
  int first = 0;
  for (int i = members.count - 1; i >= 0; --i) {
    int result = members[i]->open();
    if (result != 0 && first == 0) first = result;
  }
  if (first == 0) ++openCount;
  return first;
}

int PListStream::close() {
  int first = 0;
  for (int i = members.count - 1; i >= 0; --i) {
    int result = members[i]->close();
    if (result != 0 && first == 0) first = result;
  }
  if (openCount > 0) --openCount;
  return first;
}

int PListStream::flush() {
  return 0;
}

// Nothing is stored although the result is 0; callers have to look at written.
int PListStream::write(const void*, int, int& written) {
  written = 0;
  return 0;
}

// With members of 10 and 20 bytes, position 8 and count 5, two bytes come from the first and three
// from the start of the second.
int PListStream::read(void* buffer, int count, int& bytesRead) {
  bytesRead = 0;
  if (count <= 0 || position < 0) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t start = 0;
  for (int i = 0; i < members.count && bytesRead < count; ++i) {
    PStream* member = members[i];
    int64_t size = memberSize(member);
    if (position >= start + size) {
      start += size;
      continue;
    }
    int result = member->seekSet(position - start);
    if (result != 0) return result;
    int ask = static_cast<int>(std::min<int64_t>(count - bytesRead, start + size - position));
    int got = 0;
    result = member->read(out + bytesRead, ask, got);
    // Clamping keeps a wrong count from a member from moving out past the caller's buffer.
    got = std::clamp(got, 0, ask);
    bytesRead += got;
    position += got;
    if (result != 0) return result;
    // A member that delivers less than it claims to hold ends the read.
    if (got < ask) break;
    start += size;
  }
  return 0;
}

int PListStream::seekSet(int64_t target) {
  position = target;
  return 0;
}

int PListStream::seekCur(int64_t distance) {
  position = std::max<int64_t>(position + distance, 0);
  return 0;
}

int PListStream::seekEnd(int64_t distance) {
  int64_t size = getSize();
  if (distance < 0 || distance > size) return -1;
  position = size - distance - 1;
  return 0;
}

int64_t PListStream::getSize() {
  int64_t total = 0;
  for (int i = 0; i < members.count; ++i) total += memberSize(members[i]);
  return total;
}

int PListStream::truncate() {
  return 0;
}

int64_t PListStream::tell() {
  return position;
}

int PListStream::eof() {
  return position >= getSize() ? 1 : 0;
}

int PListStream::isOpen() {
  return openCount;
}
