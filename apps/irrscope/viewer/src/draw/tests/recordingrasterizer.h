// A rasterizer that records the polygons it is given, from any thread.
#pragma once

#include <pthread.h>

#include <mutex>
#include <string>
#include <vector>

#include "viewer/rasterizer3d.h"

// Of the corners only the number and the first one are kept. A pick polygon leaves the colour at
// zero and a display polygon leaves the id at 0, so id 0 alone does not identify sample 0.
struct RecordedPolygon {
  unsigned count = 0;
  uint32_t id = 0;
  float colour[3] = {0, 0, 0};
  float first[3] = {0, 0, 0};
  std::string thread;
  bool onCaller = false;
};

// Only drawPickPolygon() and drawQuads() record; whatever arrives through the other draw calls is
// dropped silently.
class RecordingRasterizer : public QUtils::Rasterizer3D {
 public:
  std::mutex lock;
  std::vector<RecordedPolygon> polygons;
  // Taken when the object is constructed, so it has to be created on the thread that later starts
  // the drawing, or onCaller is wrong.
  pthread_t caller = pthread_self();

  void setFillMode(int) override {}
  void setBackfaceCulling(bool) override {}
  void setDepthTest(bool) override {}
  bool beginSelect(int, int, int, int, float) override { return false; }
  void endSelect(SelectionCb&) override {}
  void resize(int, int, int) override {}
  void setClearColor(const float[3]) override {}
  void beginFrame() override {}
  void setCamera(QUtils::PinholeCamera* cam) override { camera = cam; }
  void drawLine(const float[3], const float[3], const float[3]) override {}
  void drawShadedLine(const float[3], const float[3], const float[3], const float[3], const float[3]) override {}
  void drawShadedTriangle(const float[3], const float[3], const float[3], const float[3], const float[3],
                          const float[3], const float[3]) override {}
  void drawTriangle(const float[3], const float[3], const float[3], const float[3]) override {}
  void drawPolygon(const float (*)[3], unsigned, const float[3]) override {}
  void drawPickPolygon(const float (*v)[3], unsigned count, uint32_t id) override { record(v, count, id, nullptr); }
  void drawQuads(const float (*v)[3], unsigned count, const float colour[3]) override {
    record(v, count, 0, colour);
  }

 private:
  void record(const float (*v)[3], unsigned count, uint32_t id, const float* colour) {
    RecordedPolygon p;
    p.count = count;
    p.id = id;
    for (int i = 0; i < 3; ++i) {
      // The first corner is read whatever the count, so a polygon needs at least one.
      p.first[i] = v[0][i];
      if (colour) p.colour[i] = colour[i];
    }
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    p.thread = name;
    p.onCaller = pthread_equal(pthread_self(), caller) != 0;
    // The entry is built locally and the lock covers just the append. Tests read polygons without
    // the lock, which is sound only after the draw call has returned.
    std::lock_guard<std::mutex> guard(lock);
    polygons.push_back(p);
  }
};
