/*
 * Turns per-operation times into percentiles, and repeated runs into one Measurement. Samples
 * gather in a vector that a percentile query partly sorts in place, so a query must not overlap an
 * append or another query on the same object. Runs are combined field by field, so the result may
 * match no single run.
 */
#include "bench/db_bench/stats.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace db_bench {

void Latencies::add(std::chrono::steady_clock::duration elapsed) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  ns_.push_back(static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(ns, 0, std::numeric_limits<std::uint32_t>::max())));
}

double Latencies::percentile_us(double p) {
  if (ns_.empty()) return 0;
  // Nearest rank, without interpolation: of 10 samples, p = 50 gives index 4 and p = 99 gives
  // ceil(9.9) - 1 = 9, the largest.
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(ns_.size()))) - 1;
  const auto nth = ns_.begin() + static_cast<std::ptrdiff_t>(std::min(rank, ns_.size() - 1));
  std::nth_element(ns_.begin(), nth, ns_.end());
  return *nth / 1000.0;
}

namespace {

// Needs at least one value, since the even branch reads values[mid - 1].
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double median_field(const std::vector<Measurement>& runs, const std::function<double(const Measurement&)>& field) {
  std::vector<double> values;
  for (const Measurement& run : runs) values.push_back(field(run));
  return median(values);
}

}  // namespace

Measurement median_of(const std::vector<Measurement>& runs) {
  Measurement out = runs.front();
  // The median of ops/s, kept exact by reporting it over the first run's operation count.
  const double ops_per_sec = median_field(runs, [](const Measurement& m) { return m.ops_per_sec(); });
  // With 1000 ops and a median of 500 ops/s this stores 2 s, so ops_per_sec() gives 500 again.
  out.seconds = ops_per_sec > 0 ? static_cast<double>(out.ops) / ops_per_sec : 0;
  out.p50_us = median_field(runs, [](const Measurement& m) { return m.p50_us; });
  out.p99_us = median_field(runs, [](const Measurement& m) { return m.p99_us; });
  // The first run decides whether an optional field is reported; a later run without it counts as
  // 0.
  if (out.write_amp) out.write_amp = median_field(runs, [](const Measurement& m) { return m.write_amp.value_or(0); });
  if (out.disk_bytes) {
    // The cast drops a fraction: middle sizes 5 and 8 average 6.5 and give 6.
    out.disk_bytes = static_cast<std::uint64_t>(
        median_field(runs, [](const Measurement& m) { return static_cast<double>(m.disk_bytes.value_or(0)); }));
  }
  if (out.writer_ops_per_sec) {
    out.writer_ops_per_sec = median_field(runs, [](const Measurement& m) { return m.writer_ops_per_sec.value_or(0); });
  }
  if (out.peak_anon_bytes) {
    out.peak_anon_bytes = static_cast<std::uint64_t>(median_field(
        runs, [](const Measurement& m) { return static_cast<double>(m.peak_anon_bytes.value_or(0)); }));
  }
  if (out.peak_rss_bytes) {
    out.peak_rss_bytes = static_cast<std::uint64_t>(median_field(
        runs, [](const Measurement& m) { return static_cast<double>(m.peak_rss_bytes.value_or(0)); }));
  }
  return out;
}

}  // namespace db_bench
