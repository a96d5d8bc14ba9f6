// disk_sync_bench: what a synced append costs when several logs on one disk sync at once.
//
// A storage node makes each batch of writes durable with an append and an fdatasync of its
// Raft log, and a replicated write waits for the leader's sync and a follower's. A local
// cluster's storage nodes keep their logs on one disk, so their syncs queue at the same device,
// where a single-process server syncs alone. This measures that directly: W writers (1 up to
// --max-writers, one run each) append --bytes to a file of their own in --dir and sync after
// each append, for --seconds; each run prints the syncs per second of all writers together and
// the latency of one append and sync at p50 and p99.
//
//   build/bench/disk_sync_bench [--dir=DIR] [--max-writers=3] [--seconds=3] [--bytes=2000]
//
// The files are removed afterwards. Run it with nothing else using the disk.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  int max_writers = 3;
  int seconds = 3;
  std::size_t bytes = 2000;
};

bool parse_flag(std::string_view arg, std::string_view name, std::string& value) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  value = std::string(arg.substr(name.size() + 1));
  return true;
}

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::string value;
    if (parse_flag(arg, "--dir", value)) {
      options.dir = value;
    } else if (parse_flag(arg, "--max-writers", value)) {
      options.max_writers = std::atoi(value.c_str());
    } else if (parse_flag(arg, "--seconds", value)) {
      options.seconds = std::atoi(value.c_str());
    } else if (parse_flag(arg, "--bytes", value)) {
      options.bytes = static_cast<std::size_t>(std::atoll(value.c_str()));
    } else {
      std::fprintf(stderr, "disk_sync_bench: unknown argument %s\n", argv[i]);
      return false;
    }
  }
  if (options.max_writers < 1 || options.seconds < 1 || options.bytes < 1) {
    std::fprintf(stderr, "disk_sync_bench: --max-writers, --seconds and --bytes must be at least 1\n");
    return false;
  }
  return true;
}

// Appends and syncs until `until`; the latency of each append and sync in microseconds, or
// nothing when the file cannot be written.
std::vector<double> run_writer(const std::filesystem::path& path, std::size_t bytes, Clock::time_point until) {
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    return {};
  }
  const std::string record(bytes, 'x');
  std::vector<double> latencies;
  std::uint64_t offset = 0;
  for (Clock::time_point start = Clock::now(); start < until; start = Clock::now()) {
    if (::pwrite(fd, record.data(), record.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(record.size()) ||
        ::fdatasync(fd) != 0) {
      std::perror(path.c_str());
      latencies.clear();
      break;
    }
    offset += record.size();
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::close(fd);
  std::filesystem::remove(path);
  return latencies;
}

double percentile(std::vector<double>& values, double p) {
  const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) return 2;
  std::printf("appends of %zu bytes, each followed by fdatasync, in %s, %d s per run\n", options.bytes,
              options.dir.c_str(), options.seconds);
  std::printf("%-8s %14s %12s %12s\n", "writers", "syncs/s (all)", "p50 us", "p99 us");
  for (int writers = 1; writers <= options.max_writers; ++writers) {
    const Clock::time_point until = Clock::now() + std::chrono::seconds(options.seconds);
    std::vector<std::vector<double>> per_writer(static_cast<std::size_t>(writers));
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      const std::filesystem::path path =
          options.dir / ("disk_sync_bench." + std::to_string(::getpid()) + "." + std::to_string(w));
      threads.emplace_back(
          [&, path, w] { per_writer[static_cast<std::size_t>(w)] = run_writer(path, options.bytes, until); });
    }
    for (std::thread& thread : threads) thread.join();
    std::vector<double> all;
    for (const auto& latencies : per_writer) {
      if (latencies.empty()) return 1;
      all.insert(all.end(), latencies.begin(), latencies.end());
    }
    const double per_second = static_cast<double>(all.size()) / options.seconds;
    std::printf("%-8d %14.0f %12.0f %12.0f\n", writers, per_second, percentile(all, 0.5), percentile(all, 0.99));
  }
  return 0;
}
