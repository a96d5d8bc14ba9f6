#include "bench/db_bench/workloads.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <numeric>
#include <random>
#include <thread>

namespace db_bench {
namespace {

using Clock = std::chrono::steady_clock;

class KeyBuffer {
 public:
  std::string_view of(std::uint64_t number) {
    fmt::format_to(buffer_, "{:016}", number);
    return {buffer_, kKeyBytes};
  }

 private:
  char buffer_[kKeyBytes + 8] = {};
};

std::uint64_t stored_number(std::uint64_t i) { return 2 * i; }
std::uint64_t missing_number(std::uint64_t i) { return 2 * i + 1; }

// 100-byte values cut from one buffer at changing offsets. The buffer is random letters in
// 50-byte runs, each written twice, so about half of every value repeats what precedes it:
// block compressors without entropy coding (Snappy, LZ4) halve it, as RocksDB's own db_bench
// values are made (compression ratio 0.5); random letters alone would not compress at all.
class Values {
 public:
  Values() : bytes_(1 << 20, '\0') {
    std::mt19937_64 random(301);
    constexpr std::size_t kRun = kValueBytes / 2;
    for (std::size_t run = 0; run + 2 * kRun <= bytes_.size(); run += 2 * kRun) {
      for (std::size_t i = 0; i < kRun; ++i) {
        bytes_[run + i] = bytes_[run + kRun + i] = static_cast<char>('a' + random() % 26);
      }
    }
  }
  std::string_view next() {
    offset_ = (offset_ + 997) % (bytes_.size() - kValueBytes);
    return std::string_view(bytes_).substr(offset_, kValueBytes);
  }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
};

struct Timed {
  double seconds = 0;
  Latencies latencies;
};

// Runs op(i) for i in [0, count) and times each call.
template <class Op>
Timed time_ops(std::uint64_t count, Op&& op) {
  Timed timed;
  timed.latencies.reserve(count);
  const Clock::time_point start = Clock::now();
  Clock::time_point last = start;
  for (std::uint64_t i = 0; i < count; ++i) {
    op(i);
    const Clock::time_point now = Clock::now();
    timed.latencies.add(now - last);
    last = now;
  }
  timed.seconds = std::chrono::duration<double>(last - start).count();
  return timed;
}

// Runs `threads` threads that start together; thread t runs per_thread(t). The time is the
// wall time from the common start until the last thread ends.
template <class PerThread>
Timed time_threads(int threads, PerThread&& per_thread) {
  std::vector<Timed> timed(static_cast<std::size_t>(threads));
  std::latch ready(threads + 1);
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      ready.arrive_and_wait();
      timed[static_cast<std::size_t>(t)] = per_thread(t);
    });
  }
  ready.arrive_and_wait();
  const Clock::time_point start = Clock::now();
  for (std::thread& thread : running) thread.join();
  Timed all;
  all.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const Timed& one : timed) all.latencies.append(one.latencies);
  return all;
}

Measurement measured(const WorkloadRun& run, std::string_view workload, std::uint64_t ops, Timed timed) {
  Measurement m;
  m.workload = workload;
  m.engine = run.engine.name;
  m.ops = ops;
  m.seconds = timed.seconds;
  m.p50_us = timed.latencies.percentile_us(50);
  m.p99_us = timed.latencies.percentile_us(99);
  return m;
}

// A file that an engine deletes while it is being listed counts as gone.
std::uint64_t directory_bytes(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    std::error_code error;
    if (!entry.is_regular_file(error)) continue;
    const std::uintmax_t size = std::filesystem::file_size(entry.path(), error);
    if (!error) total += size;
  }
  return total;
}

std::vector<std::uint64_t> shuffled(std::uint64_t n, std::uint64_t seed) {
  std::vector<std::uint64_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937_64(seed));
  return order;
}

// Writes keys 0..n-1 in a shuffled order, untimed.
void load_shuffled(Engine& engine, std::uint64_t n) {
  KeyBuffer key;
  Values values;
  for (const std::uint64_t i : shuffled(n, 7)) engine.put(key.of(stored_number(i)), values.next());
}

void load_sequential(Engine& engine, std::uint64_t n) {
  KeyBuffer key;
  Values values;
  for (std::uint64_t i = 0; i < n; ++i) engine.put(key.of(stored_number(i)), values.next());
}

// Why a workload opens the database, which decides the settings it asks for.
enum class Purpose {
  Fill,  // timed writes, with table bytes counted
  Load,  // the untimed load and full compaction of the loaded state
  Read,  // reading (and maybe writing) the loaded state
  Plain,
};

std::unique_ptr<Engine> open(const WorkloadRun& run, Purpose purpose) {
  OpenSettings settings;
  settings.dir = run.dir;
  settings.compression = run.compression;
  settings.counts_table_bytes = purpose == Purpose::Fill;
  settings.compacts_fully = purpose == Purpose::Load;
  settings.keeps_one_run = purpose == Purpose::Read;
  return run.engine.open(settings);
}

void expect(bool ok, const WorkloadRun& run, std::string_view what) {
  if (!ok) {
    fmt::print(stderr, "{}: {}\n", run.engine.name, what);
    std::abort();
  }
}

// A fill: times `count` puts made by put(i), then the flush and the background work they
// left, so an engine that defers compaction gains nothing. Adds write amplification (of the
// bytes written to tables since `tables_before`) and the size on disk.
template <class Put>
Measurement timed_fill(Engine& engine, const WorkloadRun& run, std::string_view name, std::uint64_t count,
                       std::uint64_t tables_before, Put&& put) {
  Timed timed = time_ops(count, put);
  const Clock::time_point drain_start = Clock::now();
  engine.flush();
  const Clock::time_point idle = engine.wait_until_idle();
  timed.seconds += std::chrono::duration<double>(std::max(idle, drain_start) - drain_start).count();
  Measurement m = measured(run, name, count, std::move(timed));
  const double user_bytes = static_cast<double>(count * (kKeyBytes + kValueBytes));
  m.write_amp = static_cast<double>(engine.table_bytes_written() - tables_before) / user_bytes;
  m.disk_bytes = directory_bytes(run.dir);
  return m;
}

Measurement fillseq(const WorkloadRun& run) {
  auto engine = open(run, Purpose::Fill);
  KeyBuffer key;
  Values values;
  return timed_fill(*engine, run, "fillseq", run.num, 0,
                    [&](std::uint64_t i) { engine->put(key.of(stored_number(i)), values.next()); });
}

Measurement fillrandom(const WorkloadRun& run) {
  auto engine = open(run, Purpose::Fill);
  KeyBuffer key;
  Values values;
  std::mt19937_64 random(11);
  return timed_fill(*engine, run, "fillrandom", run.num, 0,
                    [&](std::uint64_t) { engine->put(key.of(stored_number(random() % run.num)), values.next()); });
}

Measurement overwrite(const WorkloadRun& run) {
  auto engine = open(run, Purpose::Fill);
  load_sequential(*engine, run.num);
  engine->flush();
  engine->wait_until_idle();
  KeyBuffer key;
  Values values;
  std::mt19937_64 random(13);
  return timed_fill(*engine, run, "overwrite", run.num, engine->table_bytes_written(),
                    [&](std::uint64_t) { engine->put(key.of(stored_number(random() % run.num)), values.next()); });
}

// Random reads of stored keys (or of absent ones) over the first `keys` keys.
Timed read_random(Engine& engine, const WorkloadRun& run, std::uint64_t ops, std::uint64_t keys, bool missing,
                  std::uint64_t seed) {
  KeyBuffer key;
  std::string value;
  std::mt19937_64 random(seed);
  std::uint64_t found = 0;
  Timed timed = time_ops(ops, [&](std::uint64_t) {
    const std::uint64_t i = random() % keys;
    found += engine.get(key.of(missing ? missing_number(i) : stored_number(i)), value) ? 1 : 0;
  });
  expect(found == (missing ? 0 : ops), run, fmt::format("read {} of {} keys, expected {}", found, ops,
                                                         missing ? 0 : ops));
  return timed;
}

Timed seek_random(Engine& engine, const WorkloadRun& run, std::uint64_t ops, std::uint64_t seed) {
  KeyBuffer key;
  std::mt19937_64 random(seed);
  std::uint64_t read = 0;
  Timed timed = time_ops(ops, [&](std::uint64_t) {
    read += engine.seek_and_next(key.of(stored_number(random() % run.num)), kScanLength);
  });
  expect(read > ops * (kScanLength - 1), run, "seeks read too few entries");
  return timed;
}

// The loaded database, opened to be read, with every engine idle before the clock starts.
std::unique_ptr<Engine> open_loaded(const WorkloadRun& run) {
  auto engine = open(run, Purpose::Read);
  engine->wait_until_idle();
  return engine;
}

Measurement readrandom(const WorkloadRun& run) {
  auto engine = open_loaded(run);
  return measured(run, "readrandom", run.num, read_random(*engine, run, run.num, run.num, false, 17));
}

Measurement readmissing(const WorkloadRun& run) {
  auto engine = open_loaded(run);
  return measured(run, "readmissing", run.num, read_random(*engine, run, run.num, run.num, true, 19));
}

// How many seeks a seek workload makes in all.
std::uint64_t seek_count(const WorkloadRun& run) {
  return std::max<std::uint64_t>(1, run.seeks != 0 ? run.seeks : run.num / 10);
}

Measurement seekrandom(const WorkloadRun& run) {
  auto engine = open_loaded(run);
  const std::uint64_t ops = seek_count(run);
  return measured(run, "seekrandom", ops, seek_random(*engine, run, ops, 29));
}

// At most this many keys stay in the memtable: about 30 MiB of keys and values, which fits
// in one 64 MiB memtable of every engine with its per-entry overhead.
constexpr std::uint64_t kMemtableKeys = kMemtableBytes / 256;

// A quarter of N keys, at most kMemtableKeys: small enough for one memtable in every engine,
// checked by finding no table after the load.
Measurement readrandom_mem(const WorkloadRun& run) {
  auto engine = open(run, Purpose::Plain);
  const std::uint64_t keys = std::clamp<std::uint64_t>(run.num / 4, 1, kMemtableKeys);
  load_shuffled(*engine, keys);
  expect(engine->table_files() == 0, run, "the data of readrandom_mem did not stay in the memtables");
  return measured(run, "readrandom_mem", run.num, read_random(*engine, run, run.num, keys, false, 23));
}

Measurement readrandom_mt(const WorkloadRun& run, const std::string& name, int threads) {
  auto engine = open_loaded(run);
  const std::uint64_t per_thread = std::max<std::uint64_t>(1, run.num / static_cast<std::uint64_t>(threads));
  Timed timed = time_threads(threads, [&](int t) {
    return read_random(*engine, run, per_thread, run.num, false, 31 + static_cast<std::uint64_t>(t));
  });
  return measured(run, name, per_thread * static_cast<std::uint64_t>(threads), std::move(timed));
}

Measurement seekrandom_mt(const WorkloadRun& run, const std::string& name, int threads) {
  auto engine = open_loaded(run);
  const std::uint64_t per_thread = std::max<std::uint64_t>(1, seek_count(run) / static_cast<std::uint64_t>(threads));
  Timed timed = time_threads(threads, [&](int t) {
    return seek_random(*engine, run, per_thread, 37 + static_cast<std::uint64_t>(t));
  });
  return measured(run, name, per_thread * static_cast<std::uint64_t>(threads), std::move(timed));
}

// `threads` readers of stored keys while one writer overwrites random keys as fast as it can
// until the readers are done. Reports the readers; the writer's rate goes beside them.
Measurement readwhilewriting(const WorkloadRun& run, const std::string& name, int threads) {
  auto engine = open_loaded(run);
  const std::uint64_t per_thread = std::max<std::uint64_t>(1, run.num / static_cast<std::uint64_t>(threads));
  std::atomic<bool> readers_done{false};
  std::uint64_t writes = 0;
  Clock::time_point writer_start;
  Clock::time_point writer_end;
  std::thread writer([&] {
    KeyBuffer key;
    Values values;
    std::mt19937_64 random(41);
    writer_start = Clock::now();
    while (!readers_done.load(std::memory_order_relaxed)) {
      engine->put(key.of(stored_number(random() % run.num)), values.next());
      ++writes;
    }
    writer_end = Clock::now();
  });
  Timed timed = time_threads(threads, [&](int t) {
    return read_random(*engine, run, per_thread, run.num, false, 43 + static_cast<std::uint64_t>(t));
  });
  readers_done.store(true);
  writer.join();
  Measurement m = measured(run, name, per_thread * static_cast<std::uint64_t>(threads), std::move(timed));
  const double writer_seconds = std::chrono::duration<double>(writer_end - writer_start).count();
  m.writer_ops_per_sec = writer_seconds > 0 ? static_cast<double>(writes) / writer_seconds : 0;
  return m;
}

}  // namespace

void prepare_loaded(const WorkloadRun& run) {
  auto engine = open(run, Purpose::Load);
  load_shuffled(*engine, run.num);
  engine->compact_all();
  engine->close();
}

std::vector<Workload> all_workloads(const std::vector<int>& threads) {
  std::vector<Workload> out{
      {"fillseq", "N puts in ascending key order into an empty database, until its background work is done",
       Start::Fresh, false, fillseq},
      {"fillrandom", "N puts of uniformly random keys into an empty database, until its background work is done",
       Start::Fresh, false, fillrandom},
      {"overwrite", "N random puts over N keys loaded in order and flushed, until the background work is done",
       Start::Fresh, false, overwrite},
      {"readrandom", "N random gets of the loaded database", Start::Loaded, false, readrandom},
      {"readrandom_mem", "N random gets of min(N/4, 262144) keys that are still in the memtable", Start::Memtable,
       false, readrandom_mem},
      {"readmissing", "N gets of absent keys inside the key range of the loaded database", Start::Loaded, false,
       readmissing},
      {"seekrandom", "N/10 seeks to random keys of the loaded database, each reading the next 10 entries",
       Start::Loaded, false, seekrandom},
  };
  for (const int t : threads) {
    const std::string suffix = fmt::format("/{}", t);
    out.push_back({"readrandom_mt" + suffix, fmt::format("N random gets from {} threads (N/{} each)", t, t),
                   Start::Loaded, false,
                   [name = "readrandom_mt" + suffix, t](const WorkloadRun& run) { return readrandom_mt(run, name, t); }});
    out.push_back({"seekrandom_mt" + suffix, fmt::format("N/10 seeks + next 10 from {} threads", t), Start::Loaded,
                   false,
                   [name = "seekrandom_mt" + suffix, t](const WorkloadRun& run) { return seekrandom_mt(run, name, t); }});
  }
  for (const int t : threads) {
    const std::string name = fmt::format("readwhilewriting/{}", t);
    out.push_back({name,
                   fmt::format("N random gets from {} threads while one writer overwrites random keys until they end",
                               t),
                   Start::Loaded, true, [name, t](const WorkloadRun& run) { return readwhilewriting(run, name, t); }});
  }
  return out;
}

}  // namespace db_bench
