// Console progress while samples are added: a title, then the percentage rewritten in place
// every five percent, then "done". Log messages are not printed.
#pragma once

#include <cstdint>

#include "qutils/interfaces/progress.h"

class MyProgress final : public QUtils::ProgressCallback {
 public:
  static constexpr int kTitleBytes = 1024;

  int spareQueryA() override { return 1; }
  int hideWindow() override { return 1; }
  void setTotal(int n) override { total = n; }
  int getTotal() override { return total; }
  void setCurrent(int n) override;
  int getCurrent() override { return current; }
  void setTitle(const char*) override {}
  // Copies the text, cut to 1023 bytes.
  void setDescription(const char* text) override;
  ProgressCallback* getSelf() override { return this; }
  void log(int, int, const char*, ...) override {}
  void start() override;
  void done() override;

  char title[kTitleBytes] = {};
  std::int32_t current = 0;
  std::int32_t total = 1;
  std::int32_t lastPrinted = 0;
  float step = 5.0f;
};
