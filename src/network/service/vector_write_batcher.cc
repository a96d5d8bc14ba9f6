#include "network/service/vector_write_batcher.h"

#include "raft/entry_kind.h"

namespace zududor::network::service {

VectorWriteBatcher::VectorWriteBatcher(raft::Proposer& raft, std::size_t max_batch, std::chrono::milliseconds max_wait)
    : raft_(raft), max_batch_(max_batch), max_wait_(max_wait), timer_([this](std::stop_token stop) { run_timer(stop); }) {}

VectorWriteBatcher::~VectorWriteBatcher() {
  timer_.request_stop();
  timer_.join();
  flush();
}

std::future<VectorWriteBatcher::Reply> VectorWriteBatcher::enqueue(std::vector<engine::vector::VectorOp> ops) {
  std::promise<Reply> reply;
  std::future<Reply> answer = reply.get_future();
  if (ops.empty()) {
    reply.set_value(std::nullopt);
    return answer;
  }
  std::size_t pending = 0;
  {
    std::lock_guard lock(mutex_);
    if (pending_ops_.empty()) oldest_ = std::chrono::steady_clock::now();
    for (auto& op : ops) pending_ops_.push_back(std::move(op));
    waiters_.push_back(std::move(reply));
    pending = pending_ops_.size();
  }
  if (pending >= max_batch_) {
    flush();
  } else {
    pending_cv_.notify_one();
  }
  return answer;
}

void VectorWriteBatcher::flush() {
  std::vector<engine::vector::VectorOp> ops;
  std::vector<std::promise<Reply>> waiters;
  {
    std::lock_guard lock(mutex_);
    if (pending_ops_.empty()) return;
    ops.swap(pending_ops_);
    waiters.swap(waiters_);
  }
  engine::vector::VectorWriteBatch batch;
  Reply outcome;
  for (auto& op : ops) {
    // Every operation came through a batch that accepted it, so it appends.
    if (auto appended = batch.append(std::move(op)); !appended) outcome = appended.error();
  }
  if (!outcome) {
    if (auto applied = raft_.propose(raft::encode_vector_entry(batch.encode_to_bytes())); !applied) {
      outcome = std::move(applied).error();
    }
  }
  for (auto& waiter : waiters) waiter.set_value(outcome);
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
      pending_cv_.wait_until(lock, stop, due, [] { return false; });
      continue;
    }
    lock.unlock();
    flush();
    lock.lock();
  }
}

}  // namespace zududor::network::service
