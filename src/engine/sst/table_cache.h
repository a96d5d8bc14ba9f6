// TableCache: the open SstReader of each SST file in one directory, shared by every lookup.
//
// At most `max_open_files` readers are kept open, least recently used first out, so a database
// with many files never runs out of descriptors. A reader still in use (by an iterator, say)
// is not dropped; its file closes when its last user lets go. Opening happens outside the
// cache's locks, once per file at a time: lookups that miss while a file is being opened wait
// for that open and share its reader (or its error). Each open maps the file anew, and the
// blocks cached from a reader keep its mapping alive, so threads opening one file side by side
// would each keep a mapping whose pages count again in the process's resident memory.
//
// A file that cannot be opened or decoded is an error, never "no entries": callers must not
// take an unreadable table for an empty one. Nothing is cached after a failure, so the next
// lookup tries again (lookups that waited for the failed open get its error).
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "engine/sst/block/block_cache.h"
#include "engine/sst/block/shard_cache.h"
#include "engine/sst/sst_reader.h"
#include "engine/version/file_meta.h"
#include "error/db_error.h"
#include "util/filter_policy.h"

namespace zududor::engine::sst {

class TableCache {
 public:
  // `max_open_files` of 0 or less keeps every opened reader. Every reader gets `block_cache`
  // and `filter_policy` (either may be null).
  TableCache(std::filesystem::path dir, std::shared_ptr<block::DataBlockCache> block_cache,
             std::shared_ptr<const util::FilterPolicy> filter_policy, int max_open_files);

  Result<std::shared_ptr<const SstReader>> find_table(const version::FileMetaData& file) const {
    return find_table_by_number(file.number());
  }
  // The reader of "{dir}/{number:06}.sst", opened on first use. Io and Corruption errors of
  // the open are returned.
  Result<std::shared_ptr<const SstReader>> find_table_by_number(std::uint64_t number) const;

  // Forgets the reader of a file that is about to be deleted, and drops the file's data blocks
  // from the block cache: they cannot be hit again, and they keep the file mapped.
  void evict(std::uint64_t number) const;

  std::filesystem::path table_path(std::uint64_t number) const { return dir_ / version::sst_file_name(number); }
  // Readers the cache holds now.
  std::size_t open_count() const { return readers_.size(); }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<block::DataBlockCache> block_cache_;
  std::shared_ptr<const util::FilterPolicy> filter_policy_;
  using Opened = Result<std::shared_ptr<const SstReader>>;

  mutable block::ShardedCache<SstReader> readers_;  // keyed by (file number, 0), one unit per reader
  mutable std::mutex opening_mutex_;
  // The opens under way, by file number; an entry leaves after its reader is in `readers_`.
  mutable std::unordered_map<std::uint64_t, std::shared_future<Opened>> opening_;  // guarded by opening_mutex_
};

}  // namespace zududor::engine::sst
