// ReadView: what reads see of one column family, its memtables and its version together.
//
// Reads load the published view first and the read sequence after it: everything in the
// view then carries a sequence the read can see or one it skips as too new, and no
// compaction can have folded away a version the read would need (a compaction only folds
// versions that were visible before its result was published). A view never lists the same
// data twice: a flushed memtable leaves the view in the same step in which its table enters
// it, so a merge operand is counted once and never meets its own fold.
//
// ReadViews publishes one view per column family through an atomically swapped map and
// replaces a family's view whenever its memtables or its version change:
//   - after a freeze (a new active memtable): memtables_changed(), which keeps the version of
//     the published view. Call it before any write can reach the new memtable (inside the
//     sequencer's freeze), so that a read started after a write always sees it.
//   - after a version change (a flush or compaction installed, a family created):
//     versions_changed(), which runs the retirement of flushed memtables and publishes the
//     families' current versions as one step for readers. The caller holds the database's
//     install lock, so that no flush is between recording its tables and retiring its
//     memtables while the current versions are read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine/mem/memtable_set.h"
#include "engine/version/column_family.h"
#include "engine/version/version.h"

namespace zududor::db {

struct ReadView {
  engine::version::ColumnFamilyPtr cf;
  // Newest first. A family's memtables hold disjoint, rising ranges of sequence numbers, so
  // their first sequences order them (their place in the memtable lists does not).
  std::vector<engine::mem::MemTablePtr> memtables;
  engine::version::VersionPtr version;
};

using ReadViewPtr = std::shared_ptr<const ReadView>;

class ReadViews {
 public:
  explicit ReadViews(std::shared_ptr<const engine::mem::MemTableSet> memtables);
  ReadViews(const ReadViews&) = delete;
  ReadViews& operator=(const ReadViews&) = delete;

  // The published view of the family; null when it has none. Lock-free.
  ReadViewPtr get(std::uint32_t cf_id) const {
    const auto map = published_.load();
    const auto it = map->find(cf_id);
    return it == map->end() ? nullptr : it->second;
  }

  // The family's memtables changed, its version did not. A family without a view (dropped,
  // or not yet created) stays without one.
  void memtables_changed(std::uint32_t cf_id);
  // Runs `retire` (which may drop flushed memtables from the memtable set), then publishes
  // every family of `cfs` with its memtables and current version. A family that the
  // memtable set no longer holds loses its view.
  void versions_changed(const std::vector<engine::version::ColumnFamilyPtr>& cfs,
                        const std::function<void()>& retire = {});
  void remove(std::uint32_t cf_id);

 private:
  using Map = std::unordered_map<std::uint32_t, ReadViewPtr>;

  // The family's view over `version`, or null when the memtable set does not hold it.
  ReadViewPtr build(const engine::version::ColumnFamilyPtr& cf, engine::version::VersionPtr version) const;

  const std::shared_ptr<const engine::mem::MemTableSet> memtables_;
  std::mutex mutex_;  // serialises publications; `views_` is the last published map
  Map views_;
  std::atomic<std::shared_ptr<const Map>> published_;
};

}  // namespace zududor::db
