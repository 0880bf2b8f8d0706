// OpenEXR input stream over the library's file stream, optionally through a read
// buffer. Every failure is thrown as an OpenEXR (Iex) exception.
#pragma once

#include <OpenEXR/ImfIO.h>

#include "qutils/bufferedstream.h"
#include "qutils/filestream.h"

class EXRInputStream : public Imf::IStream {
public:
  // Opens the file for reading; a buffer size above 0 puts a read buffer of that size
  // over it. Throws Iex::IoExc "Failed to open EXR file (e: text)" when the open fails, with the
  // system error number and its text; failed reads and seeks give their number and text alike.
  EXRInputStream(const char *fileName, int bufferSize);
  ~EXRInputStream() override;

  // Throws Iex::IoExc on a stream error and Iex::LogicExc on a short read; false once
  // the stream is at its end.
  bool read(char c[], int n) override;
  uint64_t tellg() override;
  void seekg(uint64_t pos) override;

private:
  PFileStream file;
  PBufferedStream buffer;
  PStream *active;
};
