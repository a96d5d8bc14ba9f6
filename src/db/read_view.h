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
//
// Point reads borrow the published map through a ReadViews::Lease instead of copying
// shared pointers: loading an atomic shared pointer and counting references on it are
// read-modify-writes on cache lines that every reader shares, which serialise concurrent
// readers. Each thread keeps its own reference to the published map in a slot of its own;
// taking and returning the lease touch only that slot. A publication stores the new map
// first and then empties every slot, dropping the references they held, so a lease taken
// after a publication returned sees the new map (or a newer one), and a thread that stops
// reading pins no old memtable or table.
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

// A thread's reference to the published map, and the set of them (read_view.cc).
struct ReadViewSlot;
struct ReadViewSlots;

class ReadViews {
 public:
  using Map = std::unordered_map<std::uint32_t, ReadViewPtr>;

  explicit ReadViews(std::shared_ptr<const engine::mem::MemTableSet> memtables);
  ~ReadViews();
  ReadViews(const ReadViews&) = delete;
  ReadViews& operator=(const ReadViews&) = delete;

  // The published views, borrowed by the calling thread for the duration of one read; a view
  // found through it stays valid while the lease lives. A thread that takes a second lease
  // while holding one gets a copy of the published map instead of its slot.
  class Lease {
   public:
    explicit Lease(const ReadViews& views);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // The family's view; null when it has none.
    const ReadView* find(std::uint32_t cf_id) const {
      const auto it = map_->find(cf_id);
      return it == map_->end() ? nullptr : it->second.get();
    }

   private:
    ReadViewSlot* slot_ = nullptr;                  // the thread's slot, when the lease holds it
    std::shared_ptr<const Map>* pinned_ = nullptr;  // the slot's reference, while borrowed
    std::shared_ptr<const Map> own_;                // the reference of a lease without a slot
    const Map* map_ = nullptr;
  };

  // The published view of the family; null when it has none.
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
  // The family's view over `version`, or null when the memtable set does not hold it.
  ReadViewPtr build(const engine::version::ColumnFamilyPtr& cf, engine::version::VersionPtr version) const;
  // Publishes `views_` and empties every thread's slot. Called with `mutex_` held.
  void publish();

  const std::shared_ptr<const engine::mem::MemTableSet> memtables_;
  std::mutex mutex_;  // serialises publications; `views_` is the last published map
  Map views_;
  std::atomic<std::shared_ptr<const Map>> published_;
  const std::shared_ptr<ReadViewSlots> slots_;
};

}  // namespace zududor::db
