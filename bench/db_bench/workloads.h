// The workloads: each opens a fresh directory, prepares what it needs without timing it, and
// times its operations one by one.
//
// Keys are 16 decimal digits of an even number (2i for key i), so the odd numbers between
// them are keys that are certainly absent but fall inside the stored range; values are 100
// bytes. Random choices come from fixed seeds, so every engine sees the same sequence.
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
inline constexpr int kReaderThreads = 4;
inline constexpr std::size_t kScanLength = 10;

struct WorkloadRun {
  const EngineKind& engine;
  std::filesystem::path dir;  // fresh and empty
  std::uint64_t num;          // N
};

struct Workload {
  std::string name;
  std::string description;
  std::function<Measurement(const WorkloadRun&)> run;
};

std::vector<Workload> all_workloads();

}  // namespace db_bench
