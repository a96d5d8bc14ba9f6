// The workloads: each prepares what it needs without timing it, and times its operations one
// by one.
//
// Keys are 16 decimal digits of an even number (2i for key i), so the odd numbers between
// them are keys that are certainly absent but fall inside the stored range; values are 100
// bytes. Random choices come from fixed seeds, so every engine sees the same sequence.
//
// Workloads start from one of three states:
//   - Fresh: an empty directory.
//   - Loaded: a directory that prepare_loaded() filled with N keys in shuffled order, then
//     flushed and compacted into one sorted run, with every engine's background work drained.
//     The workloads of one round share it; they open and close the database themselves, so
//     each starts with an empty block cache. Loaded workloads that write (readwhilewriting)
//     run after those that only read.
//   - Memtable: an empty directory whose data the workload keeps in the memtable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/db_bench/engine.h"
#include "bench/db_bench/stats.h"

namespace db_bench {

inline constexpr std::size_t kKeyBytes = 16;
inline constexpr std::size_t kValueBytes = 100;
inline constexpr std::size_t kScanLength = 10;

struct WorkloadRun {
  const EngineKind& engine;
  std::filesystem::path dir;  // fresh and empty, or the round's loaded database
  std::uint64_t num;          // N
  Compression compression;
  std::uint64_t seeks = 0;  // seeks of the seek workloads, all threads together; 0: N/10
};

enum class Start { Fresh, Loaded, Memtable };

struct Workload {
  std::string name;
  std::string description;
  Start start = Start::Fresh;
  bool writes_loaded = false;  // changes the shared loaded database
  std::function<Measurement(const WorkloadRun&)> run;
};

// Every workload; the multi-threaded ones once per count in `threads` (named "name/T").
std::vector<Workload> all_workloads(const std::vector<int>& threads);

// Fills run.dir with the loaded state (see above).
void prepare_loaded(const WorkloadRun& run);

}  // namespace db_bench
