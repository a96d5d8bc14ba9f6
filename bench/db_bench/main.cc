// db_bench: the same workloads against ZududOR's DBImpl, RocksDB (Debian's build, and its
// release build when bench/build-rocksdb-release made one) and LevelDB with equivalent
// settings (engine.h), engines interleaved run by run, medians reported.
//
//   db_bench [--num N] [--repeats R] [--json FILE] [--workloads a,b,...] [--engines a,b,...]
//            [--dir DIR] [--compression none|snappy|lz4] [--threads 1,4,8,16] [--keep 1]
//            [--reuse 1] [--seeks S]
//
// --reuse 1 keeps the loaded databases in DIR and reads them again on the next run with the
// same --num and --compression instead of loading them anew (a marker file in each records
// what it holds); it refuses the workloads that change the loaded database.
// --seeks S makes the seek workloads seek S times in all instead of N/10 (a longer phase to
// profile).
//
// Every run (and every preparation of a loaded database) happens in a child process of its
// own, so that engines never share a process, background threads of one engine never disturb
// another, and the child's peak resident memory is that engine's.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/db_bench/engine.h"
#include "bench/db_bench/report.h"
#include "bench/db_bench/workloads.h"
#include "util/logging/logging.h"

namespace db_bench {

std::vector<EngineKind> all_engines() {
  std::vector<EngineKind> engines{zududor_engine(), rocksdb_engine()};
  if (auto release = rocksdb_release_engine()) engines.push_back(std::move(*release));
  engines.push_back(leveldb_engine());
  return engines;
}

namespace {

struct Flags {
  std::uint64_t num = 1'000'000;
  int repeats = 3;
  std::string json;
  std::vector<std::string> workloads;
  std::vector<std::string> engines;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "db_bench";
  Compression compression = Compression::None;
  std::vector<int> threads{4};
  bool keep = false;   // leave every database on disk, for inspection
  bool reuse = false;  // keep the loaded databases and read them again on the next run
  std::uint64_t seeks = 0;  // 0: N/10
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
             "[--engines a,b] [--dir DIR] [--compression none|snappy|lz4] [--threads 1,4,8,16] [--keep 1] [--reuse 1] "
             "[--seeks S]\n",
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
    } else if (arg == "--compression") {
      if (value == "none") flags.compression = Compression::None;
      else if (value == "snappy") flags.compression = Compression::Snappy;
      else if (value == "lz4") flags.compression = Compression::Lz4;
      else usage(fmt::format("unknown compression {}", value));
    } else if (arg == "--keep") {
      flags.keep = value == "1";
    } else if (arg == "--reuse") {
      flags.reuse = value == "1";
    } else if (arg == "--seeks") {
      flags.seeks = std::stoull(value);
    } else if (arg == "--threads") {
      flags.threads.clear();
      for (const std::string& count : split(value)) flags.threads.push_back(std::stoi(count));
      if (std::any_of(flags.threads.begin(), flags.threads.end(), [](int t) { return t < 1; })) {
        usage("thread counts must be positive");
      }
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

std::string encode(const Measurement& m) {
  const auto opt = [](const auto& value) { return value ? fmt::format("{}", *value) : std::string("-"); };
  return fmt::format("{} {} {} {} {} {} {} {}\n", m.ops, m.seconds, m.p50_us, m.p99_us, opt(m.write_amp),
                     opt(m.disk_bytes), opt(m.writer_ops_per_sec), opt(m.peak_anon_bytes));
}

// The process's resident anonymous memory now (RssAnon of /proc/self/status), in bytes.
std::uint64_t anon_rss_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("RssAnon:")) return std::stoull(line.substr(8)) * 1024;
  }
  return 0;
}

// Samples anonymous RSS every 10 ms while alive and keeps the largest value: the peak RSS
// of the kernel counts the pages of mapped files too, which ZududOR reads tables through.
class AnonPeak {
 public:
  AnonPeak()
      : sampler_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            peak_.store(std::max(peak_.load(), anon_rss_bytes()));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  std::uint64_t peak() {
    sampler_.request_stop();
    sampler_.join();
    return std::max(peak_.load(), anon_rss_bytes());
  }

 private:
  std::atomic<std::uint64_t> peak_{0};
  std::jthread sampler_;
};

Measurement decode(const std::string& line) {
  std::istringstream in(line);
  Measurement m;
  std::string write_amp, disk, writer, anon;
  in >> m.ops >> m.seconds >> m.p50_us >> m.p99_us >> write_amp >> disk >> writer >> anon;
  if (!in) {
    fmt::print(stderr, "db_bench: a run reported nothing readable\n");
    std::exit(1);
  }
  if (write_amp != "-") m.write_amp = std::stod(write_amp);
  if (disk != "-") m.disk_bytes = std::stoull(disk);
  if (writer != "-") m.writer_ops_per_sec = std::stod(writer);
  if (anon != "-") m.peak_anon_bytes = std::stoull(anon);
  return m;
}

// Runs `work` in a child process and returns what it measured, with the child's peak RSS.
// A child that fails (an engine error aborts it) ends the benchmark.
Measurement in_child(const std::function<Measurement()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    ::close(fds[0]);
    AnonPeak anon;
    Measurement m = work();
    m.peak_anon_bytes = anon.peak();
    const std::string line = encode(m);
    for (std::size_t written = 0; written < line.size();) {
      const ssize_t n = ::write(fds[1], line.data() + written, line.size() - written);
      if (n <= 0) std::_Exit(1);
      written += static_cast<std::size_t>(n);
    }
    std::_Exit(0);
  }
  ::close(fds[1]);
  std::string line;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "db_bench: a run failed (status {:#x})\n", status);
    std::exit(1);
  }
  Measurement m = decode(line);
  m.peak_rss_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  return m;
}

// What a loaded database holds, written beside it once it is complete: --reuse loads anew
// unless the marker matches.
std::string loaded_marker(const Flags& flags) {
  return fmt::format("num {} compression {}\n", flags.num, compression_name(flags.compression));
}
std::filesystem::path marker_path(const std::filesystem::path& loaded) { return loaded.string() + ".loaded"; }
bool holds_loaded(const std::filesystem::path& loaded, const Flags& flags) {
  std::ifstream in(marker_path(loaded));
  const std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::filesystem::exists(loaded) && contents == loaded_marker(flags);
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
  report.compression = std::string(compression_name(flags.compression));
  for (int i = 0; i < argc; ++i) report.command += (i ? " " : "") + std::string(argv[i]);
  for (EngineKind& engine : chosen(all_engines(), flags.engines)) {
    if (engine.supports(flags.compression)) {
      report.engines.push_back(std::move(engine));
    } else {
      report.notes.push_back(fmt::format("{} left out: it cannot compress with {}", engine.name, report.compression));
    }
  }
  std::vector<Workload> workloads = chosen(all_workloads(flags.threads), flags.workloads);
  // Loaded workloads that write come last: the others read the loaded database as prepared.
  std::stable_partition(workloads.begin(), workloads.end(), [](const Workload& w) { return !w.writes_loaded; });
  const bool needs_loaded =
      std::any_of(workloads.begin(), workloads.end(), [](const Workload& w) { return w.start == Start::Loaded; });

  if (flags.reuse && std::any_of(workloads.begin(), workloads.end(), [](const Workload& w) { return w.writes_loaded; })) {
    usage("--reuse cannot run workloads that change the loaded database");
  }
  if (!flags.reuse) std::filesystem::remove_all(flags.dir);
  std::filesystem::create_directories(flags.dir);
  report.runs.resize(workloads.size() * report.engines.size());
  for (int round = 0; round < flags.repeats; ++round) {
    std::vector<std::filesystem::path> loaded;
    for (const EngineKind& engine : report.engines) {
      loaded.push_back(flags.dir / fmt::format("loaded-{}-{}", engine.name, round));
      if (!needs_loaded) continue;
      if (flags.reuse && holds_loaded(loaded.back(), flags)) {
        fmt::print(stderr, "loaded database of {} round {} reused\n", engine.name, round);
        continue;
      }
      std::filesystem::remove_all(loaded.back());
      std::filesystem::remove(marker_path(loaded.back()));
      const auto started = std::chrono::steady_clock::now();
      in_child([&] {
        prepare_loaded(WorkloadRun{engine, loaded.back(), flags.num, flags.compression});
        return Measurement{};
      });
      if (flags.reuse) std::ofstream(marker_path(loaded.back())) << loaded_marker(flags);
      fmt::print(stderr, "loaded database of {} round {} ready in {:.1f} s\n", engine.name, round,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    for (std::size_t w = 0; w < workloads.size(); ++w) {
      const Workload& workload = workloads[w];
      for (std::size_t e = 0; e < report.engines.size(); ++e) {
        const EngineKind& engine = report.engines[e];
        const bool fresh = workload.start != Start::Loaded;
        const std::filesystem::path dir =
            fresh ? flags.dir / fmt::format("{}-{}-{}", workload.name, engine.name, round) : loaded[e];
        if (fresh) std::filesystem::create_directories(dir);
        Measurement m =
            in_child([&] { return workload.run(WorkloadRun{engine, dir, flags.num, flags.compression, flags.seeks}); });
        m.workload = workload.name;
        m.engine = engine.name;
        if (fresh && !flags.keep) std::filesystem::remove_all(dir);
        fmt::print(stderr,
                   "{:<19} {:<11} round {}: {:>10.0f} ops/s  p50 {:.2f} us  p99 {:.2f} us  rss {:.0f} MiB  anon {:.0f} "
                   "MiB\n",
                   workload.name, engine.name, round, m.ops_per_sec(), m.p50_us, m.p99_us,
                   static_cast<double>(m.peak_rss_bytes.value_or(0)) / 1048576.0,
                   static_cast<double>(m.peak_anon_bytes.value_or(0)) / 1048576.0);
        report.runs[w * report.engines.size() + e].push_back(std::move(m));
      }
    }
    if (!flags.keep && !flags.reuse) {
      for (const std::filesystem::path& dir : loaded) std::filesystem::remove_all(dir);
    }
  }
  print_table(report);
  if (!flags.json.empty()) write_json(report, flags.json);
  return 0;
}
