// StringHashTable against std::unordered_map<std::string, CharString>: insert, find and remove of
// short keys.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "qutils/stringhashtable.h"

namespace {

using QUtils::CharString;

// Compares a string-keyed table with the standard hash map for filling, lookup and removal. All
// six benchmarks take their keys from a cache indexed by key count, so both containers see the
// same strings in the same order, and building the keys stays outside the timed loops. The insert
// pair times construction and destruction along with filling, the find pair fills once before
// timing, and the remove pair refills under a paused timer. Rates are reported per key.
const std::vector<std::string> &keys(size_t n) {
  static std::unordered_map<size_t, std::vector<std::string>> cache;
  // References to unordered_map elements survive rehashing, so a list returned for one count stays
  // valid when another count is added.
  auto &k = cache[n];
  if (k.empty()) {
    k.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      // Multiplying modulo a prime scatters the sequence without repeats for the counts used: 0
      // gives "k0" and 1 gives "k654435747". The remainder has at most ten digits, so a key has at
      // most 11 characters.
      std::string key = std::to_string(i * 2654435761u % 1000000007u);
      key.insert(key.begin(), 'k');
      k.push_back(std::move(key));
    }
  }
  return k;
}

const CharString &value() {
  static CharString v("value");
  return v;
}

void BM_HashTableInsert(benchmark::State &state) {
  const auto &k = keys(size_t(state.range(0)));
  for (auto _ : state) {
    // The table starts empty in each iteration, so any growth while filling is part of the
    // measured time.
    QUtils::StringHashTable t;
    for (const auto &key : k) t.set(key.c_str(), value());
    benchmark::DoNotOptimize(t.size());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_UnorderedMapInsert(benchmark::State &state) {
  const auto &k = keys(size_t(state.range(0)));
  for (auto _ : state) {
    std::unordered_map<std::string, CharString> m;
    for (const auto &key : k) m.emplace(key, value());
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_HashTableFind(benchmark::State &state) {
  const auto &k = keys(size_t(state.range(0)));
  QUtils::StringHashTable t;
  for (const auto &key : k) t.set(key.c_str(), value());
  for (auto _ : state) {
    size_t found = 0;
    // The comparison adds 1 per key found; every key was inserted above, so this measures
    // successful lookups only.
    for (const auto &key : k) found += t.find(key.c_str()) != t.end();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_UnorderedMapFind(benchmark::State &state) {
  const auto &k = keys(size_t(state.range(0)));
  std::unordered_map<std::string, CharString> m;
  for (const auto &key : k) m.emplace(key, value());
  for (auto _ : state) {
    size_t found = 0;
    for (const auto &key : k) found += m.find(key) != m.end();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_HashTableRemove(benchmark::State &state) {
  const auto &k = keys(size_t(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    // The optional gives control over when the table dies: reset() below destroys it while the
    // timer is paused, which a plain local would do after ResumeTiming.
    std::optional<QUtils::StringHashTable> t;
    t.emplace();
    for (const auto &key : k) t->set(key.c_str(), value());
    state.ResumeTiming();
    for (const auto &key : k) t->remove(key.c_str());
    benchmark::DoNotOptimize(t->size());
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_UnorderedMapRemove(benchmark::State &state) {
  const auto &k = keys(size_t(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::unordered_map<std::string, CharString> m;
    for (const auto &key : k) m.emplace(key, value());
    state.ResumeTiming();
    for (const auto &key : k) m.erase(key);
    benchmark::DoNotOptimize(m.size());
    state.PauseTiming();
    m = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

// The argument is the number of keys and reaches the functions as state.range(0).
BENCHMARK(BM_HashTableInsert)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMapInsert)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashTableFind)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMapFind)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashTableRemove)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMapRemove)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace
