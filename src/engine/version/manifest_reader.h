// ManifestReader: replays a manifest, edit by edit, into the column families and counters it
// records. Recovery is its only user.
//
// A torn end (a crash during the last append: a record cut short by the end of the file, or
// zeros after the last record) is the end of the manifest, and the replay reports where the
// intact records end so that the writer can cut the tear off before appending. Damaged data
// (a fragment that is whole in the file but fails its checksum or carries a damaged length),
// anywhere, is refused as Corruption: opening without the edit it held would roll the
// database back. A torn end can hide records too (damage indistinguishable from a crash);
// recovery then finds the files they listed unrecorded on disk and refuses (sst_directory.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>

#include "engine/sst/table_cache.h"
#include "engine/version/column_family.h"
#include "engine/version/merge_operator.h"
#include "engine/wal/wal_reader.h"
#include "error/db_error.h"

namespace zududor::engine::version {

// What a replay builds; owned by recovery and lent to the replay.
struct ReplayContext {
  // Borrows `merge_operators` for the context's lifetime.
  ReplayContext(const MergeOperatorMap& merge_operators, std::shared_ptr<const sst::TableCache> table_cache)
      : merge_operators(merge_operators), table_cache(std::move(table_cache)) {}
  ReplayContext(MergeOperatorMap&&, std::shared_ptr<const sst::TableCache>) = delete;

  const MergeOperatorMap& merge_operators;
  std::shared_ptr<const sst::TableCache> table_cache;
  ColumnFamilyMap column_families;
  // Ids dropped and not added again: later file changes for them are stale and skipped.
  std::set<std::uint32_t> dropped;
  // The largest id any add record named, dropped ones included.
  std::optional<std::uint32_t> max_cf_id;
  // Numbers of the files under a final name in the SST directory (set before the replay), and
  // those of them that a replayed record adds or removes (skipped records included): such a
  // file that no version lists any more was removed by the manifest itself.
  std::set<std::uint64_t> files_on_disk;
  std::set<std::uint64_t> recorded_files;
  std::uint64_t last_sequence = 0;
  std::uint64_t next_file = 1;
  std::uint64_t min_log = 0;
};

class ManifestReader {
 public:
  // Opens the manifest for reading. Failures are Io.
  static Result<ManifestReader> open(const std::filesystem::path& path);

  // Applies every edit of the manifest to `context`, in file order:
  //  - an add creates the column family (named "cf_{id}" when the record has no name) with
  //    the merge operator registered under its name, unless the id is already present;
  //  - a drop removes it;
  //  - file changes replace the family's version; for an id dropped earlier they are skipped
  //    (a flush or compaction that ended after the drop), for an id never added they fail
  //    with UnknownColumnFamily carrying the id;
  //  - counters are raised, never lowered.
  // An undecodable record fails the replay with its decoding error; a source failure and
  // damage inside the manifest are Corruption.
  Status replay(ReplayContext& context);

  // Where the intact records end; valid after a successful replay.
  std::uint64_t valid_length() const { return reader_->end_of_last_record(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  ManifestReader(std::filesystem::path path, std::unique_ptr<wal::WalReader> reader)
      : path_(std::move(path)), reader_(std::move(reader)) {}

  Status apply(ReplayContext& context, const VersionEdit& edit);

  std::filesystem::path path_;
  std::unique_ptr<wal::WalReader> reader_;
};

}  // namespace zududor::engine::version
