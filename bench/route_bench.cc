// Key routing over catalogues of 1k and 100k shards.
//
//   BM_Route       ShardRouter::route: read lock, one ordered search, one hash lookup, a copy
//                  of the shard record (also from 4 threads sharing the lock)
//   BM_FindShard   the same search on the state without the lock and the copy
//   BM_ScanShards  the peer: a scan of every shard, what routing costs without the index
//
// The scan's time over the index's is the ratio to read; it grows with the shard count
// (about 30x at 1k shards and several hundred times at 100k on a loaded 8-core machine).
#include <benchmark/benchmark.h>

#include <map>
#include <mutex>
#include <random>

#include "metadata/router.h"

namespace zududor::metadata {
namespace {

constexpr int kFamilies = 4;

std::string key_of(std::uint64_t n) {
  // 16-byte big-endian keys, so that byte order is numeric order.
  std::string k(16, '\0');
  for (int i = 0; i < 8; ++i) k[15 - i] = static_cast<char>((n >> (8 * i)) & 0xff);
  for (int i = 0; i < 8; ++i) k[i] = static_cast<char>(0xa0 + i);
  return k;
}

// `shards` shards spread over kFamilies families, each family cut into equal ranges.
MetadataStateHandle build_catalogue(std::int64_t shards) {
  auto state = std::make_shared<LockedMetadataState>();
  const std::int64_t per_family = shards / kFamilies;
  state->write_at(0, [&](MetadataState& s) {
    std::uint64_t id = 1;
    for (int f = 0; f < kFamilies; ++f) {
      const std::string cf = "cf_" + std::to_string(f);
      for (std::int64_t i = 0; i < per_family; ++i) {
        ShardInfo shard;
        shard.id = id++;
        shard.cf = cf;
        shard.start_key = i == 0 ? "" : key_of(static_cast<std::uint64_t>(i) * 1000);
        shard.end_key = i + 1 == per_family ? "" : key_of(static_cast<std::uint64_t>(i + 1) * 1000);
        shard.leader_node = 1;
        shard.replicas = {1, 2, 3};
        s.shards.emplace(shard.id, std::move(shard));
      }
    }
    s.rebuild_shard_index();
  });
  return state;
}

struct Probe {
  std::string cf;
  std::string key;
};

std::vector<Probe> make_probes(std::int64_t shards) {
  std::mt19937_64 rng(7);
  const std::uint64_t span = static_cast<std::uint64_t>(shards / kFamilies) * 1000;
  std::vector<Probe> probes(4096);
  for (Probe& p : probes) {
    p.cf = "cf_" + std::to_string(rng() % kFamilies);
    p.key = key_of(rng() % span);
  }
  return probes;
}

// One catalogue and probe set per size, shared by the threads of a run.
struct Fixture {
  MetadataStateHandle state;
  std::vector<Probe> probes;
};

const Fixture& fixture(std::int64_t shards) {
  static std::mutex mutex;
  static std::map<std::int64_t, Fixture> fixtures;
  std::lock_guard lock(mutex);
  auto [it, inserted] = fixtures.try_emplace(shards);
  if (inserted) it->second = Fixture{build_catalogue(shards), make_probes(shards)};
  return it->second;
}

void BM_Route(benchmark::State& bench) {
  const Fixture& f = fixture(bench.range(0));
  ShardRouter router(f.state);
  std::size_t i = static_cast<std::size_t>(bench.thread_index()) * 1000;
  for (auto _ : bench) {
    const Probe& p = f.probes[i++ % f.probes.size()];
    auto shard = router.route(p.cf, p.key);
    if (!shard) bench.SkipWithError("unrouted key");
    benchmark::DoNotOptimize(shard);
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_Route)->Arg(1000)->Arg(100000)->Threads(1)->Threads(4)->UseRealTime();

void BM_FindShard(benchmark::State& bench) {
  const auto& [state, probes] = fixture(bench.range(0));
  state->read([&](const MetadataState& s) {
    std::size_t i = 0;
    for (auto _ : bench) {
      const Probe& p = probes[i++ % probes.size()];
      benchmark::DoNotOptimize(s.find_shard(p.cf, p.key));
    }
    return 0;
  });
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_FindShard)->Arg(1000)->Arg(100000);

void BM_ScanShards(benchmark::State& bench) {
  const auto& [state, probes] = fixture(bench.range(0));
  state->read([&](const MetadataState& s) {
    std::size_t i = 0;
    for (auto _ : bench) {
      const Probe& p = probes[i++ % probes.size()];
      const ShardInfo* found = nullptr;
      for (const auto& [id, shard] : s.shards) {
        if (shard.cf == p.cf && (shard.start_key.empty() || shard.start_key <= p.key) &&
            (shard.end_key.empty() || p.key < shard.end_key)) {
          found = &shard;
        }
      }
      benchmark::DoNotOptimize(found);
    }
    return 0;
  });
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_ScanShards)->Arg(1000)->Arg(100000);

}  // namespace
}  // namespace zududor::metadata

BENCHMARK_MAIN();
