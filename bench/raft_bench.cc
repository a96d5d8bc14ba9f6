// A single-member Raft group with its WAL: proposals per second and commit latency.
//
// Each proposal is one write batch (one put of a 100-byte value), proposed by N threads at
// once and answered once it is synced in the Raft WAL and applied to the database; queued
// proposals share WAL syncs (up to 256 behind one). The peer is RocksDB writing the same
// puts with sync=true from the same threads (its group commit shares syncs the same way).
// The ratio printed is our proposals per second over RocksDB's synced puts per second.
//
//   raft_bench [--seconds=2] [--threads=1,4,16,64] [--value=100] [--dir=/tmp] [--no-fsync]
//
// --no-fsync runs both sides without syncs (Raft: wal_no_fsync; RocksDB: sync=false), which
// shows what the code paths cost apart from the disk.
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/db_impl.h"
#include "raft/entry_kind.h"
#include "raft/node.h"
#include "util/logging/logging.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Settings {
  double seconds = 2;
  std::vector<int> threads{1, 4, 16, 64};
  std::size_t value_size = 100;
  fs::path dir = fs::temp_directory_path();
  bool no_fsync = false;  // both sides write without syncing: the cost of the code paths alone
};

struct Outcome {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// Runs `write(thread, n)` from `threads` threads for the configured time; each call is timed.
template <class Write>
Outcome measure(const Settings& settings, int threads, Write write) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto& mine = latencies[static_cast<std::size_t>(t)];
      for (std::uint64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
        const auto begin = Clock::now();
        write(t, n);
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(settings.seconds));
  stop = true;
  for (auto& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Outcome outcome;
  outcome.per_second = static_cast<double>(all.size()) / elapsed;
  if (!all.empty()) {
    outcome.p50_us = all[all.size() / 2];
    outcome.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return outcome;
}

std::string key_of(int thread, std::uint64_t n) { return fmt::format("t{:02}/{:012}", thread, n); }

Outcome run_raft(const Settings& settings, int threads, const fs::path& dir) {
  auto db = zududor::db::DBImpl::open_with_options(dir / "db", zududor::util::OpenOptions{});
  if (!db) {
    fmt::print(stderr, "open failed: {}\n", db.error().to_string());
    std::exit(1);
  }
  zududor::raft::RaftConfig config;
  config.wal_path = zududor::raft::wal_path_in(dir);
  config.wal_no_fsync = settings.no_fsync;
  auto built = zududor::raft::RaftNode::create(config, *db);
  if (!built) {
    fmt::print(stderr, "group failed: {}\n", built.error());
    std::exit(1);
  }
  zududor::raft::RaftNode node = built->node;
  node.spawn(std::move(built->core));
  const std::string value(settings.value_size, 'v');
  const Outcome outcome = measure(settings, threads, [&](int t, std::uint64_t n) {
    zududor::engine::wal::WriteBatch batch;
    batch.put_with_ttl(1, key_of(t, n), value, 0);
    if (!node.propose(zududor::raft::encode_batch_entry(batch))) std::abort();
  });
  node.close();
  (*db)->close();
  return outcome;
}

Outcome run_rocksdb(const Settings& settings, int threads, const fs::path& dir) {
  rocksdb::Options options;
  options.create_if_missing = true;
  rocksdb::DB* raw = nullptr;
  if (!rocksdb::DB::Open(options, (dir / "rocksdb").string(), &raw).ok()) std::abort();
  std::unique_ptr<rocksdb::DB> db(raw);
  rocksdb::WriteOptions synced;
  synced.sync = !settings.no_fsync;
  const std::string value(settings.value_size, 'v');
  return measure(settings, threads, [&](int t, std::uint64_t n) {
    if (!db->Put(synced, key_of(t, n), value).ok()) std::abort();
  });
}

Settings parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&](std::string_view flag) { return std::string(arg.substr(flag.size())); };
    if (arg.starts_with("--seconds=")) {
      settings.seconds = std::stod(value("--seconds="));
    } else if (arg.starts_with("--value=")) {
      settings.value_size = std::stoul(value("--value="));
    } else if (arg == "--no-fsync") {
      settings.no_fsync = true;
    } else if (arg.starts_with("--dir=")) {
      settings.dir = value("--dir=");
    } else if (arg.starts_with("--threads=")) {
      settings.threads.clear();
      std::string list = value("--threads=");
      for (std::size_t start = 0; start <= list.size();) {
        const std::size_t end = std::min(list.find(',', start), list.size());
        settings.threads.push_back(std::stoi(list.substr(start, end - start)));
        start = end + 1;
      }
    } else {
      fmt::print(stderr, "usage: raft_bench [--seconds=2] [--threads=1,4,16,64] [--value=100] [--dir=/tmp] [--no-fsync]\n");
      std::exit(2);
    }
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parse(argc, argv);
  zududor::logging::set_filter(zududor::logging::LevelFilter(zududor::logging::Level::Warn));
  fmt::print("single-member raft group with WAL ({}), one put of {} bytes per proposal, {} s per row\n",
             settings.no_fsync ? "no fsync" : "fsync", settings.value_size, settings.seconds);
  fmt::print("{:>7} | {:>12} {:>9} {:>9} | {:>12} {:>9} {:>9} | {:>6}\n", "threads", "raft ops/s", "p50 us",
             "p99 us", "rocksdb ops/s", "p50 us", "p99 us", "ratio");
  for (const int threads : settings.threads) {
    const fs::path dir = settings.dir / fmt::format("zududor-raft-bench-{}-{}", ::getpid(), threads);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const Outcome raft = run_raft(settings, threads, dir);
    const Outcome rocks = run_rocksdb(settings, threads, dir);
    fmt::print("{:>7} | {:>12.0f} {:>9.0f} {:>9.0f} | {:>12.0f} {:>9.0f} {:>9.0f} | {:>6.2f}\n", threads,
               raft.per_second, raft.p50_us, raft.p99_us, rocks.per_second, rocks.p50_us, rocks.p99_us,
               raft.per_second / rocks.per_second);
    fs::remove_all(dir);
  }
  return 0;
}
