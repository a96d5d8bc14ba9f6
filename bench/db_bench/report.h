// The printed table (medians per workload and engine, then ZududOR's ratio to each peer) and
// its machine-readable JSON copy.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "bench/db_bench/engine.h"
#include "bench/db_bench/stats.h"

namespace db_bench {

struct Report {
  std::uint64_t num = 0;
  int repeats = 0;
  unsigned nproc = 0;
  std::string command;
  std::string compression;
  std::vector<std::string> notes;
  std::vector<EngineKind> engines;
  // Per workload and engine, every run in the order they ran.
  std::vector<std::vector<Measurement>> runs;
};

void print_table(const Report& report);
void write_json(const Report& report, const std::filesystem::path& file);

}  // namespace db_bench
