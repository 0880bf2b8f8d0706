// OpenEXR output stream over the library's file stream through a 512 KiB write buffer.
// Every failure is thrown as an OpenEXR (Iex) exception; the first one is also kept,
// so that a failure OpenEXR swallows (in its destructors) is still reported by finish().
// The file is written beside the named one and replaces it only when finish() succeeds.
#pragma once

#include <OpenEXR/ImfIO.h>

#include <string>

#include "qutils/bufferedstream.h"
#include "qutils/filereplace.h"
#include "qutils/filestream.h"

class EXROutputStream : public Imf::OStream {
public:
  enum { BUFFER_SIZE = 0x80000 };

  // Creates the new file beside the named one. Throws Iex::IoExc "Failed to create EXR file (e: text)"
  // with the system error number and its text.
  explicit EXROutputStream(const char *fileName);
  // Closes and removes the new file when finish() did not put it in place; never throws.
  ~EXROutputStream() override;

  void write(const char c[], int n) override;
  uint64_t tellp() override;
  void seekp(uint64_t pos) override;

  // Writes out the buffer, closes the file and puts it in place of the named one. Throws the
  // first failure the stream met, or Iex::IoExc "Close output EXR file failed (e)" when the
  // close or the replacement fails (the named file then keeps its old content), e being the
  // system error number and its text ("28: No space left on device"). Once only.
  void finish();

  bool failed() const { return !firstError.empty(); }

private:
  [[noreturn]] void fail(const std::string &text, bool logic);

  // The file stream keeps the errno value of its last failed write or close, which the
  // buffer's close does not pass on.
  struct FileStream : PFileStream {
    int write(const void *data, int count, int &written) override;
    int close() override;
    int lastError = 0;
  };

  QUtils::FileReplacement replacement;
  FileStream file;
  PBufferedStream buffer;
  std::string firstError;  // text of the first failure, empty while none
  bool firstErrorLogic = false;
  bool closed = false;
};
