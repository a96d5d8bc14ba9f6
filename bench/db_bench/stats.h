// Measurements of one run of a workload on one engine, latency percentiles, and the median
// over repeated runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace db_bench {

// Per-operation latencies in nanoseconds (saturating at about 4.3 s).
class Latencies {
 public:
  void reserve(std::size_t count) { ns_.reserve(count); }
  void add(std::chrono::steady_clock::duration elapsed);
  void append(const Latencies& other) { ns_.insert(ns_.end(), other.ns_.begin(), other.ns_.end()); }
  // The p-th percentile (0 < p < 100) in microseconds; 0 when empty. Reorders the samples.
  double percentile_us(double p);

 private:
  std::vector<std::uint32_t> ns_;
};

struct Measurement {
  std::string workload;
  std::string engine;
  std::uint64_t ops = 0;
  double seconds = 0;
  double p50_us = 0;
  double p99_us = 0;
  // Fills only: bytes written to tables / bytes the user wrote, and the size on disk once
  // background work has settled.
  std::optional<double> write_amp;
  std::optional<std::uint64_t> disk_bytes;
  // readwhilewriting: the writer's puts per second beside the readers.
  std::optional<double> writer_ops_per_sec;
  // The peak resident memory of the process that ran this workload on this engine alone
  // (the harness's own arrays included, alike for every engine).
  std::optional<std::uint64_t> peak_rss_bytes;
  // The largest resident anonymous memory seen (sampled every 10 ms): peak_rss_bytes also
  // counts the resident pages of mapped files, through which ZududOR reads its tables.
  std::optional<std::uint64_t> peak_anon_bytes;

  double ops_per_sec() const { return seconds > 0 ? static_cast<double>(ops) / seconds : 0; }
};

// Field by field, the median of runs of one workload on one engine (the middle value, or the
// mean of the two middle values). `runs` must not be empty.
Measurement median_of(const std::vector<Measurement>& runs);

}  // namespace db_bench
