// sortDoubles against std::sort on 10^6 doubles in four orders.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "qutils/table.h"

namespace {

// Times two sorts on the same million doubles arranged in four ways. The order value travels as
// the benchmark argument to makeInput, which builds the data once per run, and runSort then
// restores the unsorted copy before each timed call. Both benchmarks differ only in the callable
// they hand to runSort.
enum Order { RANDOM, SORTED, REVERSED, ALL_EQUAL };

std::vector<double> makeInput(int order) {
  const int n = 1000000;
  std::vector<double> v(n);
  // The fixed seed gives both sorts identical input within a build.
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> dist(-1.0e6, 1.0e6);
  for (double& x : v) x = dist(rng);
  switch (order) {
    case SORTED: std::sort(v.begin(), v.end()); break;
    case REVERSED: std::sort(v.begin(), v.end(), [](double a, double b) { return a > b; }); break;
    case ALL_EQUAL: std::fill(v.begin(), v.end(), 0.5); break;
    default: break;
  }
  return v;
}

// The callable is a template parameter, so the call carries no std::function overhead.
template <class Sort>
void runSort(benchmark::State& state, Sort sort) {
  const std::vector<double> input = makeInput(static_cast<int>(state.range(0)));
  std::vector<double> work(input.size());
  for (auto _ : state) {
    state.PauseTiming();
    // Without this copy, every iteration after the first would sort sorted data. The sizes match,
    // so the assignment reuses the existing storage.
    work = input;
    state.ResumeTiming();
    sort(work);
    benchmark::DoNotOptimize(work.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long long>(input.size()));
}

void BM_sortDoubles(benchmark::State& state) {
  runSort(state, [](std::vector<double>& v) { QUtils::sortDoubles(v.data(), static_cast<int>(v.size())); });
}

void BM_stdSort(benchmark::State& state) {
  runSort(state, [](std::vector<double>& v) { std::sort(v.begin(), v.end()); });
}

void orders(benchmark::internal::Benchmark* b) {
  b->ArgName("order");  // 0 random, 1 sorted, 2 reversed, 3 all equal
  for (int order : {RANDOM, SORTED, REVERSED, ALL_EQUAL}) b->Arg(order);
  b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_sortDoubles)->Apply(orders);
BENCHMARK(BM_stdSort)->Apply(orders);
