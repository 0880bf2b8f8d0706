// OpenEXR output stream over the library's file stream through a 512 KiB write buffer.
// Every failure is thrown as an OpenEXR (Iex) exception; the first one is also kept,
// so that a failure OpenEXR swallows (in its destructors) is still reported by finish().
#pragma once

#include <OpenEXR/ImfIO.h>

#include <string>

#include "qutils/bufferedstream.h"
#include "qutils/filestream.h"

class EXROutputStream : public Imf::OStream {
public:
  enum { BUFFER_SIZE = 0x80000 };

  // Creates (or empties) the file. Throws Iex::IoExc "Failed to create EXR file (e)".
  explicit EXROutputStream(const char *fileName);
  // Closes the file when finish() did not; never throws.
  ~EXROutputStream() override;

  void write(const char c[], int n) override;
  uint64_t tellp() override;
  void seekp(uint64_t pos) override;

  // Writes out the buffer and closes the file. Throws the first failure the stream met,
  // or Iex::IoExc "Close output EXR file failed (e)" when the close fails. Once only.
  void finish();

  bool failed() const { return !firstError.empty(); }

private:
  [[noreturn]] void fail(const std::string &text, bool logic);

  PFileStream file;
  PBufferedStream buffer;
  std::string firstError;  // text of the first failure, empty while none
  bool firstErrorLogic = false;
  bool closed = false;
};
