// Memtable microbenchmarks: skiplist inserts from 1 and 8 threads (random and ascending keys),
// point lookups, single-family batch application through the memtable set, and log framing.
//
// RocksDB and LevelDB keep their memtables behind internal headers, so there is no peer to
// run side by side here; the database benchmark compares whole engines.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/mem/memtable.h"
#include "engine/mem/memtable_set.h"
#include "engine/wal/wal_writer.h"
#include "engine/wal/write_batch.h"

namespace {

using namespace zududor::engine;

constexpr std::size_t kEntries = 400000;
const std::string kValue(100, 'v');

// 16-byte keys, shuffled unless `ascending`.
std::vector<std::string> make_keys(std::size_t n, bool ascending) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) keys.push_back(fmt::format("key{:013}", i));
  if (!ascending) std::shuffle(keys.begin(), keys.end(), std::mt19937_64(42));
  return keys;
}

// Inserts kEntries keys into a fresh memtable from state.range(0) threads, each taking an
// interleaved share; range(1) = 1 for ascending keys. Only the inserts are timed.
void BM_SkipListInsert(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const auto keys = make_keys(kEntries, state.range(1) == 1);
  for (auto _ : state) {
    auto memtable = std::make_unique<mem::SkipListMemTable>(1, 0);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        const std::size_t per_thread = kEntries / threads;
        const std::size_t begin = t * per_thread;
        for (std::size_t i = begin; i < begin + per_thread; ++i) {
          memtable->add(i + 1, keys[i], kValue, mem::ValueType::Put);
        }
      });
    }
    for (auto& w : workers) w.join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(memtable->entry_count());
    state.PauseTiming();
    memtable.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kEntries));
}
BENCHMARK(BM_SkipListInsert)
    ->ArgsProduct({{1, 8}, {0, 1}})
    ->ArgNames({"threads", "ascending"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_MemTableGet(benchmark::State& state) {
  const auto keys = make_keys(kEntries, false);
  mem::SkipListMemTable memtable(1, 0);
  for (std::size_t i = 0; i < keys.size(); ++i) memtable.add(i + 1, keys[i], kValue, mem::ValueType::Put);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(memtable.get(kEntries, keys[i]));
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemTableGet);

// 100-put single-family batches applied at consecutive sequences.
void BM_MemTableSetApplyBatch(benchmark::State& state) {
  const auto keys = make_keys(kEntries, false);
  std::vector<wal::WriteBatch> batches;
  for (std::size_t i = 0; i < keys.size(); i += 100) {
    wal::WriteBatch batch = wal::WriteBatch::with_capacity(100);
    for (std::size_t j = i; j < i + 100; ++j) batch.put_with_ttl(1, keys[j], kValue, 0);
    batches.push_back(std::move(batch));
  }
  const std::vector<std::uint32_t> cfs{1};
  for (auto _ : state) {
    state.PauseTiming();
    mem::MemTableSet set(1, cfs, 0);
    state.ResumeTiming();
    std::uint64_t sequence = 1;
    for (const auto& batch : batches) {
      if (!set.apply(batch, sequence)) state.SkipWithError("apply failed");
      sequence += batch.count();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kEntries));
}
BENCHMARK(BM_MemTableSetApplyBatch)->Unit(benchmark::kMillisecond);

void BM_WalAppend(benchmark::State& state) {
  const std::string record(static_cast<std::size_t>(state.range(0)), 'r');
  wal::WalWriter writer(std::make_unique<wal::StringSink>());
  auto& sink = static_cast<wal::StringSink&>(writer.sink());
  for (auto _ : state) {
    if (!writer.append(record)) state.SkipWithError("append failed");
    if (sink.contents().size() > (64 << 20)) sink.take();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WalAppend)->Arg(100)->Arg(4096)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
