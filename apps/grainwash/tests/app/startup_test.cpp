// The program's start-up in this process: the floating-point mode is set before the first
// thread (OpenEXR's workers carry it) and OpenEXR decodes with the core's thread count.
// ctest-timeout: 120
#include <OpenEXR/IlmThreadPool.h>
#include <OpenEXR/ImfThreading.h>
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <atomic>
#include <string>
#include <vector>

#include "app/denoiseapp.h"
#include "core/tests/support/scratchfolder.h"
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

}  // namespace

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
