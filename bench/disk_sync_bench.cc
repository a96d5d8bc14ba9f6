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
// --file says how each file is made ready before a run, since that decides what a sync must
// write besides the data:
// - grow: empty; every append grows the file, so every sync also commits its new length;
// - allocated: allocated ahead with fallocate, as the Raft WAL does, so the length stays and a
//   sync commits only the extents the append turned from unwritten into written;
// - written: filled with zeros and synced, so a sync writes the appended data and nothing else.
// The room made ahead is what the run can append at 8000 syncs a second; past it a file grows.
//
//   build/bench/disk_sync_bench [--dir=DIR] [--max-writers=3] [--seconds=3] [--bytes=2000]
//                               [--file=grow|allocated|written]
//
// The files are removed afterwards. Run it with nothing else using the disk.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "closed_loop.h"

namespace {

struct Options {
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  int max_writers = 3;
  int seconds = 3;
  std::size_t bytes = 2000;
  std::string file = "grow";
};

// Appends per second per writer that the room made ahead of a run is sized for.
constexpr std::uint64_t kRoomSyncsPerSecond = 8000;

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
    } else if (parse_flag(arg, "--file", value)) {
      options.file = value;
    } else {
      std::fprintf(stderr, "disk_sync_bench: unknown argument %s\n", argv[i]);
      return false;
    }
  }
  if (options.max_writers < 1 || options.seconds < 1 || options.bytes < 1) {
    std::fprintf(stderr, "disk_sync_bench: --max-writers, --seconds and --bytes must be at least 1\n");
    return false;
  }
  if (options.file != "grow" && options.file != "allocated" && options.file != "written") {
    std::fprintf(stderr, "disk_sync_bench: --file must be grow, allocated or written\n");
    return false;
  }
  return true;
}

// Makes `fd` ready for `room` bytes of appends as --file says, durably, before the run.
bool prepare(int fd, const std::string& file, std::uint64_t room) {
  if (file == "allocated" && ::fallocate(fd, 0, 0, static_cast<off_t>(room)) != 0) return false;
  if (file == "written") {
    const std::string zeros(1 << 20, '\0');
    for (std::uint64_t at = 0; at < room; at += zeros.size()) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), room - at));
      if (::pwrite(fd, zeros.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) return false;
    }
  }
  return ::fsync(fd) == 0;
}

// One writer's log: a file of its own, appended to from its start.
struct Log {
  std::filesystem::path path;
  int fd = -1;
  std::uint64_t end = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) return 2;
  const std::string record(options.bytes, 'x');
  std::printf("appends of %zu bytes, each followed by fdatasync, to files made ready as '%s', in %s, %d s per run\n",
              options.bytes, options.file.c_str(), options.dir.c_str(), options.seconds);
  const std::uint64_t room = kRoomSyncsPerSecond * static_cast<std::uint64_t>(options.seconds) * options.bytes;
  std::printf("%-8s %14s %12s %12s\n", "writers", "syncs/s (all)", "p50 us", "p99 us");
  for (int writers = 1; writers <= options.max_writers; ++writers) {
    std::vector<Log> logs(static_cast<std::size_t>(writers));
    for (int w = 0; w < writers; ++w) {
      Log& log = logs[static_cast<std::size_t>(w)];
      log.path = options.dir / ("disk_sync_bench." + std::to_string(::getpid()) + "." + std::to_string(w));
      log.fd = ::open(log.path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
      if (log.fd < 0 || !prepare(log.fd, options.file, room)) {
        std::perror(log.path.c_str());
        for (int made = 0; made <= w; ++made) std::filesystem::remove(logs[static_cast<std::size_t>(made)].path);
        return 1;
      }
    }
    // A failed append or sync counts as refused, and the file is not advanced past it.
    const zududor::bench::Outcome outcome =
        zududor::bench::measure_closed_loop(options.seconds, writers, [&](int writer, std::uint64_t) {
          Log& log = logs[static_cast<std::size_t>(writer)];
          if (::pwrite(log.fd, record.data(), record.size(), static_cast<off_t>(log.end)) !=
                  static_cast<ssize_t>(record.size()) ||
              ::fdatasync(log.fd) != 0) {
            return false;
          }
          log.end += record.size();
          return true;
        });
    for (const Log& log : logs) {
      ::close(log.fd);
      std::filesystem::remove(log.path);
    }
    std::printf("%-8d %14.0f %12.0f %12.0f\n", writers, outcome.per_second, outcome.p50_us, outcome.p99_us);
  }
  return 0;
}
