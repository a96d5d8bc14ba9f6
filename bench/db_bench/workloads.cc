#include "bench/db_bench/workloads.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

// 100-byte values cut from one random buffer at changing offsets.
class Values {
 public:
  Values() : bytes_(1 << 20, '\0') {
    std::mt19937_64 random(301);
    for (char& c : bytes_) c = static_cast<char>('a' + random() % 26);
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

std::uint64_t directory_bytes(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

// Settles background work and adds write amplification (of the bytes written since
// `tables_before`) and the size on disk.
void add_write_figures(Engine& engine, const WorkloadRun& run, std::uint64_t tables_before, Measurement& m) {
  engine.flush();
  engine.wait_until_idle();
  const double user_bytes = static_cast<double>(m.ops * (kKeyBytes + kValueBytes));
  m.write_amp = static_cast<double>(engine.table_bytes_written() - tables_before) / user_bytes;
  m.disk_bytes = directory_bytes(run.dir);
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

std::unique_ptr<Engine> open(const WorkloadRun& run, bool compacts_fully, bool counts_table_bytes) {
  return run.engine.open(OpenSettings{run.dir, compacts_fully, counts_table_bytes});
}

void expect(bool ok, const WorkloadRun& run, std::string_view what) {
  if (!ok) {
    fmt::print(stderr, "{}: {}\n", run.engine.name, what);
    std::abort();
  }
}

Measurement fillseq(const WorkloadRun& run) {
  auto engine = open(run, false, true);
  KeyBuffer key;
  Values values;
  Timed timed = time_ops(run.num, [&](std::uint64_t i) { engine->put(key.of(stored_number(i)), values.next()); });
  Measurement m = measured(run, "fillseq", run.num, std::move(timed));
  add_write_figures(*engine, run, 0, m);
  return m;
}

Measurement fillrandom(const WorkloadRun& run) {
  auto engine = open(run, false, true);
  KeyBuffer key;
  Values values;
  std::mt19937_64 random(11);
  Timed timed = time_ops(run.num, [&](std::uint64_t) {
    engine->put(key.of(stored_number(random() % run.num)), values.next());
  });
  Measurement m = measured(run, "fillrandom", run.num, std::move(timed));
  add_write_figures(*engine, run, 0, m);
  return m;
}

Measurement overwrite(const WorkloadRun& run) {
  auto engine = open(run, false, true);
  load_sequential(*engine, run.num);
  engine->flush();
  engine->wait_until_idle();
  const std::uint64_t before = engine->table_bytes_written();
  KeyBuffer key;
  Values values;
  std::mt19937_64 random(13);
  Timed timed = time_ops(run.num, [&](std::uint64_t) {
    engine->put(key.of(stored_number(random() % run.num)), values.next());
  });
  Measurement m = measured(run, "overwrite", run.num, std::move(timed));
  add_write_figures(*engine, run, before, m);
  return m;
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

std::unique_ptr<Engine> compacted(const WorkloadRun& run) {
  auto engine = open(run, true, false);
  load_shuffled(*engine, run.num);
  engine->compact_all();
  return engine;
}

Measurement readrandom(const WorkloadRun& run) {
  auto engine = compacted(run);
  return measured(run, "readrandom", run.num, read_random(*engine, run, run.num, run.num, false, 17));
}

Measurement readmissing(const WorkloadRun& run) {
  auto engine = compacted(run);
  return measured(run, "readmissing", run.num, read_random(*engine, run, run.num, run.num, true, 19));
}

// A quarter of N keys: small enough for one 64 MiB memtable in every engine, checked by
// finding no table after the load.
Measurement readrandom_mem(const WorkloadRun& run) {
  auto engine = open(run, false, false);
  const std::uint64_t keys = std::max<std::uint64_t>(1, run.num / 4);
  load_shuffled(*engine, keys);
  expect(engine->table_files() == 0, run, "the data of readrandom_mem did not stay in the memtables");
  return measured(run, "readrandom_mem", run.num, read_random(*engine, run, run.num, keys, false, 23));
}

Measurement seekrandom(const WorkloadRun& run) {
  auto engine = compacted(run);
  const std::uint64_t ops = std::max<std::uint64_t>(1, run.num / 10);
  KeyBuffer key;
  std::mt19937_64 random(29);
  std::uint64_t read = 0;
  Timed timed = time_ops(ops, [&](std::uint64_t) {
    read += engine->seek_and_next(key.of(stored_number(random() % run.num)), kScanLength);
  });
  expect(read > ops * (kScanLength - 1), run, "seeks read too few entries");
  return measured(run, "seekrandom", ops, std::move(timed));
}

Measurement readrandom_mt(const WorkloadRun& run) {
  auto engine = compacted(run);
  const std::uint64_t per_thread = std::max<std::uint64_t>(1, run.num / kReaderThreads);
  std::vector<Timed> timed(kReaderThreads);
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  for (int t = 0; t < kReaderThreads; ++t) {
    threads.emplace_back([&, t] { timed[t] = read_random(*engine, run, per_thread, run.num, false, 31 + t); });
  }
  for (std::thread& thread : threads) thread.join();
  Timed all;
  all.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const Timed& one : timed) all.latencies.append(one.latencies);
  return measured(run, "readrandom_mt", per_thread * kReaderThreads, std::move(all));
}

}  // namespace

std::vector<Workload> all_workloads() {
  return {
      {"fillseq", "N puts in ascending key order into an empty database", fillseq},
      {"fillrandom", "N puts of uniformly random keys into an empty database", fillrandom},
      {"overwrite", "N random puts over N keys loaded in order and flushed", overwrite},
      {"readrandom", "N random gets after a shuffled load, a flush and a full compaction", readrandom},
      {"readrandom_mem", "N random gets of N/4 keys that are still in the memtable", readrandom_mem},
      {"readmissing", "N gets of absent keys inside the key range, after the full compaction", readmissing},
      {"seekrandom", "N/10 seeks to random keys, each reading the next 10 entries, after the full compaction",
       seekrandom},
      {"readrandom_mt", "N random gets from 4 threads (N/4 each), after the full compaction", readrandom_mt},
  };
}

}  // namespace db_bench
