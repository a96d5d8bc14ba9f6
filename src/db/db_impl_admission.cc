// Memtable admission: before a write inserts into a column family's active memtable, it may
// have to slow down (level 0 backed up), freeze the memtable it would fill and hand it to the
// flush threads, or wait while too many memtables of the family wait for a flush.
#include <algorithm>
#include <chrono>

#include "db/db_impl.h"
#include "db/write_stall.h"
#include "util/logging/logging.h"

namespace zududor::db {

namespace {

constexpr std::string_view kLogTarget = "zududor::db::db_impl";
constexpr auto kStallWait = std::chrono::milliseconds(10);

using engine::mem::MemTablePtr;

}  // namespace

std::chrono::microseconds slowdown_delay(std::uint64_t files, std::uint64_t slowdown_trigger,
                                         std::uint64_t stop_trigger) {
  const double span = stop_trigger > slowdown_trigger ? static_cast<double>(stop_trigger - slowdown_trigger) : 1.0;
  const double micros = static_cast<double>(files - slowdown_trigger) / span * 950.0 + 50.0;
  return std::chrono::microseconds(static_cast<std::int64_t>(micros));
}

// Graph SST records are not counted: graph families are never compacted, so their records
// would hold the level-0 triggers for good.
std::uint64_t DBImpl::level0_tables(const engine::version::Version& version) {
  const auto& files = version.files(0);
  return static_cast<std::uint64_t>(
      std::count_if(files.begin(), files.end(), [](const auto& file) { return !file->is_graph_sst(); }));
}

Status DBImpl::make_room_for_cf(std::uint32_t cf_id, std::uint64_t weight) {
  throttle_level0(cf_id);
  bool frozen = false;
  ZUDUDOR_TRY(freeze_for_room(cf_id, weight, frozen));
  if (!frozen) return {};
  // Memory stays bounded when flushes fall behind (or keep failing): the writer waits until
  // the family's waiting memtables drop below the limit. Installations wake it.
  for (;;) {
    const auto cf = memtables_->get_cf(cf_id);
    const std::size_t pending = cf ? cf->immutables.size() + cf->flushing.size() : 0;
    if (pending < kMaxPendingMemtables) return {};
    ZUDUDOR_TRY(refuse_if_closed());
    LOG_WARN("[DB] cf={} has {} immutable memtables (>= {}), stalling writes", cf_id, pending, kMaxPendingMemtables);
    std::unique_lock lock(stall_mutex_);
    stall_cv_.wait_for(lock, kStallWait);
  }
}

void DBImpl::throttle_level0(std::uint32_t cf_id) {
  const auto cf = get_cfd(cf_id);
  if (!cf || (*cf)->cf_type() == CfType::Graph || is_graph_cf(cf_id)) return;
  const std::uint64_t slowdown = options().level0_slowdown_writes_trigger;
  const std::uint64_t stop = options().level0_stop_writes_trigger;
  const auto count = [&] { return level0_tables(*(*cf)->current()); };

  std::uint64_t files = count();
  while (files >= stop && !closed_.load(std::memory_order_acquire)) {
    LOG_WARN("[DB] cf={} L0 file count {} >= stop_trigger {}, blocking writes", cf_id, files, stop);
    {
      std::unique_lock lock(stall_mutex_);
      if (count() >= stop) stall_cv_.wait_for(lock, kStallWait);
    }
    files = count();
  }
  if (files >= slowdown && files < stop) {
    const auto delay = slowdown_delay(files, slowdown, stop);
    LOG_DEBUG("[DB] cf={} L0 file count {} >= slowdown_trigger {}, throttling {}µs", cf_id, files, slowdown,
              delay.count());
    std::unique_lock lock(stall_mutex_);
    stall_cv_.wait_for(lock, delay);
  }
}

Status DBImpl::freeze_for_room(std::uint32_t cf_id, std::uint64_t weight, bool& frozen) {
  frozen = false;
  const std::uint64_t budget = options().write_buffer_size;
  const auto full = [&](const engine::mem::CfMemTables& cf) {
    // An empty memtable is never frozen: a write larger than the budget goes into it.
    return cf.active->entry_count() > 0 && cf.active->approximate_memory_usage() + weight >= budget;
  };
  {
    const auto cf = memtables_->get_cf(cf_id);
    if (!cf) return fail(DBError::invalid_argument("unknown CF"));
    if (!full(*cf)) return {};
    LOG_DEBUG("[DB] memtable cf={} full (usage={}+{}>={}), freezing active", cf_id,
              cf->active->approximate_memory_usage(), weight, budget);
  }
  const std::optional<std::string> group = memtables_->graph_group_for_cf(cf_id);
  auto to_flush = sequencer_->freeze([&](std::uint64_t q) -> Result<std::vector<MemTablePtr>> {
    // Another writer may have frozen it meanwhile.
    const auto cf = memtables_->get_cf(cf_id);
    if (!cf || !full(*cf)) return std::vector<MemTablePtr>{};
    std::uint64_t log_number = 0;
    if (wal_) log_number = wal_->rotate().value_or(0);
    if (group) return freeze_graph_group_at(*group, q, log_number);
    std::vector<MemTablePtr> memtables;
    ZUDUDOR_ASSIGN_OR_RETURN(MemTablePtr memtable, freeze_active_at(cf_id, q, log_number, /*pick=*/true));
    memtables.push_back(std::move(memtable));
    while (MemTablePtr older = memtables_->pick_flush_candidate(cf_id)) memtables.push_back(std::move(older));
    return memtables;
  });
  if (!to_flush) return fail(std::move(to_flush).error());
  if (to_flush->empty()) return {};
  frozen = true;
  if (const std::shared_ptr<DBImpl> db = self()) bg_worker_->schedule_flush(db, std::move(*to_flush));
  return {};
}

Result<MemTablePtr> DBImpl::freeze_active_at(std::uint32_t cf_id, std::uint64_t q, std::uint64_t log_number,
                                             bool pick) {
  ZUDUDOR_ASSIGN_OR_RETURN(MemTablePtr frozen, pick ? memtables_->freeze_and_pick(cf_id, q, log_number)
                                                    : memtables_->freeze_active(cf_id, q, log_number));
  read_views_.memtables_changed(cf_id);
  return frozen;
}

std::shared_ptr<DBImpl> DBImpl::self() { return weak_from_this().lock(); }

}  // namespace zududor::db
