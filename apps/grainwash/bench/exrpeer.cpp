// bench-main: own
// The OpenEXR peer of grainwash's file work on one frame, for scripts/bench-grainwash-io:
//   grainwash_bench_exrpeer IN OUT THREADS
// reads every channel of IN into one frame buffer (a float plane per channel) with THREADS
// OpenEXR threads, then writes R, G, B of it as half floats with IN's compression to OUT, as
// grainwash writes its result. Prints the read and write times; a timed tool, never a test.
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

namespace {

double seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: grainwash_bench_exrpeer IN OUT THREADS\n");
    return 2;
  }
  const int threads = std::atoi(argv[3]);
  try {
    Imf::setGlobalThreadCount(threads);
    auto start = std::chrono::steady_clock::now();
    Imf::InputFile in(argv[1], threads);
    const Imath::Box2i window = in.header().dataWindow();
    const size_t w = size_t(window.max.x - window.min.x + 1), h = size_t(window.max.y - window.min.y + 1);
    std::vector<std::unique_ptr<float[]>> planes;
    std::vector<std::string> names;
    Imf::FrameBuffer frame;
    for (auto it = in.header().channels().begin(); it != in.header().channels().end(); ++it) {
      planes.emplace_back(new float[w * h]);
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
    for (const char* c : {"R", "G", "B"}) {
      header.channels().insert(c, Imf::Channel(Imf::HALF));
      const float* plane = planes[0].get();
      for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == c) plane = planes[i].get();
      halves.emplace_back(new half[w * h]);
      half* to = halves.back().get();
      for (size_t i = 0; i < w * h; ++i) to[i] = half(plane[i]);
      out.insert(c, Imf::Slice(Imf::HALF, reinterpret_cast<char*>(to), sizeof(half), w * sizeof(half)));
    }
    {
      Imf::OutputFile file(argv[2], header, threads);
      file.setFrameBuffer(out);
      file.writePixels(int(h));
    }
    const double writeTime = seconds(start);
    std::printf("read %.3f s, write %.3f s, %zu channels, %zux%zu\n", readTime, writeTime, names.size(), w, h);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "grainwash_bench_exrpeer: %s\n", e.what());
    return 1;
  }
  return 0;
}
