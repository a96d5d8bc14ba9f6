// ManifestReader: replays a manifest, edit by edit, into the column families and counters it
// records. Recovery is its only user.
//
// Damage is judged by where it lies. A torn end (a crash during the last append: a cut or
// damaged fragment with no complete record after it) is the end of the manifest, and the
// replay reports where the intact records end so that the writer can cut the tear off before
// appending. Damage followed by a complete record means a record in the middle was lost; the
// replay refuses it (Corruption) rather than open a database whose file lists miss an edit.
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
