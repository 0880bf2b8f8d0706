// Test helper: collects what is written to file descriptor 2 while it lives.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <stdlib.h>
#include <unistd.h>

class CaptureStderr {
 public:
  CaptureStderr() {
    char name[] = "/tmp/qutils-stderr-XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    std::fflush(stderr);
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  ~CaptureStderr() {
    restore();
    unlink(path_.c_str());
  }
  // Restores stderr and answers what was written so far.
  std::string text() {
    restore();
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};
