// What the background workers need from a database, and the compaction request they get.
//
// The workers hold a database only through a weak reference: work queued for a database that
// has been closed or released is skipped. The database implements this interface and hands
// the workers a shared pointer to itself; every call below comes from a worker thread while
// that thread holds a strong reference for the duration of one task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/mem/memtable_set.h"
#include "engine/version/compaction/executor.h"
#include "engine/version/compaction/plan.h"
#include "engine/version/version_set.h"
#include "error/db_error.h"

namespace zududor::engine::background {

// A request to compact a column family. `begin` and `end` optionally bound the candidate
// files by user key (see CompactionStrategy::overlaps); the system always leaves them open.
// `failed_attempts` counts the compactions of this column family that failed in a row; a
// request that follows a failure is picked only after a back-off.
struct CompactionRequest {
  explicit CompactionRequest(std::uint32_t cf) : cf_id(cf) {}

  std::uint32_t cf_id;
  std::optional<std::string> begin;
  std::optional<std::string> end;
  std::uint32_t failed_attempts = 0;
};

class BackgroundDatabase {
 public:
  virtual ~BackgroundDatabase() = default;

  // ---- flushes ----
  // Whether the column family belongs to a graph group: its memtables are flushed together
  // into one graph SST, and it is never compacted.
  virtual bool is_graph_cf(std::uint32_t cf_id) const = 0;
  // Writes the immutable memtables into level-0 SST files and records them in one edit.
  virtual Status flush_memtables_batch(std::vector<mem::MemTablePtr> memtables) = 0;
  // Writes the frozen memtables of one graph group into its graph SST file.
  virtual Status flush_graph_memtables_to_sst(std::vector<mem::MemTablePtr> memtables) = 0;

  // ---- compactions ----
  // The version set: column families, current versions, the running-compaction registry, file
  // numbers, snapshots, and the database's configuration (options, compaction style, SST
  // directory).
  virtual std::shared_ptr<version::VersionSet> version_set() const = 0;
  // Records a finished compaction durably (manifest append and sync) and installs it. Input
  // files must not be deleted here: the plan is still registered, so its inputs are live.
  virtual Status apply_compaction_result(const version::compaction::CompactionPlan& plan,
                                         const version::compaction::CompactionResult& result) = 0;
  // Deletes the SST files that durable edits removed and that no live version, reader or
  // running compaction can open any more. Called after every compaction attempt, once its
  // plan is released, and when the database asks for it (schedule_obsolete_file_deletion).
  virtual void delete_obsolete_files() = 0;
  // Whether every write the column family took is in its tables: no memtable of it holds an
  // entry that is not flushed. While so, the compaction that only pays off once writes stop
  // (CompactionStrategy::pick_quiet_compaction) may run.
  virtual bool writes_settled(std::uint32_t cf_id) const = 0;
  // Set once the database is closing: no further compaction is scheduled.
  virtual bool is_closed() const = 0;
};

}  // namespace zududor::engine::background
