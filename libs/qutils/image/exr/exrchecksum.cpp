// Checksum texts in comments, and the OpenEXR checksum reader.
#include <OpenEXR/ImfStringAttribute.h>
#include <OpenEXR/ImfThreading.h>

#include <cstring>
#include <exception>

#include "qutils/image/checksum.h"
#include "qutils/image/exrfiles.h"
#include "qutils/image/exrthreadpool.h"

namespace {

// Extracts the text after a SHA-1 marker from a comment string, or from the "comments" attribute
// of an OpenEXR file. The file reader passes the attribute to the text search and turns a missing
// attribute or an exception into 0.
const char MARKER[] = "SHA-1=";
const size_t MARKER_LENGTH = sizeof MARKER - 1;
const size_t MAX_CHECKSUM = 39;
const int MIN_DEST_SIZE = 41;

}  // namespace

int FindChecksumInText(const char *text, char *dest) {
  if (!text) return 0;
  const size_t length = std::strlen(text);
  if (length < MARKER_LENGTH) return 0;
  // Searches backwards, so the last marker wins. The condition decrements before the body runs:
  // for length 10 and a marker of 6, the first position tried is 4.
  for (size_t at = length - MARKER_LENGTH + 1; at-- > 0;) {
    if (std::memcmp(text + at, MARKER, MARKER_LENGTH) != 0) continue;
    const char *sum = text + at + MARKER_LENGTH;
    size_t n = std::strlen(sum);
    if (n > MAX_CHECKSUM) n = MAX_CHECKSUM;
    std::memcpy(dest, sum, n);
    dest[n] = 0;
    return 1;
  }
  return 0;
}

int GetEXRFileChecksum(const char *fileName, char *dest, int size) {
  if (!fileName || !dest || size < MIN_DEST_SIZE) return 0;
  try {
    EnsureEXRThreadPool();
    EXRInputFile file(fileName, Imf::globalThreadCount());
    const Imf::StringAttribute *comments = file.header().findTypedAttribute<Imf::StringAttribute>("comments");
    if (!comments) return 0;
    return FindChecksumInText(comments->value().c_str(), dest);
  } catch (const std::exception &) {
    return 0;
  } catch (...) {
    return 0;
  }
}
