/*
 * Saves snapshots on one background thread fed through a single slot. A submission numbers its job
 * and overwrites the slot under the mutex; the thread empties the slot, saves with the mutex
 * released, then publishes the job's number for waiters to compare with theirs.
 */
#include "metadata/snapshot_writer.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/logging/logging.h"

namespace zududor::metadata {

namespace {
constexpr std::string_view kLogTarget = "zududor::metadata::state_machine";
}  // namespace

// thread_ is declared last, so run() starts after the mutex, conditions and counters it uses are
// constructed.
SnapshotWriter::SnapshotWriter(std::shared_ptr<MetadataStore> store)
    : store_(std::move(store)), thread_([this] { run(); }) {}

SnapshotWriter::~SnapshotWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void SnapshotWriter::submit(std::uint64_t index, std::uint64_t term, std::string payload,
                            std::string_view failure_log) {
  {
    std::lock_guard lock(mutex_);
    pending_ = Pending{index, term, std::move(payload), failure_log, ++submitted_};
  }
  wake_.notify_one();
}

void SnapshotWriter::sync() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = submitted_;
  // Compares with >= because replaced jobs never finish themselves: if 3 replaced 2 in the slot,
  // finishing 3 releases a waiter for 2.
  finished_.wait(lock, [&] { return finished_sequence_ >= target; });
}

std::uint64_t SnapshotWriter::written_index() const {
  std::lock_guard lock(mutex_);
  return written_index_;
}

void SnapshotWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return pending_.has_value() || stopping_; });
    if (!pending_) return;  // stopping with nothing left
    Pending job = std::move(*pending_);
    pending_.reset();
    lock.unlock();
    const auto saved = store_->save_payload(job.index, job.term, job.payload);
    if (!saved) LOG_ERROR("{}", fmt::format(fmt::runtime(job.failure_log), saved.error()));
    lock.lock();
    if (saved) written_index_ = std::max(written_index_, job.index);
    finished_sequence_ = job.sequence;
    finished_.notify_all();
  }
}

}  // namespace zududor::metadata
