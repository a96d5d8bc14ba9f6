// The write path: group commit of concurrent batches, the uncontended commit, direct puts,
// Raft applies, and the publication of applied writes to watchers.
//
// One writer at a time leads (write_leader_). A writer that finds no leader commits alone; the
// others queue, and the writer at the front of the queue leads the next group: up to 256
// batches admitted together, logged with one write-ahead-log flush, sequenced with one
// reservation, and inserted in parallel (each follower inserts its own batch). Every writer
// gets its own outcome: a batch that names an unknown column family fails alone; a failure
// that concerns the whole group (admission, the log) fails every batch of it, none inserted.
#include <fmt/format.h>

#include <thread>
#include <unordered_map>

#include "db/db_impl.h"
#include "util/logging/logging.h"

namespace zududor::db {

namespace {

constexpr std::string_view kLogTarget = "zududor::db::db_impl";

using engine::wal::BatchBodyReader;
using engine::wal::BatchOp;
using engine::wal::BatchOpKind;
using engine::wal::WriteBatch;

DBError unknown_cf() { return DBError::invalid_argument("unknown CF"); }

// Weight of one operation for memtable admission.
std::uint64_t op_weight(const BatchOp& op) {
  return op.kind == BatchOpKind::Delete ? op.key.size() + 5 : op.key.size() + op.value.size() + 13;
}

// The admission weight of every column family the batch writes to.
void add_weights(const WriteBatch& batch, std::unordered_map<std::uint32_t, std::uint64_t>& weights) {
  if (batch.cf_ids().size() == 1) {
    weights[batch.cf_ids().front()] += batch.size_estimate();
    return;
  }
  BatchBodyReader reader = batch.reader();
  for (BatchOp op; reader.next(op);) weights[op.cf] += op_weight(op);
}

void cpu_relax(int& spins) {
  if (++spins < 64) {
    __builtin_ia32_pause();
  } else {
    std::this_thread::yield();
  }
}

}  // namespace

// One queued write. The leader reads `batch` while the writer waits, and sets `sequence`,
// `apply_own` and `done` under the queue mutex; a follower sets its own `result` before
// `applied`.
struct DBImpl::Writer {
  explicit Writer(WriteBatch b) : batch(std::move(b)) {}

  const WriteBatch batch;
  Status result;
  std::uint64_t sequence = 0;
  std::condition_variable cv;
  bool done = false;       // guarded by queue_mutex_
  bool apply_own = false;  // guarded by queue_mutex_
  bool inserted = false;   // the writer's own flag: it inserts once
  std::atomic<bool> applied{false};
};

Status DBImpl::refuse_if_closed() const {
  if (closed_.load(std::memory_order_acquire)) return fail(DBError::other("database is closed"));
  return {};
}

// ---- entry points ----

Status DBImpl::write(WriteBatch batch) {
  ZUDUDOR_TRY(refuse_if_closed());
  bool expected = false;
  if (write_leader_.compare_exchange_strong(expected, true)) {
    Status result = commit_alone(batch);
    release_leadership();
    return result;
  }
  return commit_queued(std::move(batch));
}

Status DBImpl::put(std::uint32_t cf_id, std::string_view key, std::string_view value) {
  LOG_DEBUG("[DB] put cf={} key_len={} value_len={}", cf_id, key.size(), value.size());
  ZUDUDOR_TRY(refuse_if_closed());
  bool expected = false;
  if (!write_leader_.compare_exchange_strong(expected, true)) {
    WriteBatch batch;
    batch.put_with_ttl(cf_id, key, value, 0);
    return commit_queued(std::move(batch));
  }
  // Alone: no batch is built unless the log needs its record.
  const auto commit = [&]() -> Status {
    if (wal_) {
      WriteBatch batch;
      batch.put_with_ttl(cf_id, key, value, 0);
      ZUDUDOR_TRY(wal_->current()->append(batch.body()));
    }
    const std::uint64_t weight = key.size() + value.size() + 13;
    auto cfs = memtables_->view();
    const auto it = cfs->find(cf_id);
    if (it == cfs->end()) return fail(unknown_cf());
    if (it->second->active->approximate_memory_usage() + weight >= options().write_buffer_size) {
      cfs.reset();
      ZUDUDOR_TRY(make_room_for_cf(cf_id, weight));
    }
    ZUDUDOR_TRY(sequencer_->commit(1, [&](std::uint64_t sequence) {
      return memtables_->insert_with_ttl_snapshot(*memtables_->view(), cf_id, sequence, key, value, 0);
    }));
    notify_single_put(cf_id, key);
    return {};
  };
  Status result = commit();
  release_leadership();
  return result;
}

Status DBImpl::put_with_ttl(std::uint32_t cf_id, std::string_view key, std::string_view value,
                            std::uint64_t expire_at) {
  LOG_DEBUG("[DB] put_with_ttl cf={} key_len={} value_len={} expire_at={}", cf_id, key.size(), value.size(),
            expire_at);
  WriteBatch batch;
  batch.put_with_ttl(cf_id, key, value, expire_at);
  return write(std::move(batch));
}

Status DBImpl::delete_(std::uint32_t cf_id, std::string_view key) {
  LOG_DEBUG("[DB] delete cf={} key_len={}", cf_id, key.size());
  WriteBatch batch;
  batch.delete_(cf_id, key);
  return write(std::move(batch));
}

Status DBImpl::merge(std::uint32_t cf_id, std::string_view key, std::string_view operand) {
  LOG_DEBUG("[DB] merge cf={} key_len={} value_len={}", cf_id, key.size(), operand.size());
  ZUDUDOR_TRY(get_cfd(cf_id));
  ZUDUDOR_TRY(refuse_merge_without_operator(cf_id));
  WriteBatch batch;
  batch.merge_with_ttl(cf_id, key, operand, 0);
  return write(std::move(batch));
}

Status DBImpl::delete_range(std::uint32_t, std::string_view, std::string_view) {
  return fail(DBError::other("delete_range is not supported"));
}

Status DBImpl::apply_batch_no_wal(const WriteBatch& batch) {
  ZUDUDOR_TRY(refuse_if_closed());
  if (batch.count() == 0) return {};
  return admit_and_insert(batch);
}

// ---- committing alone ----

Status DBImpl::commit_alone(const WriteBatch& batch) {
  if (batch.count() == 0) return {};
  if (wal_) ZUDUDOR_TRY(wal_->current()->append(batch.body()));
  return admit_and_insert(batch);
}

Status DBImpl::admit_and_insert(const WriteBatch& batch) {
  if (batch.cf_ids().size() == 1) {
    // One column family: admission only when the batch would fill the active memtable.
    const std::uint32_t cf_id = batch.cf_ids().front();
    auto cfs = memtables_->view();
    const auto it = cfs->find(cf_id);
    if (it == cfs->end()) return fail(unknown_cf());
    const bool full = it->second->active->approximate_memory_usage() + batch.size_estimate() >=
                      options().write_buffer_size;
    cfs.reset();
    if (full) ZUDUDOR_TRY(make_room_for_cf(cf_id, batch.size_estimate()));
  } else {
    ZUDUDOR_TRY(check_known_cfs(batch));
    std::unordered_map<std::uint32_t, std::uint64_t> weights;
    add_weights(batch, weights);
    for (const auto& [cf_id, weight] : weights) ZUDUDOR_TRY(make_room_for_cf(cf_id, weight));
  }
  ZUDUDOR_TRY(sequencer_->commit(batch.count(), [&](std::uint64_t base) { return insert_batch(batch, base); }));
  notify_write_batch(batch.body());
  return {};
}

Status DBImpl::check_known_cfs(const WriteBatch& batch) const {
  const auto cfs = memtables_->view();
  for (const std::uint32_t cf_id : batch.cf_ids()) {
    if (!cfs->contains(cf_id)) return fail(unknown_cf());
  }
  return {};
}

Status DBImpl::insert_batch(const WriteBatch& batch, std::uint64_t base) {
  // All or nothing: a batch naming a column family the set lacks inserts none of its operations.
  ZUDUDOR_TRY(check_known_cfs(batch));
  if (batch.cf_ids().size() == 1) {
    return memtables_->apply_single_cf_unlocked(*memtables_->view(), batch.cf_ids().front(), base, batch);
  }
  return memtables_->apply(batch, base);
}

void DBImpl::release_leadership() {
  write_leader_.store(false, std::memory_order_seq_cst);
  if (pending_writers_.load(std::memory_order_seq_cst) == 0) return;
  std::lock_guard lock(queue_mutex_);
  if (!write_queue_.empty()) write_queue_.front()->cv.notify_one();
}

// ---- the queue ----

Status DBImpl::commit_queued(WriteBatch batch) {
  auto writer = std::make_shared<Writer>(std::move(batch));
  std::unique_lock lock(queue_mutex_);
  write_queue_.push_back(writer);
  pending_writers_.fetch_add(1, std::memory_order_seq_cst);
  while (!writer->done) {
    if (writer->apply_own && !writer->inserted) {
      writer->inserted = true;
      lock.unlock();
      writer->result = insert_batch(writer->batch, writer->sequence);
      writer->applied.store(true, std::memory_order_release);
      lock.lock();
      continue;
    }
    if (!write_leader_.load(std::memory_order_seq_cst) && write_queue_.front() == writer) {
      bool expected = false;
      if (write_leader_.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) {
        return lead_group(*writer, lock);
      }
    }
    writer->cv.wait(lock);
  }
  return writer->result;
}

Status DBImpl::lead_group(Writer& leader, std::unique_lock<std::mutex>& queue_lock) {
  const std::size_t size = std::min(write_queue_.size(), kMaxGroupSize);
  std::vector<std::shared_ptr<Writer>> group(write_queue_.begin(), write_queue_.begin() + size);
  queue_lock.unlock();
  LOG_DEBUG("[DB] write group: collected {} writers", group.size());

  // The batches to commit; a batch that names an unknown column family fails by itself.
  std::vector<Writer*> members;
  members.reserve(group.size());
  std::unordered_map<std::uint32_t, std::uint64_t> weights;
  std::uint64_t total = 0;
  for (const auto& writer : group) {
    if (writer->batch.count() == 0) continue;
    if (closed_.load(std::memory_order_acquire)) {
      writer->result = fail(DBError::other("database is closed"));
      continue;
    }
    if (Status known = check_known_cfs(writer->batch); !known) {
      writer->result = std::move(known);
      continue;
    }
    members.push_back(writer.get());
    total += writer->batch.count();
    add_weights(writer->batch, weights);
  }

  const auto fail_members = [&](const DBError& error) {
    for (Writer* writer : members) writer->result = fail(error);
    members.clear();
  };
  for (const auto& [cf_id, weight] : weights) {
    if (members.empty()) break;
    if (Status admitted = make_room_for_cf(cf_id, weight); !admitted) fail_members(admitted.error());
  }
  if (wal_ && !members.empty()) {
    std::vector<std::string_view> bodies;
    bodies.reserve(members.size());
    for (const Writer* writer : members) bodies.push_back(writer->batch.body());
    if (Status logged = wal_->append_batch(bodies); !logged) fail_members(logged.error());
  }

  if (!members.empty()) {
    sequencer_->commit(total, [&](std::uint64_t base) {
      LOG_DEBUG("[DB] write group: base_seq={} total_ops={}", base, total);
      std::uint64_t next = base;
      for (Writer* writer : members) {
        writer->sequence = next;
        next += writer->batch.count();
      }
      // Followers insert their own batches while the leader inserts its own.
      {
        std::lock_guard lock(queue_mutex_);
        for (Writer* writer : members) {
          if (writer == &leader) continue;
          writer->apply_own = true;
          writer->cv.notify_one();
        }
      }
      for (Writer* writer : members) {
        if (writer != &leader) continue;
        writer->result = insert_batch(writer->batch, writer->sequence);
        writer->inserted = true;
      }
      for (Writer* writer : members) {
        for (int spins = 0; writer != &leader && !writer->applied.load(std::memory_order_acquire);) cpu_relax(spins);
      }
      return true;
    });
    for (const Writer* writer : members) {
      if (writer->result) notify_write_batch(writer->batch.body());
    }
  }

  queue_lock.lock();
  write_queue_.erase(write_queue_.begin(), write_queue_.begin() + static_cast<std::ptrdiff_t>(group.size()));
  pending_writers_.fetch_sub(group.size(), std::memory_order_seq_cst);
  write_leader_.store(false, std::memory_order_seq_cst);
  if (!write_queue_.empty()) write_queue_.front()->cv.notify_one();
  for (const auto& writer : group) {
    if (writer.get() == &leader) continue;
    writer->done = true;
    writer->cv.notify_one();
  }
  queue_lock.unlock();
  return leader.result;
}

// ---- notifications ----

void DBImpl::notify_single_put(std::uint32_t cf_id, std::string_view key) {
  if (write_notifier_.receiver_count() == 0) return;
  write_notifier_.send({WriteNotification{std::string(key), cf_id, false}});
}

void DBImpl::notify_write_batch(std::string_view body) {
  if (write_notifier_.receiver_count() == 0) return;
  WriteNotifications list;
  BatchBodyReader reader(body);
  for (BatchOp op; reader.next(op);) {
    list.push_back({std::string(op.key), op.cf, op.kind == BatchOpKind::Delete});
  }
  if (!list.empty()) write_notifier_.send(std::move(list));
}

void DBImpl::publish_cf_snapshot(const engine::version::ColumnFamilyMap& families) {
  cf_snapshot_.store(std::make_shared<const engine::version::ColumnFamilyMap>(families));
}

}  // namespace zududor::db
