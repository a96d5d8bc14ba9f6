// The process-wide metrics of the system, created and registered in the default registry on
// first touch (exactly once, even when several threads touch one at the same moment). The
// registry and everything registered in it live until the process ends, so detached threads
// may keep updating metrics while the process exits.
//
// Unlabelled counters:   metrics::MEMTABLE_FREEZE_TOTAL.inc();
// Labelled families:     metrics::RPC_REQUESTS_TOTAL.with({"put"}).Increment();
//                        metrics::RPC_DURATION_SECONDS.with({"put"}).Observe(seconds);
// Series of something that ends (a Raft group): hold() them while it lives and release()
// them when it ends, and they leave the scrape with it.
// After its first use, looking up a series takes a shared lock and allocates nothing.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

namespace zududor::metrics {

// The one registry every metric of the process lives in.
prometheus::Registry& default_registry();

// An unlabelled counter.
class LazyCounter {
 public:
  constexpr LazyCounter(const char* name, const char* help) : name_(name), help_(help) {}
  LazyCounter(const LazyCounter&) = delete;
  LazyCounter& operator=(const LazyCounter&) = delete;

  void inc(double amount = 1.0) const { get().Increment(amount); }
  double value() const { return get().Value(); }
  prometheus::Counter& get() const;
  const char* name() const { return name_; }

 private:
  const char* name_;
  const char* help_;
  mutable std::once_flag once_;
  mutable prometheus::Counter* counter_ = nullptr;
};

// A family of series of one metric kind (prometheus::Counter, Gauge or Histogram), with
// fixed label names; a series is created on first use of a combination of label values.
template <class Metric>
class LazyFamily {
 public:
  static constexpr std::size_t kMaxLabels = 3;

  constexpr LazyFamily(const char* name, const char* help, std::array<const char*, kMaxLabels> labels)
      : name_(name), help_(help), labels_(labels) {}
  LazyFamily(const LazyFamily&) = delete;
  LazyFamily& operator=(const LazyFamily&) = delete;

  // The series for these label values, one per label name and in the order of the names.
  Metric& with(std::initializer_list<std::string_view> values) const;
  // The same series, held: it stays in the family until every hold() of these values is
  // release()d, and then leaves it (and the scrape). A held series is reached only through the
  // references hold() returns, as release() destroys it.
  Metric& hold(std::initializer_list<std::string_view> values) const;
  void release(std::initializer_list<std::string_view> values) const;
  // Creates and registers the family now (no series is created).
  prometheus::Family<Metric>& family() const;
  const char* name() const { return name_; }

 private:
  struct State;  // the registered family and an index of its series by label values
  State& state() const;
  Metric& find_or_add(std::initializer_list<std::string_view> values, bool hold) const;

  const char* name_;
  const char* help_;
  std::array<const char*, kMaxLabels> labels_;
  mutable std::once_flag once_;
  mutable State* state_ = nullptr;
};

extern template class LazyFamily<prometheus::Counter>;
extern template class LazyFamily<prometheus::Gauge>;
extern template class LazyFamily<prometheus::Histogram>;

using CounterFamily = LazyFamily<prometheus::Counter>;
using GaugeFamily = LazyFamily<prometheus::Gauge>;
using HistogramFamily = LazyFamily<prometheus::Histogram>;

// Upper bounds, in seconds, of the one histogram of the system.
inline constexpr std::array<double, 10> kRpcDurationBuckets = {0.0001, 0.0005, 0.001, 0.005, 0.01,
                                                              0.05,   0.1,    0.5,   1,     5};

inline CounterFamily RPC_REQUESTS_TOTAL{"zududor_rpc_requests_total",
                                        "Total number of KV gRPC requests received", {"method"}};
inline CounterFamily RPC_ERRORS_TOTAL{"zududor_rpc_errors_total",
                                      "Total number of KV gRPC requests that returned an error", {"method"}};
inline HistogramFamily RPC_DURATION_SECONDS{"zududor_rpc_duration_seconds",
                                            "Latency distribution of KV gRPC requests", {"method"}};
// The Raft series are labelled with the member's node id and its group (raft::RaftConfig::
// metrics_group: "shard-7", "catalogue", ...): a process runs many groups at once.
inline GaugeFamily RAFT_IS_LEADER{"zududor_raft_is_leader",
                                  "1 if this node is the current Raft leader, 0 otherwise", {"node_id", "group"}};
inline GaugeFamily RAFT_COMMIT_INDEX{"zududor_raft_commit_index", "Current Raft commit index", {"node_id", "group"}};
inline GaugeFamily RAFT_CURRENT_TERM{"zududor_raft_current_term", "Current Raft term of this node",
                                     {"node_id", "group"}};
inline GaugeFamily RAFT_LAST_APPLIED{"zududor_raft_last_applied",
                                     "Last log index applied to the state machine", {"node_id", "group"}};
inline CounterFamily RAFT_ELECTIONS_TOTAL{"zududor_raft_elections_total",
                                          "Total number of Raft elections started", {"node_id", "group"}};
inline CounterFamily RAFT_LEADER_CHANGES_TOTAL{"zududor_raft_leader_changes_total",
                                               "Total number of times this node became the Raft leader",
                                               {"node_id", "group"}};
inline CounterFamily RAFT_PROPOSALS_TOTAL{"zududor_raft_proposals_total",
                                          "Total number of Raft proposals by outcome",
                                          {"node_id", "group", "status"}};
inline CounterFamily RAFT_APPEND_ENTRIES_SENT_TOTAL{"zududor_raft_append_entries_sent_total",
                                                    "Total number of AppendEntries RPCs sent by this node",
                                                    {"node_id", "group"}};

inline LazyCounter BLOCK_CACHE_HITS_TOTAL{"zududor_block_cache_hits_total",
                                          "Total number of block cache lookups that hit a cached block"};
inline LazyCounter BLOCK_CACHE_MISSES_TOTAL{"zududor_block_cache_misses_total",
                                            "Total number of block cache lookups that missed"};
inline LazyCounter BLOCK_CACHE_EVICTIONS_TOTAL{"zududor_block_cache_evictions_total",
                                               "Total number of blocks evicted from the block cache"};
inline LazyCounter MEMTABLE_FREEZE_TOTAL{"zududor_memtable_freeze_total",
                                         "Total number of memtable freeze operations (active \u2192 immutable)"};
inline LazyCounter MEMTABLE_FLUSH_TOTAL{"zududor_memtable_flush_total",
                                        "Total number of memtable flushes to SST files completed"};
inline LazyCounter WAL_BYTES_WRITTEN_TOTAL{"zududor_wal_bytes_written_total", "Total bytes written to the WAL"};

// Creates the six unlabelled storage counters, in the order above, so a scrape shows them at 0.
void init_storage_metrics();

// Text appended verbatim to every scrape: complete lines of Prometheus text, each ending in a
// newline (the gateway's sums over all storage nodes). Empty until first set. A scrape always
// sees one whole text, never part of an old and part of a new one.
class ExtraMetrics {
 public:
  constexpr ExtraMetrics() = default;
  ExtraMetrics(const ExtraMetrics&) = delete;
  ExtraMetrics& operator=(const ExtraMetrics&) = delete;

  // Replaces the whole text (write lock).
  void set(std::string text) const;
  // Appends the whole text to `out` (read lock).
  void append_to(std::string& out) const;

 private:
  struct State;
  State& state() const;

  mutable std::once_flag once_;
  mutable State* state_ = nullptr;
};

inline const ExtraMetrics EXTRA_METRICS;

// Replaces the content of EXTRA_METRICS with `text`.
void set_extra_metrics(std::string text);

}  // namespace zududor::metrics
