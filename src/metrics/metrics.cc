/*
 * Builds the process's metrics on first touch and finds their series by label values. Each
 * labelled family pairs its prometheus family with a map from label values to series and hold
 * counts, under one shared mutex. Lookups try the shared lock first and turn to the exclusive one
 * only to add a series, while hold and release always take the exclusive one because they change
 * counts. The state objects are allocated once and never freed, which keeps them usable during
 * process exit.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <shared_mutex>
#include <stdexcept>
#include <vector>

namespace zududor::metrics {

namespace {

// Aborts instead of returning, since the callers would otherwise go on to dereference a null
// pointer.
[[noreturn]] void registration_failed(const char* name) {
  std::fprintf(stderr, "failed to register %s\n", name);
  std::abort();
}

// Orders lists of label values; compares stored keys with the caller's string_views directly,
// so a lookup builds no key.
struct LabelValuesLess {
  using is_transparent = void;
  // Both sides are templates because the map compares stored vectors with each other on insertion
  // and with the caller's list in find. A list that is a prefix of another sorts first: ("a")
  // before ("a", "b").
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](std::string_view x, std::string_view y) { return x < y; });
  }
};

}  // namespace

prometheus::Registry& default_registry() {
  // Never destroyed: detached threads may still update or scrape metrics during exit.
  static prometheus::Registry* const registry = new prometheus::Registry();
  return *registry;
}

prometheus::Counter& LazyCounter::get() const {
  // Threads arriving during the first call wait until it has finished, so counter_ can be read
  // below without a lock.
  std::call_once(once_, [this] {
    try {
      auto& family = prometheus::BuildCounter().Name(name_).Help(help_).Register(default_registry());
      // Adding the series with no labels right away makes the counter show up in scrapes at 0
      // before its first increment.
      counter_ = &family.Add({});
    } catch (const std::exception&) {
      registration_failed(name_);
    }
  });
  return *counter_;
}

template <class Metric>
struct LazyFamily<Metric>::State {
  struct Series {
    Metric* metric = nullptr;
    std::size_t holds = 0;  // series reached through with() only are never removed
  };
  prometheus::Family<Metric>* family = nullptr;
  // Guards the map and keeps it in step with the family: series are added and removed in both
  // under the exclusive lock. The family pointer is set before the state is handed out and does
  // not change afterwards.
  std::shared_mutex mutex;
  std::map<std::vector<std::string>, Series, LabelValuesLess> series;
};

template <class Metric>
typename LazyFamily<Metric>::State& LazyFamily<Metric>::state() const {
  std::call_once(once_, [this] {
    auto* state = new State();  // lives as long as the registry that holds the family
    try {
      // Decided at compile time, so each instantiation holds only the builder of its own kind.
      if constexpr (std::is_same_v<Metric, prometheus::Counter>) {
        state->family = &prometheus::BuildCounter().Name(name_).Help(help_).Register(default_registry());
      } else if constexpr (std::is_same_v<Metric, prometheus::Gauge>) {
        state->family = &prometheus::BuildGauge().Name(name_).Help(help_).Register(default_registry());
      } else {
        state->family = &prometheus::BuildHistogram().Name(name_).Help(help_).Register(default_registry());
      }
    } catch (const std::exception&) {
      registration_failed(name_);
    }
    state_ = state;
  });
  return *state_;
}

template <class Metric>
prometheus::Family<Metric>& LazyFamily<Metric>::family() const {
  return *state().family;
}

template <class Metric>
Metric& LazyFamily<Metric>::with(std::initializer_list<std::string_view> values) const {
  State& s = state();
  {
    // The inner block ends this lock before find_or_add runs. A shared_mutex cannot be upgraded,
    // and asking for the exclusive lock while still holding the shared one would deadlock.
    std::shared_lock lock(s.mutex);
    if (auto it = s.series.find(values); it != s.series.end()) return *it->second.metric;
  }
  return find_or_add(values, false);
}

template <class Metric>
Metric& LazyFamily<Metric>::hold(std::initializer_list<std::string_view> values) const {
  // Skips the shared lookup, as the hold count changes even when the series exists.
  return find_or_add(values, true);
}

template <class Metric>
Metric& LazyFamily<Metric>::find_or_add(std::initializer_list<std::string_view> values, bool hold) const {
  State& s = state();
  std::unique_lock lock(s.mutex);
  // Looked up again because another thread may have added the series between the shared lock in
  // with() and this one.
  if (auto it = s.series.find(values); it != s.series.end()) {
    // A series first created by with() starts at 0 holds, so its first hold() brings it to 1 and
    // the matching release() then removes it.
    if (hold) ++it->second.holds;
    return *it->second.metric;
  }

  prometheus::Labels labels;
  std::size_t i = 0;
  for (std::string_view value : values) {
    assert(i < kMaxLabels && labels_[i] != nullptr && "more label values than label names");
    labels.emplace(labels_[i++], std::string(value));
  }
  // Unused name slots are null. For the names node_id and group, two values end with i at 2 and an
  // empty slot there, which passes; a single value ends at 1, where group is still unmatched.
  assert((i == kMaxLabels || labels_[i] == nullptr) && "fewer label values than label names");

  Metric* metric;
  // Histograms need their bucket bounds when a series is added, and every histogram family gets
  // the same ones.
  if constexpr (std::is_same_v<Metric, prometheus::Histogram>) {
    metric = &s.family->Add(labels, prometheus::Histogram::BucketBoundaries(kRpcDurationBuckets.begin(),
                                                                            kRpcDurationBuckets.end()));
  } else {
    metric = &s.family->Add(labels);
  }
  // The key copies the values into owned strings, because the caller's views may not outlive the
  // call.
  s.series.emplace(std::vector<std::string>(values.begin(), values.end()),
                   typename State::Series{metric, hold ? 1u : 0u});
  return *metric;
}

template <class Metric>
void LazyFamily<Metric>::release(std::initializer_list<std::string_view> values) const {
  State& s = state();
  std::unique_lock lock(s.mutex);
  const auto it = s.series.find(values);
  assert(it != s.series.end() && it->second.holds > 0 && "release without hold");
  // The decrement is reached only for a known series with a positive count, so the count cannot
  // wrap. Held twice, the first release goes from 2 to 1 and returns; the second reaches 0 and
  // goes on to the removal.
  if (it == s.series.end() || it->second.holds == 0 || --it->second.holds > 0) return;
  // Comes before the erase because the metric pointer is read from the map entry. It destroys the
  // metric, so references obtained from with() or hold() end here too.
  s.family->Remove(it->second.metric);
  s.series.erase(it);
}

// The member templates are defined in this source file, so each metric kind in use needs its
// instantiation here, matching the extern declarations in the header.
template class LazyFamily<prometheus::Counter>;
template class LazyFamily<prometheus::Gauge>;
template class LazyFamily<prometheus::Histogram>;

void init_storage_metrics() {
  // The list holds pointers because a LazyCounter cannot be copied. The result of get() is
  // ignored; registering is its purpose here.
  for (const LazyCounter* counter : {&BLOCK_CACHE_HITS_TOTAL, &BLOCK_CACHE_MISSES_TOTAL,
                                     &BLOCK_CACHE_EVICTIONS_TOTAL, &MEMTABLE_FREEZE_TOTAL,
                                     &MEMTABLE_FLUSH_TOTAL, &WAL_BYTES_WRITTEN_TOTAL}) {
    counter->get();
  }
}

struct ExtraMetrics::State {
  std::shared_mutex mutex;
  std::string text;
};

ExtraMetrics::State& ExtraMetrics::state() const {
  // Never destroyed, like the registry: a scrape may run while the process exits.
  std::call_once(once_, [this] { state_ = new State(); });
  return *state_;
}

void ExtraMetrics::set(std::string text) const {
  State& s = state();
  {
    std::unique_lock lock(s.mutex);
    // A swap exchanges the buffers without copying the text, so scrapes are blocked only for a
    // moment.
    s.text.swap(text);
  }
  // `text` now holds the old content, released here outside the lock.
}

void ExtraMetrics::append_to(std::string& out) const {
  State& s = state();
  // Several scrapes can copy the text at the same time; set() waits until they are done.
  std::shared_lock lock(s.mutex);
  out += s.text;
}

void set_extra_metrics(std::string text) { EXTRA_METRICS.set(std::move(text)); }

}  // namespace zududor::metrics
