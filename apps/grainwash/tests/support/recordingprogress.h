// A progress sink for the grainwash tests: keeps every logged line with its level and answers
// the abort queries with a value the test sets.
#pragma once

#include <string>
#include <vector>

#include "qutils/interfaces/progress.h"

namespace grainwashtest {

class RecordingProgress : public QUtils::ProgressCallback {
 public:
  struct Line {
    int level;
    std::string text;
  };
  void log(int flags, int level, const char* format, ...) override;
  int checkAbort() override { return abortAnswer; }
  int getAbort() override { return abortAnswer; }
  void setAbort(int value) override { abortAnswer = value; }
  // Lines containing text.
  bool has(const std::string& text) const;
  int count(const std::string& text) const;
  // "level text\n" per line.
  std::string joined() const;

  std::vector<Line> lines;
  int abortAnswer = 0;
};

}  // namespace grainwashtest
