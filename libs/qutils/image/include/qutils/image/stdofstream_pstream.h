// OpenEXR output stream opened by UTF-8 name over the library's file stream (unbuffered),
// or attached to a caller's file stream. Failures are thrown as Iex exceptions.
#pragma once

#include <OpenEXR/ImfIO.h>

#include "qutils/filestream.h"

namespace Imf {

class StdOFStream_PStream : public OStream {
public:
  // Creates the file or empties an existing one (owned).
  explicit StdOFStream_PStream(const char fileName[]);
  // Writes through the given stream, which stays the caller's; null is allowed.
  StdOFStream_PStream(const char fileName[], PFileStream *stream);
  ~StdOFStream_PStream() override;

  void write(const char c[], int n) override;
  uint64_t tellp() override;
  void seekp(uint64_t pos) override;

private:
  PFileStream *stream = nullptr;
  bool owned = false;
};

}  // namespace Imf
