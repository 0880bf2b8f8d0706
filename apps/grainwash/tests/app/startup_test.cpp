// The program's start-up in this process: the floating-point mode is set before the first
// thread (OpenEXR's workers carry it) and OpenEXR decodes with the core's thread count.
// ctest-timeout: 120
#include <OpenEXR/IlmThreadPool.h>
#include <OpenEXR/ImfThreading.h>
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "app/denoiseapp.h"
#include "core/tests/support/scratchfolder.h"
#include "denoisetestsupport.h"
#include "qutils/filequery.h"
#include "qutils/processors.h"

namespace {

constexpr unsigned kFlushAndDenormalsToZero = 0x8040u;

class RecordMode : public IlmThread::Task {
 public:
  RecordMode(IlmThread::TaskGroup* group, std::atomic<unsigned>& out) : Task(group), out(out) {}
  void execute() override { out = _mm_getcsr(); }

 private:
  std::atomic<unsigned>& out;
};

// The program run in this process on its arguments: the exit code, and the standard output in out.
int runProgram(std::vector<std::string> args, std::string& out) {
  args.insert(args.begin(), "grainwash");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  auto app = std::make_unique<DenoiseApp>();
  testing::internal::CaptureStdout();
  const int code = app->run(int(argv.size()), argv.data());
  out = testing::internal::GetCapturedStdout();
  return code;
}

// A 4 x 2 frame with a colour and a noise level.
void writeFrame(const std::string& path) {
  auto region = denoisetest::makeRegion(4, 2, {{2, 126, "RGB color"}, {1, 142, "noiseLevel"}});
  denoisetest::fill(*region, 0, [](int x, int y, int c) { return 0.2f + 0.1f * float((x + y + c) % 3); });
  denoisetest::fill(*region, 1, [](int, int, int) { return 0.01f; });
  ASSERT_TRUE(denoisetest::writeRegion(path, *region)) << path;
}

}  // namespace

// A frame of -frames without a file is named and makes the run end with 4, the others are still
// done (and blended with their neighbours in the sorted list); with no frame found the run ends
// with 3 and writes nothing.
TEST(Startup, FramesWithoutAFileAreNamedAndFailTheRun) {
  struct Case {
    const char* frames;
    int code;
    std::vector<int> missing, written;
  } cases[] = {
      {"4", 0, {}, {4}},
      {"4;4", 0, {}, {4}},
      {"5", 3, {5}, {}},
      {"5;7", 3, {5, 7}, {}},
      {"4-7", 4, {5, 7}, {4, 6}},
      {"7;6;5;5", 4, {5, 7}, {6}},
      {"-2;6", 4, {-2}, {6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    QUtilsTest::ScratchFolder folder;
    for (int f : {4, 6}) writeFrame(folder / ("seq_000" + std::to_string(f) + ".qlimg"));
    std::string out;
    const std::string pattern = folder / "seq_00??.qlimg";
    EXPECT_EQ(runProgram({"-inputFile=" + pattern, "-display=0", std::string("-frames=") + c.frames}, out), c.code)
        << out;
    for (int f : c.missing)
      EXPECT_NE(out.find("Frame " + std::to_string(f) + " of -frames: no file matches \"" + pattern + "\"\n"),
                std::string::npos)
          << out;
    size_t lines = 0;
    const std::string warning = "of -frames: no file";
    for (size_t at = out.find(warning); at != std::string::npos; at = out.find(warning, at + 1)) ++lines;
    EXPECT_EQ(lines, c.missing.size()) << out;
    EXPECT_EQ(out.find("No files found matching \"" + pattern + "\" for the frames of -frames\n") != std::string::npos,
              c.code == 3)
        << out;
    for (int f : {4, 5, 6, 7}) {
      const bool expected = std::find(c.written.begin(), c.written.end(), f) != c.written.end();
      EXPECT_EQ(QUtils::uniFileExists((folder / ("seq_denoised_000" + std::to_string(f) + ".qlimg")).c_str()), expected)
          << f;
    }
    // Each frame done read the other file as its neighbour.
    if (!c.written.empty())
      for (int f : {4, 6})
        EXPECT_NE(out.find("Reading file \"" + (folder / ("seq_000" + std::to_string(f) + ".qlimg")) + "\""),
                  std::string::npos);
  }
}

TEST(Startup, FloatingPointModeAndOpenEXRThreads) {
  QUtilsTest::ScratchFolder folder;
  QUtilsTest::ScratchFolder::writeFile(folder / "broken_0001.qlimg", "not an image");
  Imf::setGlobalThreadCount(0);
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(saved & ~kFlushAndDenormalsToZero);

  std::vector<std::string> args = {"grainwash", "-inputFile=" + (folder / "broken_0001.qlimg"), "-display=0",
                                   "-verboseLevel=0"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  auto app = std::make_unique<DenoiseApp>();
  testing::internal::CaptureStdout();
  const int code = app->run(int(argv.size()), argv.data());
  const std::string out = testing::internal::GetCapturedStdout();
  const unsigned mainMode = _mm_getcsr();

  std::atomic<unsigned> workerMode{0};
  {
    IlmThread::TaskGroup group;
    IlmThread::ThreadPool::addGlobalTask(new RecordMode(&group, workerMode));
  }
  _mm_setcsr(saved);

  EXPECT_EQ(code, 4) << out;  // the broken frame fails
  EXPECT_EQ(mainMode & kFlushAndDenormalsToZero, kFlushAndDenormalsToZero);
  EXPECT_EQ(Imf::globalThreadCount(), QUtils::getNumProcessors());
  EXPECT_GT(IlmThread::ThreadPool::globalThreadPool().numThreads(), 0);
  EXPECT_EQ(workerMode.load() & kFlushAndDenormalsToZero, kFlushAndDenormalsToZero);
  EXPECT_NE(out.find("Using radius 10, strength 1 and threshold 0.001\n"), std::string::npos) << out;
}
