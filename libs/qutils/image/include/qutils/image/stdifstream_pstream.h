// OpenEXR input stream opened by UTF-8 name over the library's buffered file stream, or
// attached to a caller's buffered stream. Failures are thrown as Iex exceptions.
#pragma once

#include <OpenEXR/ImfIO.h>

#include "qutils/bufferedstream.h"
#include "qutils/filestream.h"

namespace Imf {

class StdIFStream_PStream : public IStream {
public:
  // Opens an existing file for reading through a 4096-byte buffer (both owned).
  explicit StdIFStream_PStream(const char fileName[]);
  // Reads through the given stream, which stays the caller's; null is allowed.
  StdIFStream_PStream(const char fileName[], PBufferedStream *stream);
  ~StdIFStream_PStream() override;

  bool read(char c[], int n) override;
  uint64_t tellg() override;
  void seekg(uint64_t pos) override;
  void clear() override;

private:
  PBufferedStream *stream = nullptr;
  PFileStream *file = nullptr;  // owned together with stream when made here
  bool owned = false;
};

}  // namespace Imf
