// What the test plugin libraries and the tests share: the host argument the tests pass is an
// EventLog that the libraries' descriptors report attach, detach and plugin deletion to.
#pragma once

class EventLog {
public:
  virtual void event(const char *what, const char *descName) = 0;

protected:
  ~EventLog() = default;
};

// Value every test descriptor's deletePlugin returns.
constexpr int kTestDeleteResult = 42;
