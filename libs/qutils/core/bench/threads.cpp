// Thread manager and locks against their usual peers: OpenMP's dynamic parallel for, std::mutex
// and std::shared_mutex, at the same thread counts in one run. The "Oversubscribed" runs keep one
// busy thread per processor running beside the job, so the machine has twice as many runnable
// threads as processors.
#include <benchmark/benchmark.h>

#if QUTILS_BENCH_OPENMP
#include <omp.h>
#endif

#include <atomic>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "qutils/criticalsection.h"
#include "qutils/parallelfor.h"
#include "qutils/processors.h"
#include "qutils/slotlock.h"
#include "qutils/threadmanager.h"

namespace {

// Times parallel loops and locks under matching loads. Loop jobs derive from one base class and
// override processIndex, and run() receives this shared manager, the index count and the thread
// count; the OpenMP versions put the same bodies in a dynamic loop with one index per chunk. The
// manager is created on first use and kept for the process, so its creation is not repeated per
// benchmark. The lock benchmarks instead let the benchmark library start the threads, which meet
// at file-level locks and counters.
QUtils::ThreadManager* manager() {
  static QUtils::ThreadManager* m = QUtils::newThreadManager();
  return m;
}

int threads() { return QUtils::getNumProcessors(); }

// About a microsecond of arithmetic.
inline float work(int i) {
  float x = static_cast<float>(i);
  // Each step needs the previous result, which keeps the chain sequential. The values drift
  // towards 500, since 500 * 0.999 + 0.5 is 500 again, so no index overflows.
  for (int k = 0; k < 120; ++k) x = x * 0.999f + 0.5f;
  return x;
}

// Busy threads, one per processor, for as long as the object lives.
class BackgroundLoad {
 public:
  // The threads capture this, so the object must stay at one address while they run; the atomic
  // member already makes it neither copyable nor movable.
  BackgroundLoad() {
    for (int i = 0; i < threads(); ++i)
      busy_.emplace_back([this] {
        float x = 1.0f;
        while (!stop_.load(std::memory_order_relaxed)) x = x * 0.999f + 0.5f;
        // Using x after the loop keeps the arithmetic from being optimised away.
        benchmark::DoNotOptimize(x);
      });
  }
  // The flag must be set before joining, or the joins would wait forever. Joining is required as
  // well, because destroying a joinable std::thread terminates the program.
  ~BackgroundLoad() {
    stop_.store(true);
    for (std::thread& t : busy_) t.join();
  }

 private:
  // Relaxed loads are enough in the workers because the flag publishes no other data.
  std::atomic<bool> stop_{false};
  std::vector<std::thread> busy_;
};

// With an empty body, what remains to be measured is the cost of starting, handing out and
// finishing a run.
class EmptyFor : public QUtils::MultiThreadedFor {
 public:
  int processIndex(int, std::atomic<int>*, int, int) override { return 0; }
};

class WorkFor : public QUtils::MultiThreadedFor {
 public:
  int processIndex(int i, std::atomic<int>*, int, int) override {
    benchmark::DoNotOptimize(work(i));
    return 0;
  }
};

// One image is 8,847,360 floats, about 34 MiB, and the filter uses two of them.
constexpr int kWidth = 4096, kHeight = 2160;

// Writes the 3x3 mean for one row. It reads only the input and writes only row y of the output, so
// different rows can run at the same time without locking. The first and last rows are skipped
// because they lack a neighbour above or below.
void filterRow(const std::vector<float>& in, std::vector<float>& out, int y) {
  if (y == 0 || y == kHeight - 1) return;
  // For y = 1, a, b and c point to rows 0, 1 and 2. The column loop leaves out x = 0 and x = 4095,
  // which lack a left or right neighbour.
  const float* a = &in[static_cast<std::size_t>(y - 1) * kWidth];
  const float* b = a + kWidth;
  const float* c = b + kWidth;
  float* o = &out[static_cast<std::size_t>(y) * kWidth];
  for (int x = 1; x < kWidth - 1; ++x)
    o[x] = (a[x - 1] + a[x] + a[x + 1] + b[x - 1] + b[x] + b[x + 1] + c[x - 1] + c[x] + c[x + 1]) * (1.0f / 9.0f);
}

class FilterFor : public QUtils::MultiThreadedFor {
 public:
  // Only references are stored, so both vectors must outlive the job.
  FilterFor(const std::vector<float>& in, std::vector<float>& out) : in_(in), out_(out) {}
  int processIndex(int y, std::atomic<int>*, int, int) override {
    filterRow(in_, out_, y);
    return 0;
  }

 private:
  const std::vector<float>& in_;
  std::vector<float>& out_;
};

// The argument is the thread count; the run has one index per thread.
void BM_EmptyRun_MultiThreadedFor(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  EmptyFor job;
  for (auto _ : state) job.run(manager(), n, n, nullptr, 0);
}
// Wall time is used because the work can run on threads other than the one calling.
BENCHMARK(BM_EmptyRun_MultiThreadedFor)->Arg(8)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

void BM_EmptyRunOversubscribed_MultiThreadedFor(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  EmptyFor job;
  // Declared outside the timed loop, so starting and joining the busy threads is not measured.
  BackgroundLoad load;
  for (auto _ : state) job.run(manager(), n, n, nullptr, 0);
}
BENCHMARK(BM_EmptyRunOversubscribed_MultiThreadedFor)->Arg(8)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

void BM_MicrosecondIndices_MultiThreadedFor(benchmark::State& state) {
  WorkFor job;
  for (auto _ : state) job.run(manager(), 1000000, threads(), nullptr, 0);
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_MicrosecondIndices_MultiThreadedFor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Filter3x3_MultiThreadedFor(benchmark::State& state) {
  std::vector<float> in(static_cast<std::size_t>(kWidth) * kHeight, 1.0f), out(in.size());
  FilterFor job(in, out);
  for (auto _ : state) job.run(manager(), kHeight, threads(), nullptr, 0);
  // An item here is one row, not one pixel.
  state.SetItemsProcessed(state.iterations() * kHeight);
}
BENCHMARK(BM_Filter3x3_MultiThreadedFor)->Unit(benchmark::kMillisecond)->UseRealTime();

#if QUTILS_BENCH_OPENMP
void BM_EmptyRun_OpenMP(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(n)
    // Reading i through DoNotOptimize keeps the otherwise empty loop in place.
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(i);
  }
}
BENCHMARK(BM_EmptyRun_OpenMP)->Arg(8)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

void BM_EmptyRunOversubscribed_OpenMP(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  BackgroundLoad load;
  for (auto _ : state) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(n)
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(i);
  }
}
BENCHMARK(BM_EmptyRunOversubscribed_OpenMP)->Arg(8)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

void BM_MicrosecondIndices_OpenMP(benchmark::State& state) {
  const int n = threads();
  for (auto _ : state) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(n)
    // The body matches WorkFor, so the difference between the two results lies in scheduling.
    for (int i = 0; i < 1000000; ++i) benchmark::DoNotOptimize(work(i));
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_MicrosecondIndices_OpenMP)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Filter3x3_OpenMP(benchmark::State& state) {
  std::vector<float> in(static_cast<std::size_t>(kWidth) * kHeight, 1.0f), out(in.size());
  const int n = threads();
  for (auto _ : state) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(n)
    for (int y = 0; y < kHeight; ++y) filterRow(in, out, y);
  }
  state.SetItemsProcessed(state.iterations() * kHeight);
}
BENCHMARK(BM_Filter3x3_OpenMP)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// Reads with one write per 10^4 reads, 8 threads.
QUtils::SlotLock* slotLock() {
  // Initialisation of a function static is thread-safe, so all eight benchmark threads may make
  // the first call together and still get one lock with its slots already set.
  static QUtils::SlotLock* lock = [] {
    auto* l = new QUtils::SlotLock;
    l->setNumSlots(8);
    return l;
  }();
  return lock;
}
// A plain long: both reader benchmarks touch it only while holding their lock.
long sharedValue = 0;

void BM_Reads_SlotLock(benchmark::State& state) {
  QUtils::SlotLock* lock = slotLock();
  // Thread indices run from 0 to 7 and serve as slots, so raising Threads(8) means raising
  // setNumSlots too.
  const int slot = state.thread_index();
  long i = 0;
  for (auto _ : state) {
    // The counter is per thread, so each thread writes on its own 10,000th, 20,000th and later
    // iterations.
    if (++i % 10000 == 0) {
      lock->beginWrite(slot);
      ++sharedValue;
      lock->endWrite(slot);
    } else {
      lock->beginRead(slot);
      benchmark::DoNotOptimize(sharedValue);
      lock->endRead(slot);
    }
  }
}
BENCHMARK(BM_Reads_SlotLock)->Threads(8)->UseRealTime();

std::shared_mutex sharedMutex;
void BM_Reads_SharedMutex(benchmark::State& state) {
  long i = 0;
  for (auto _ : state) {
    if (++i % 10000 == 0) {
      std::unique_lock<std::shared_mutex> w(sharedMutex);
      ++sharedValue;
    } else {
      std::shared_lock<std::shared_mutex> r(sharedMutex);
      benchmark::DoNotOptimize(sharedValue);
    }
  }
}
BENCHMARK(BM_Reads_SharedMutex)->Threads(8)->UseRealTime();

QUtils::CriticalSection section;
std::mutex plainMutex;
// Both lock benchmarks increment this. The library runs benchmarks one after another, so the two
// locks do not guard it at the same moment.
long guarded = 0;

void BM_Lock_CriticalSection(benchmark::State& state) {
  for (auto _ : state) {
    QUtils::CriticalSectionLock lock(&section);
    ++guarded;
  }
}
BENCHMARK(BM_Lock_CriticalSection)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_Lock_StdMutex(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(plainMutex);
    ++guarded;
  }
}
BENCHMARK(BM_Lock_StdMutex)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// A short body under the lock and about a microsecond of work outside it.
inline float shortWork(float x) {
  for (int k = 0; k < 10; ++k) x = x * 0.999f + 0.5f;
  return x;
}
float guardedValue = 1.0f;

void BM_LockWithWork_CriticalSection(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    {
      // The inner block releases the lock before work() starts; otherwise the longer part would be
      // serialised as well.
      QUtils::CriticalSectionLock lock(&section);
      guardedValue = shortWork(guardedValue);
    }
    benchmark::DoNotOptimize(work(++i));
  }
}
BENCHMARK(BM_LockWithWork_CriticalSection)->Threads(8)->UseRealTime();

void BM_LockWithWork_StdMutex(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(plainMutex);
      guardedValue = shortWork(guardedValue);
    }
    benchmark::DoNotOptimize(work(++i));
  }
}
BENCHMARK(BM_LockWithWork_StdMutex)->Threads(8)->UseRealTime();

}  // namespace
