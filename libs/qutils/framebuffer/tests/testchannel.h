// A configurable channel handler for the region tests: it reports the description it was given,
// fills pixels with a marker value and records what the region asks of it.
#pragma once

#include <cstring>
#include <vector>

#include "qutils/framebuffer/regionchannelcallback.h"

namespace regiontest {

class TestChannel : public QUtils::RegionChannelCallback {
 public:
  struct WriteCall {
    int x, y;
    void* pixel;
    QUtils::Fragment* front;
    QUtils::Fragment* blend;
    float weight;
    int channel;
  };

  TestChannel(int type, int id, const char* name, int flags = 0) : type_(type), id_(id), name_(name), flags_(flags) {}

  void initPixels(void* pixels, int count) override {
    initCounts.push_back(count);
    std::memset(pixels, initByte, static_cast<std::size_t>(count) * QUtils::bytesPerChannelType(type_));
  }
  void setValue(void* value, const void* source) override {
    setValueCalls.push_back(value);
    std::memcpy(value, source, static_cast<std::size_t>(QUtils::bytesPerChannelType(type_)));
  }
  void writePixel(int x, int y, void* pixel, QUtils::Fragment* front, QUtils::Fragment* blend, float weight,
                  int channel) override {
    writes.push_back({x, y, pixel, front, blend, weight, channel});
  }
  int getType() override { return type_; }
  int getId() override { return id_; }
  const char* getName() override { return name_; }
  int getFlags() override { return flags_; }

  unsigned char initByte = 0x5a;
  std::vector<int> initCounts;
  std::vector<void*> setValueCalls;
  std::vector<WriteCall> writes;

 private:
  int type_, id_;
  const char* name_;
  int flags_;
};

}  // namespace regiontest
