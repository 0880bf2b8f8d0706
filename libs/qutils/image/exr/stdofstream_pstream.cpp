// OpenEXR output stream by name over the library's file stream.
#include "qutils/image/stdofstream_pstream.h"

#include <OpenEXR/Iex.h>

#include <cerrno>
#include <new>
#include <string>

namespace Imf {

StdOFStream_PStream::StdOFStream_PStream(const char fileName[]) : OStream(fileName) {
  stream = new (std::nothrow) PFileStream;
  if (!stream) throw Iex::NullExc("StdOFStream/PStream - out of memory");
  owned = true;
  const int e = stream->openFile(fileName, 0x40000000u, 1, 3);
  // The destructor will not run once this constructor throws, so the stream is freed before the
  // exception is built from e.
  if (e != 0) {
    delete stream;
    throw Iex::IoExc("StdOFStream/PStream - open error: " + std::to_string(e));
  }
}

StdOFStream_PStream::StdOFStream_PStream(const char fileName[], PFileStream *stream)
    : OStream(fileName), stream(stream) {}

StdOFStream_PStream::~StdOFStream_PStream() {
  // owned is set by the constructor that opened the file by name and allocated the stream itself.
  if (owned) delete stream;
}

void StdOFStream_PStream::write(const char c[], int n) {
  errno = 0;
  if (!stream) throw Iex::LogicExc("StdOFStream/PStream - write: no output stream");
  int written = 0;
  const int e = stream->write(c, n, written);
  if (e != 0) throw Iex::IoExc("StdOFStream/PStream - write error: " + std::to_string(e));
  // A zero error code does not prove that everything was written. With n = 100 and written = 60
  // the call still throws, so a normal return means that all n bytes were accepted.
  if (written < n) {
    throw Iex::IoExc("StdOFStream/PStream - write error, written " + std::to_string(written) + " out of " +
                     std::to_string(n) + " requested bytes.");
  }
}

uint64_t StdOFStream_PStream::tellp() {
  if (!stream) throw Iex::LogicExc("StdOFStream/PStream - tellp: no output stream");
  return static_cast<uint64_t>(stream->tell());
}

void StdOFStream_PStream::seekp(uint64_t pos) {
  if (!stream) throw Iex::LogicExc("StdOFStream/PStream - seekp: no output stream");
  // OpenEXR counts positions as unsigned 64-bit numbers and the stream takes signed ones, hence
  // the casts here and in tellp.
  const int e = stream->seekSet(static_cast<int64_t>(pos));
  if (e != 0) throw Iex::IoExc("StdOFStream/PStream - seek error: " + std::to_string(e));
}

}  // namespace Imf
