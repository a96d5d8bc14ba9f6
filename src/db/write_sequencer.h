// WriteSequencer: hands out sequence numbers to writes and memtable freezes, and publishes the
// sequence up to which every write is complete.
//
// Sequence numbers are reserved from the version set's counter (last_sequence) with one
// atomic add per write or group. Readers do not read that counter: they read `visible()`, the
// last sequence below which every reserved number has been inserted. A write publishes its
// numbers only after its insertion, and only once every earlier reservation is published, so
// a reader never sees part of a batch, nor a later write without an earlier one.
//
// Commits and freezes exclude each other through a reader-writer gate: commits hold it shared
// from their reservation until their numbers are published, a freeze holds it exclusively
// while it reserves the new memtable's first sequence and swaps the memtables. Every entry of
// a frozen memtable therefore carries a smaller sequence than every entry of its successor,
// and is visible before the freeze: memtables (and the level-0 files flushed from them) hold
// disjoint, increasing ranges of sequence numbers. The gate prefers freezes, so a stream of
// writers cannot starve them.
//
// A commit must not freeze (run memtable admission before it), and nothing it does while
// holding the gate may wait for a freeze.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <utility>

#include "engine/version/version_set.h"

namespace zududor::db {

class WriteSequencer {
 public:
  explicit WriteSequencer(engine::version::VersionSet& versions);
  ~WriteSequencer();
  WriteSequencer(const WriteSequencer&) = delete;
  WriteSequencer& operator=(const WriteSequencer&) = delete;

  // The last sequence whose write, and every earlier one, is complete.
  std::uint64_t visible() const { return visible_.load(std::memory_order_acquire); }

  // Reserves `count` (> 0) numbers, calls insert(base) with the first of them while no freeze
  // can run, and publishes them in order whatever insert returns; returns insert's result.
  template <class Insert>
  auto commit(std::uint64_t count, Insert&& insert) {
    Shared hold(*this);
    const std::uint64_t base = versions_.reserve_sequences(count) + 1;
    auto result = std::forward<Insert>(insert)(base);
    publish(base, base + count - 1);
    return result;
  }

  // Reserves one number q and calls freeze(q) while no commit runs; returns its result.
  template <class Freeze>
  auto freeze(Freeze&& freeze_at) {
    Exclusive hold(*this);
    const std::uint64_t q = versions_.reserve_sequences(1) + 1;
    publish(q, q);
    return std::forward<Freeze>(freeze_at)(q);
  }

 private:
  struct Shared {
    explicit Shared(WriteSequencer& s) : s_(s) { pthread_rwlock_rdlock(&s_.gate_); }
    ~Shared() { pthread_rwlock_unlock(&s_.gate_); }
    WriteSequencer& s_;
  };
  struct Exclusive {
    explicit Exclusive(WriteSequencer& s) : s_(s) { pthread_rwlock_wrlock(&s_.gate_); }
    ~Exclusive() { pthread_rwlock_unlock(&s_.gate_); }
    WriteSequencer& s_;
  };

  // Waits until every number below `first` is published, then publishes up to `last`.
  void publish(std::uint64_t first, std::uint64_t last);

  engine::version::VersionSet& versions_;
  std::atomic<std::uint64_t> visible_;
  pthread_rwlock_t gate_;
};

}  // namespace zududor::db
