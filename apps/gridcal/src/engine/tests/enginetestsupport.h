// Fixtures for the lens engine tests: scratch folders, text files and error chain texts.
#pragma once

#include <filesystem>
#include <string>

#include "core/tests/support/scratchfolder.h"
#include "lensengine/distortionparams.h"
#include "qutils/errorchain.h"
#include "qutils/table.h"

namespace enginetest {

// A fresh folder removed at the end of the test (the core's scratch folder).
class TempDir {
 public:
  std::string file(const std::string& name) const { return folder_ / name; }
  std::filesystem::path path() const { return folder_.path(); }

 private:
  QUtilsTest::ScratchFolder folder_;
};

void writeText(const std::string& path, const std::string& text);
// The file's bytes; empty when it cannot be read.
std::string readText(const std::string& path);

// The newest record's message; empty for success.
std::string message(const QUtils::ErrorChain& chain);

DistortionParams makeParams(double k0, double k1, double k2, double squeeze, double lambdaX, double lambdaY);

// Appends one element to a table.
template <class T, int STEP>
void append(QUtils::Table<T, STEP>& table, const T& value) {
  table.setCount(table.count + 1);
  table[table.count - 1] = value;
}

}  // namespace enginetest
