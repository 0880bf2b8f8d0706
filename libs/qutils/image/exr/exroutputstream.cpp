// OpenEXR output stream over a file stream and a 512 KiB write buffer.
#include "qutils/image/exroutputstream.h"

#include <OpenEXR/Iex.h>

#include <string>

#include "qutils/fileops.h"
#include "qutils/image/imageopen.h"

namespace {

const unsigned WRITE_ACCESS = 0x40000000u;
const unsigned SHARE_READ = 1;
const unsigned CREATE_TRUNCATING = 3;

// "21: Is a directory" for a system error number; other codes as the number alone.
std::string codeAndText(int e) {
  std::string out = std::to_string(e);
  if (e <= 0) return out;
  const QUtils::CharString text = QUtils::getSystemErrorText(e);
  std::string described = text.ptr() ? text.ptr() : "";
  const std::string prefix = "(" + out + ") ";
  if (described.compare(0, prefix.size(), prefix) == 0) described.erase(0, prefix.size());
  if (!described.empty()) out += ": " + described;
  return out;
}

}  // namespace

EXROutputStream::EXROutputStream(const char *fileName) : Imf::OStream(fileName) {
  int e = BeginImageSave(replacement, fileName);
  if (e == 0) e = file.openFile(replacement.tempPath(), WRITE_ACCESS, SHARE_READ, CREATE_TRUNCATING);
  buffer.attach(1, &file, BUFFER_SIZE);
  if (e != 0) {
    closed = true;
    throw Iex::IoExc("Failed to create EXR file (" + codeAndText(e) + ")");
  }
}

EXROutputStream::~EXROutputStream() {
  if (!closed) buffer.close();
}

void EXROutputStream::fail(const std::string &text, bool logic) {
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
  if (e != 0) fail("Write to EXR file failed (" + std::to_string(e) + ")", false);
  if (written < n) {
    fail("Write to EXR file failed (written " + std::to_string(written) + " of " + std::to_string(n) + ")", true);
  }
}

uint64_t EXROutputStream::tellp() { return static_cast<uint64_t>(buffer.tell()); }

void EXROutputStream::seekp(uint64_t pos) {
  const int e = buffer.seekSet(static_cast<int64_t>(pos));
  if (e != 0) fail("Seek output EXR file failed (" + std::to_string(e) + ")", false);
}

void EXROutputStream::finish() {
  if (closed) return;
  closed = true;
  int e = buffer.close();  // closes the file stream too
  if (!firstError.empty()) {
    replacement.discard();
    if (firstErrorLogic) throw Iex::LogicExc(firstError);
    throw Iex::IoExc(firstError);
  }
  if (e == 0) {
    e = replacement.commit();
  } else {
    replacement.discard();
  }
  if (e != 0) throw Iex::IoExc("Close output EXR file failed (" + std::to_string(e) + ")");
}
