// Closed-loop load for benchmarks: client threads that each call an operation back to back
// for a set time, and what came of it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zududor::bench {

struct Outcome {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// Runs `op(client, n)` from `clients` threads for `seconds`; only calls that returned true
// count (a call refused during a change of leader is retried by the next one). The number
// refused goes to standard error.
template <class Op>
Outcome measure_closed_loop(double seconds, int clients, Op op) {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> refused{0};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::vector<std::thread> workers;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    workers.emplace_back([&, c] {
      for (std::uint64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
        const auto before = Clock::now();
        if (!op(c, n)) {
          refused.fetch_add(1);
          continue;
        }
        latencies[static_cast<std::size_t>(c)].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - before).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& worker : workers) worker.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& part : latencies) all.insert(all.end(), part.begin(), part.end());
  if (refused > 0) std::fprintf(stderr, "%llu calls refused\n", static_cast<unsigned long long>(refused.load()));
  if (all.empty()) return {};
  std::sort(all.begin(), all.end());
  return {static_cast<double>(all.size()) / elapsed, all[all.size() / 2], all[all.size() * 99 / 100]};
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The machine's one-minute load average (-1 when unknown), printed beside the figures: they
// mean little when other work shares the cores.
inline double load_average() {
  double load = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

// "1,16,64" -> {1, 16, 64}: the client counts a benchmark runs.
inline std::vector<int> parse_client_counts(std::string_view list) {
  std::vector<int> counts;
  for (std::size_t start = 0; start < list.size();) {
    const std::size_t end = std::min(list.find(',', start), list.size());
    counts.push_back(std::stoi(std::string(list.substr(start, end - start))));
    start = end + 1;
  }
  return counts;
}

}  // namespace zududor::bench
