/*
 * Callers' threads and one timer thread meet in two parallel lists, the pending operations and the
 * waiters that own runs of them. enqueue fills both under mutex_, and flush swaps both out
 * together, cuts them into entries and fulfils the promises. flush takes flush_mutex_ before
 * mutex_, and code holding mutex_ must not call it.
 */
#include "network/service/vector_write_batcher.h"

#include <algorithm>

#include "network/service/batch_entry.h"
#include "raft/entry_kind.h"
#include "raft/limits.h"

namespace zududor::network::service {

// The timer thread starts during construction and uses the other members, so timer_ has to stay
// the last one declared.
VectorWriteBatcher::VectorWriteBatcher(raft::Proposer& raft, std::size_t max_batch, std::chrono::milliseconds max_wait,
                                       VersionFloor version_floor)
    : raft_(raft),
      max_batch_(max_batch),
      max_wait_(max_wait),
      version_floor_(std::move(version_floor)),
      timer_([this](std::stop_token stop) { run_timer(stop); }) {}

VectorWriteBatcher::~VectorWriteBatcher() {
  // The stop request also wakes a waiting timer. After the join, the last flush answers callers
  // still pending, whose promises would otherwise be broken.
  timer_.request_stop();
  timer_.join();
  flush();
}

std::uint64_t VectorWriteBatcher::next_version() {
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const std::uint64_t floor = version_floor_ ? version_floor_() : 0;
  // With last version 100, floor 250 and clock 200 the result is 251. The two increments keep
  // versions rising even when the wall clock steps back.
  last_version_ = std::max({last_version_ + 1, floor + 1, static_cast<std::uint64_t>(now.count())});
  return last_version_;
}

std::expected<VectorWriteBatcher::Pending, std::string> VectorWriteBatcher::enqueue(
    std::vector<engine::vector::VectorOp> ops) {
  Pending out;
  std::promise<Reply> reply;
  out.reply = reply.get_future();
  if (ops.empty()) {
    reply.set_value(std::nullopt);
    return out;
  }
  std::uint64_t op_bytes = 0;
  for (const auto& op : ops) op_bytes += proposed_vector_op_bytes(op);
  // Refusing before the lock means no version is used up and no other caller is affected.
  if (auto refusal = vector_entry_refusal(vector_entry_bytes(op_bytes))) return std::unexpected(std::move(*refusal));
  std::size_t pending = 0;
  {
    std::lock_guard lock(mutex_);
    // Only the first operation of a round sets the time, so later callers cannot postpone the
    // deadline.
    if (pending_ops_.empty()) oldest_ = std::chrono::steady_clock::now();
    for (auto& op : ops) {
      if (auto* insert = std::get_if<engine::vector::InsertVector>(&op)) {
        insert->version = next_version();
        out.versions.push_back(insert->version);
      } else if (const auto* erase = std::get_if<engine::vector::DeleteVector>(&op)) {
        last_version_ = std::max(last_version_, erase->older_than);
      }
      pending_ops_.push_back(std::move(op));
    }
    waiters_.push_back(Waiter{std::move(reply), ops.size(), op_bytes});
    pending = pending_ops_.size();
  }
  // This runs after mutex_ is released, because flush locks it again and std::mutex is not
  // recursive.
  if (pending >= max_batch_) {
    flush();
  } else {
    pending_cv_.notify_one();
  }
  return out;
}

void VectorWriteBatcher::flush() {
  std::lock_guard flushing(flush_mutex_);
  std::vector<engine::vector::VectorOp> ops;
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mutex_);
    if (pending_ops_.empty()) return;
    ops.swap(pending_ops_);
    waiters.swap(waiters_);
  }
  // Each entry takes the next callers while they fit, at least one (which fits alone).
  std::size_t first_op = 0;
  for (auto first = waiters.begin(); first != waiters.end();) {
    auto end = first;
    std::size_t count = 0;
    std::uint64_t op_bytes = 0;
    do {
      count += end->ops;
      op_bytes += end->op_bytes;
      ++end;
    } while (end != waiters.end() && vector_entry_bytes(op_bytes + end->op_bytes) <= raft::kMaxEntryBytes);
    // If callers bring 3, 2 and 4 operations and only the first two fit together, the spans are
    // (0, 5) and (5, 4). A failed entry does not stop the next one.
    const Reply outcome = propose(std::span(ops).subspan(first_op, count));
    first_op += count;
    for (; first != end; ++first) first->reply.set_value(outcome);
  }
}

VectorWriteBatcher::Reply VectorWriteBatcher::propose(std::span<engine::vector::VectorOp> ops) {
  engine::vector::VectorWriteBatch batch;
  for (auto& op : ops) {
    // Every operation came through a batch that accepted it, so it appends.
    if (auto appended = batch.append(std::move(op)); !appended) return appended.error();
  }
  if (auto applied = raft_.propose(raft::encode_vector_entry(batch.encode_to_bytes())); !applied) {
    return std::move(applied).error();
  }
  return std::nullopt;
}

void VectorWriteBatcher::run_timer(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (pending_ops_.empty()) {
      pending_cv_.wait(lock, stop, [&] { return !pending_ops_.empty(); });
      continue;
    }
    const auto due = oldest_ + max_wait_;
    if (std::chrono::steady_clock::now() < due) {
      // The predicate is always false, so new arrivals do not end the wait; the deadline or a stop
      // does. The loop then checks again, since another thread may have flushed meanwhile.
      pending_cv_.wait_until(lock, stop, due, [] { return false; });
      continue;
    }
    lock.unlock();
    flush();
    lock.lock();
  }
}

}  // namespace zududor::network::service
