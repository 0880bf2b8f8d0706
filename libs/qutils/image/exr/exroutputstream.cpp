// OpenEXR output stream over a file stream and a 512 KiB write buffer.
#include "qutils/image/exroutputstream.h"

#include <OpenEXR/Iex.h>

#include <string>

#include "exrstreamerror.h"
#include "qutils/image/imageopen.h"

namespace {

// Sends OpenEXR's output through a write buffer to the temporary path of a replacement, which
// finish() commits only if no write, seek or close has failed. The first failure is remembered and
// thrown again by finish(), so an exception swallowed in between still prevents the commit. A
// stream destroyed without finish() closes its buffer but does not call commit.
const unsigned WRITE_ACCESS = 0x40000000u;
const unsigned SHARE_READ = 1;
const unsigned CREATE_TRUNCATING = 3;

}  // namespace

int EXROutputStream::FileStream::write(const void *data, int count, int &written) {
  const int e = PFileStream::write(data, count, written);
  // A later success does not clear the code, so finish() can still name the cause.
  if (e != 0) lastError = e;
  return e;
}

int EXROutputStream::FileStream::close() {
  const int e = PFileStream::close();
  if (e != 0) lastError = e;
  return e;
}

EXROutputStream::EXROutputStream(const char *fileName) : Imf::OStream(fileName) {
  int e = BeginImageSave(replacement, fileName);
  if (e == 0) e = file.openFile(replacement.tempPath(), WRITE_ACCESS, SHARE_READ, CREATE_TRUNCATING);
  buffer.attach(1, &file, BUFFER_SIZE);
  if (e != 0) {
    closed = true;
    throw Iex::IoExc("Failed to create EXR file (" + exrStreamErrorText(e) + ")");
  }
}

EXROutputStream::~EXROutputStream() {
  if (!closed) buffer.close();
}

void EXROutputStream::fail(const std::string &text, bool logic) {
  // Later failures throw their own text but leave the first one, with its exception type, for
  // finish().
  if (firstError.empty()) {
    firstError = text;
    firstErrorLogic = logic;
  }
  if (logic) throw Iex::LogicExc(text);
  throw Iex::IoExc(text);
}

void EXROutputStream::write(const char c[], int n) {
  int written = 0;
  const int e = buffer.write(c, n, written);
  if (e != 0) fail("Write to EXR file failed (" + exrStreamErrorText(e) + ")", false);
  if (written < n) {
    fail("Write to EXR file failed (written " + std::to_string(written) + " of " + std::to_string(n) + ")", true);
  }
}

uint64_t EXROutputStream::tellp() { return static_cast<uint64_t>(buffer.tell()); }

void EXROutputStream::seekp(uint64_t pos) {
  const int e = buffer.seekSet(static_cast<int64_t>(pos));
  if (e != 0) fail("Seek output EXR file failed (" + exrStreamErrorText(e) + ")", false);
}

void EXROutputStream::finish() {
  if (closed) return;
  // Set before anything can throw, so a second call returns at once and the destructor does not
  // close the buffer again.
  closed = true;
  // The buffer's close answers 1 for any failure (it closes the file stream too); the file
  // stream keeps the errno value.
  std::string reason;
  if (int e = buffer.close()) reason = file.lastError != 0 ? exrStreamErrorText(file.lastError) : std::to_string(e);
  if (!firstError.empty()) {
    replacement.discard();
    if (firstErrorLogic) throw Iex::LogicExc(firstError);
    throw Iex::IoExc(firstError);
  }
  if (!reason.empty()) {
    // The commit is tried only after the close, so a failed close discards the temporary file
    // instead.
    replacement.discard();
  } else if (int e = replacement.commit()) {
    reason = exrStreamErrorText(e);
  }
  if (!reason.empty()) throw Iex::IoExc("Close output EXR file failed (" + reason + ")");
}
