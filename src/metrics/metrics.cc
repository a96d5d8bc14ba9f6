#include "metrics/metrics.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace zududor::metrics {

namespace {

[[noreturn]] void registration_failed(const char* name) {
  std::fprintf(stderr, "failed to register %s\n", name);
  std::abort();
}

}  // namespace

prometheus::Registry& default_registry() {
  static prometheus::Registry registry;
  return registry;
}

prometheus::Counter& LazyCounter::get() const {
  std::call_once(once_, [this] {
    try {
      auto& family = prometheus::BuildCounter().Name(name_).Help(help_).Register(default_registry());
      counter_ = &family.Add({});
    } catch (const std::exception&) {
      registration_failed(name_);
    }
  });
  return *counter_;
}

template <class Metric>
prometheus::Family<Metric>& LazyFamily<Metric>::family() const {
  std::call_once(once_, [this] {
    try {
      if constexpr (std::is_same_v<Metric, prometheus::Counter>) {
        family_ = &prometheus::BuildCounter().Name(name_).Help(help_).Register(default_registry());
      } else if constexpr (std::is_same_v<Metric, prometheus::Gauge>) {
        family_ = &prometheus::BuildGauge().Name(name_).Help(help_).Register(default_registry());
      } else {
        family_ = &prometheus::BuildHistogram().Name(name_).Help(help_).Register(default_registry());
      }
    } catch (const std::exception&) {
      registration_failed(name_);
    }
  });
  return *family_;
}

template <class Metric>
Metric& LazyFamily<Metric>::with(std::initializer_list<std::string> values) const {
  prometheus::Labels labels;
  std::size_t i = 0;
  for (const auto& value : values) {
    if (i < kMaxLabels && labels_[i] != nullptr) labels.emplace(labels_[i], value);
    ++i;
  }
  if constexpr (std::is_same_v<Metric, prometheus::Histogram>) {
    return family().Add(labels, kRpcDurationBuckets);
  } else {
    return family().Add(labels);
  }
}

template class LazyFamily<prometheus::Counter>;
template class LazyFamily<prometheus::Gauge>;
template class LazyFamily<prometheus::Histogram>;

void init_storage_metrics() {
  for (const LazyCounter* counter : {&BLOCK_CACHE_HITS_TOTAL, &BLOCK_CACHE_MISSES_TOTAL,
                                     &BLOCK_CACHE_EVICTIONS_TOTAL, &MEMTABLE_FREEZE_TOTAL,
                                     &MEMTABLE_FLUSH_TOTAL, &WAL_BYTES_WRITTEN_TOTAL}) {
    counter->get();
  }
}

}  // namespace zududor::metrics
