// bench-main: own
// The OpenEXR peer of grainwash's file work on one frame, for scripts/bench-grainwash-io:
//   grainwash_bench_exrpeer IN OUT THREADS [RESULT]
// reads every channel of IN into one frame buffer (a float plane per channel) with THREADS
// OpenEXR threads, then writes R, G, B as half floats with IN's compression to OUT, as grainwash
// writes its result: the colour of IN, or the R, G, B of RESULT (grainwash's output, loaded as
// floats before the clock starts) so that the same pixels are compressed. The planes are huge-page advised as grainwash's channel blocks
// are, so that page faults cost both alike. Prints the read, half conversion and write times; a
// timed tool, never a test.
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfThreading.h>
#include <Imath/half.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/pages.h"

namespace {

double seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

template <class T>
std::unique_ptr<T[]> advisedArray(size_t n) {
  std::unique_ptr<T[]> p(new T[n]);
  QUtils::platform::adviseHugePages(p.get(), n * sizeof(T));
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: grainwash_bench_exrpeer IN OUT THREADS [RESULT]\n");
    return 2;
  }
  const int threads = std::atoi(argv[3]);
  try {
    Imf::setGlobalThreadCount(threads);
    std::vector<std::unique_ptr<float[]>> result;
    if (argc == 5) {
      Imf::InputFile file(argv[4], threads);
      const Imath::Box2i window = file.header().dataWindow();
      const size_t w = size_t(window.max.x - window.min.x + 1), h = size_t(window.max.y - window.min.y + 1);
      Imf::FrameBuffer frame;
      for (const char* c : {"R", "G", "B"}) {
        result.push_back(advisedArray<float>(w * h));
        char* origin = reinterpret_cast<char*>(result.back().get()) -
                       (ptrdiff_t(window.min.x) + ptrdiff_t(window.min.y) * ptrdiff_t(w)) * ptrdiff_t(sizeof(float));
        frame.insert(c, Imf::Slice(Imf::FLOAT, origin, sizeof(float), w * sizeof(float)));
      }
      file.setFrameBuffer(frame);
      file.readPixels(window.min.y, window.max.y);
    }
    auto start = std::chrono::steady_clock::now();
    Imf::InputFile in(argv[1], threads);
    const Imath::Box2i window = in.header().dataWindow();
    const size_t w = size_t(window.max.x - window.min.x + 1), h = size_t(window.max.y - window.min.y + 1);
    std::vector<std::unique_ptr<float[]>> planes;
    std::vector<std::string> names;
    Imf::FrameBuffer frame;
    for (auto it = in.header().channels().begin(); it != in.header().channels().end(); ++it) {
      planes.push_back(advisedArray<float>(w * h));
      names.emplace_back(it.name());
      char* origin = reinterpret_cast<char*>(planes.back().get()) -
                     (ptrdiff_t(window.min.x) + ptrdiff_t(window.min.y) * ptrdiff_t(w)) * ptrdiff_t(sizeof(float));
      frame.insert(it.name(), Imf::Slice(Imf::FLOAT, origin, sizeof(float), w * sizeof(float)));
    }
    in.setFrameBuffer(frame);
    in.readPixels(window.min.y, window.max.y);
    const double readTime = seconds(start);

    start = std::chrono::steady_clock::now();
    Imf::Header header(int(w), int(h), in.header().pixelAspectRatio(), Imath::V2f(0, 0), 1.0f, Imf::INCREASING_Y,
                       in.header().compression());
    // OpenEXR writes half channels from half slices only: the colour is converted first.
    Imf::FrameBuffer out;
    std::vector<std::unique_ptr<half[]>> halves;
    for (int k = 0; k < 3; ++k) {
      const char* c = k == 0 ? "R" : k == 1 ? "G" : "B";
      header.channels().insert(c, Imf::Channel(Imf::HALF));
      const float* plane = planes[0].get();
      for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == c) plane = planes[i].get();
      if (!result.empty()) plane = result[size_t(k)].get();
      halves.push_back(advisedArray<half>(w * h));
      half* to = halves.back().get();
      for (size_t i = 0; i < w * h; ++i) to[i] = half(plane[i]);
      out.insert(c, Imf::Slice(Imf::HALF, reinterpret_cast<char*>(to), sizeof(half), w * sizeof(half)));
    }
    const double convertTime = seconds(start);
    {
      Imf::OutputFile file(argv[2], header, threads);
      file.setFrameBuffer(out);
      file.writePixels(int(h));
    }
    const double writeTime = seconds(start) - convertTime;
    std::printf("read %.3f s, half conversion %.3f s, write %.3f s, %zu channels, %zux%zu\n", readTime, convertTime,
                writeTime, names.size(), w, h);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "grainwash_bench_exrpeer: %s\n", e.what());
    return 1;
  }
  return 0;
}
