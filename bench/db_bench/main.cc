// db_bench: the same workloads against ZududOR's DBImpl, RocksDB and LevelDB with equivalent
// settings (engine.h), engines interleaved run by run, medians reported.
//
//   db_bench [--num N] [--repeats R] [--json FILE] [--workloads a,b,...] [--engines a,b,...]
//            [--dir DIR]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/db_bench/engine.h"
#include "bench/db_bench/report.h"
#include "bench/db_bench/workloads.h"
#include "util/logging/logging.h"

namespace db_bench {

std::vector<EngineKind> all_engines() { return {zududor_engine(), rocksdb_engine(), leveldb_engine()}; }

void poll_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

namespace {

struct Flags {
  std::uint64_t num = 1'000'000;
  int repeats = 3;
  std::string json;
  std::vector<std::string> workloads;
  std::vector<std::string> engines;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "db_bench";
};

std::vector<std::string> split(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    out.emplace_back(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return out;
}

[[noreturn]] void usage(std::string_view problem) {
  fmt::print(stderr,
             "db_bench: {}\nusage: db_bench [--num N] [--repeats R] [--json FILE] [--workloads a,b] "
             "[--engines a,b] [--dir DIR]\n",
             problem);
  std::exit(2);
}

Flags parse(int argc, char** argv) {
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) usage(fmt::format("{} needs a value", arg));
    const std::string value = argv[++i];
    if (arg == "--num") {
      flags.num = std::stoull(value);
    } else if (arg == "--repeats") {
      flags.repeats = std::stoi(value);
    } else if (arg == "--json") {
      flags.json = value;
    } else if (arg == "--workloads") {
      flags.workloads = split(value);
    } else if (arg == "--engines") {
      flags.engines = split(value);
    } else if (arg == "--dir") {
      flags.dir = value;
    } else {
      usage(fmt::format("unknown flag {}", arg));
    }
  }
  if (flags.num == 0 || flags.repeats < 1) usage("--num and --repeats must be positive");
  return flags;
}

template <class T>
std::vector<T> chosen(std::vector<T> all, const std::vector<std::string>& names) {
  if (names.empty()) return all;
  std::vector<T> out;
  for (const std::string& name : names) {
    const auto it = std::find_if(all.begin(), all.end(), [&](const T& t) { return t.name == name; });
    if (it == all.end()) usage(fmt::format("unknown name {}", name));
    out.push_back(*it);
  }
  return out;
}

}  // namespace
}  // namespace db_bench

int main(int argc, char** argv) {
  using namespace db_bench;
  // Info lines (every flush and compaction logs one) would only add noise to the timings.
  zududor::logging::set_filter(zududor::logging::LevelFilter(zududor::logging::Level::Warn));
  const Flags flags = parse(argc, argv);
  Report report;
  report.num = flags.num;
  report.repeats = flags.repeats;
  report.nproc = std::thread::hardware_concurrency();
  for (int i = 0; i < argc; ++i) report.command += (i ? " " : "") + std::string(argv[i]);
  report.engines = chosen(all_engines(), flags.engines);
  const std::vector<Workload> workloads = chosen(all_workloads(), flags.workloads);

  std::filesystem::remove_all(flags.dir);
  std::filesystem::create_directories(flags.dir);
  for (const Workload& workload : workloads) {
    const std::size_t first = report.runs.size();
    report.runs.resize(first + report.engines.size());
    for (int round = 0; round < flags.repeats; ++round) {
      for (std::size_t e = 0; e < report.engines.size(); ++e) {
        const EngineKind& engine = report.engines[e];
        const std::filesystem::path dir = flags.dir / fmt::format("{}-{}-{}", workload.name, engine.name, round);
        Measurement m = workload.run(WorkloadRun{engine, dir, flags.num});
        std::filesystem::remove_all(dir);
        fmt::print(stderr, "{:<15} {:<8} round {}: {:>10.0f} ops/s  p50 {:.2f} us  p99 {:.2f} us\n", workload.name,
                   engine.name, round, m.ops_per_sec(), m.p50_us, m.p99_us);
        report.runs[first + e].push_back(std::move(m));
      }
    }
  }
  print_table(report);
  if (!flags.json.empty()) write_json(report, flags.json);
  return 0;
}
