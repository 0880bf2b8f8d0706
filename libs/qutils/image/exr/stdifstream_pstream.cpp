// OpenEXR input stream by name over the library's streams.
#include "qutils/image/stdifstream_pstream.h"

#include <OpenEXR/Iex.h>

#include <cerrno>
#include <new>
#include <string>

namespace Imf {

namespace {

const int READ_BUFFER = 4096;

}  // namespace

StdIFStream_PStream::StdIFStream_PStream(const char fileName[]) : IStream(fileName) {
  file = new (std::nothrow) PFileStream;
  stream = new (std::nothrow) PBufferedStream;
  // A destructor does not run for an object whose constructor throws, so both objects are released
  // here. Deleting the one that failed to allocate is harmless, because it is null.
  if (!file || !stream) {
    delete file;
    delete stream;
    throw Iex::NullExc("StdIFStream/PStream - out of memory");
  }
  owned = true;
  stream->attach(0, file, READ_BUFFER);
  const int e = file->openFile(fileName, 0x80000000u, 1, 0);
  if (e != 0) {
    delete file;
    delete stream;
    throw Iex::IoExc("StdIFStream/PStream - open error: " + std::to_string(e));
  }
}

StdIFStream_PStream::StdIFStream_PStream(const char fileName[], PBufferedStream *stream)
    : IStream(fileName), stream(stream) {}

StdIFStream_PStream::~StdIFStream_PStream() {
  // owned is set by the constructor that opens the file by name and so created both objects.
  if (owned) {
    delete file;
    delete stream;
  }
}

// Either all n bytes arrive or an exception is thrown, so true says nothing about whether the end
// of the file was reached.
bool StdIFStream_PStream::read(char c[], int n) {
  errno = 0;
  if (!stream) throw Iex::LogicExc("StdIFStream/PStream - read: no input stream");
  if (stream->eof()) throw Iex::InputExc("StdIFStream/PStream - unexpected end of file.");
  int got = 0;
  const int e = stream->read(c, n, got);
  if (e != 0) throw Iex::IoExc("StdIFStream/PStream - read error: " + std::to_string(e));
  // A short read can come with a zero error code, so the count is checked separately: 10 bytes got
  // for n = 16 throws.
  if (got < n) {
    throw Iex::InputExc("StdIFStream/PStream - early end of file: read " + std::to_string(got) + " out of " +
                        std::to_string(n) + " requested bytes.");
  }
  return true;
}

uint64_t StdIFStream_PStream::tellg() {
  if (!stream) throw Iex::LogicExc("StdIFStream/PStream - tellg: no input stream");
  return static_cast<uint64_t>(stream->tell());
}

void StdIFStream_PStream::seekg(uint64_t pos) {
  if (!stream) throw Iex::LogicExc("StdIFStream/PStream - seekg: no input stream");
  const int e = stream->seekSet(static_cast<int64_t>(pos));
  if (e != 0) throw Iex::IoExc("StdIFStream/PStream - seek error: " + std::to_string(e));
}

// Nothing to reset here: failures leave as exceptions and no error state is kept.
void StdIFStream_PStream::clear() {}

}  // namespace Imf
