// OpenEXR input stream over a file stream and an optional read buffer.
#include "qutils/image/exrinputstream.h"

#include <OpenEXR/Iex.h>

#include <string>

#include "exrstreamerror.h"

namespace {

// Serves OpenEXR's reads from a file stream, either directly or through a read buffer when the
// constructor gets a positive size. The active pointer is settled at construction, and reading,
// telling and seeking go through it, so they share one position. Nonzero error codes become Iex
// exceptions.
const unsigned READ_ACCESS = 0x80000000u;
const unsigned SHARE_READ = 1;
const unsigned OPEN_EXISTING_ONLY = 0;

}  // namespace

EXRInputStream::EXRInputStream(const char *fileName, int bufferSize) : Imf::IStream(fileName), active(&file) {
  const int e = file.openFile(fileName, READ_ACCESS, SHARE_READ, OPEN_EXISTING_ONLY);
  if (bufferSize > 0) {
    buffer.attach(0, &file, bufferSize);
    active = &buffer;
  }
  if (e != 0) throw Iex::IoExc("Failed to open EXR file (" + exrStreamErrorText(e) + ")");
}

EXRInputStream::~EXRInputStream() = default;

bool EXRInputStream::read(char c[], int n) {
  int got = 0;
  const int e = active->read(c, n, got);
  if (e != 0) throw Iex::IoExc("EXR file read failed (" + exrStreamErrorText(e) + ")");
  // A short count without an error code also throws: 60 bytes got of 100 asked is an unexpected
  // end of file.
  if (got < n) {
    throw Iex::LogicExc("EXR file read : unexpected EOF (read" + std::to_string(got) + " from " + std::to_string(n) +
                        ")");
  }
  return !active->eof();
}

uint64_t EXRInputStream::tellg() { return static_cast<uint64_t>(active->tell()); }

void EXRInputStream::seekg(uint64_t pos) {
  const int e = active->seekSet(static_cast<int64_t>(pos));
  if (e != 0) throw Iex::IoExc("Seek input  EXR file failed (" + exrStreamErrorText(e) + ")");
}
