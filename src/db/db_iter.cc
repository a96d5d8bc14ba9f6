#include "db/db_iter.h"

#include <algorithm>
#include <span>
#include <vector>

#include "engine/mem/memtable_iter.h"
#include "engine/sst/iterator/merging_iter.h"
#include "engine/sst/sst_reader.h"
#include "engine/version/compaction/key_bounds.h"
#include "engine/version/level_iter.h"
#include "util/clock.h"

namespace zududor::db {

namespace {

using engine::sst::iterator::InternalIterator;
using engine::version::FileMetaPtr;
using engine::version::compaction::first_internal_key_of;
using engine::version::compaction::largest_user_key;
using engine::version::compaction::smallest_user_key;

// Whether a table can hold keys at or after `lower` that begin with `prefix`.
bool table_in_range(const engine::version::FileMetaData& file, std::string_view lower, std::string_view prefix) {
  if (file.is_graph_sst()) return false;
  if (largest_user_key(file) < lower) return false;
  const std::string_view smallest = smallest_user_key(file);
  return prefix.empty() || smallest <= prefix || smallest.starts_with(prefix);
}

}  // namespace

Result<std::unique_ptr<DbIterator>> DbIterator::create(ReadViewPtr view, std::uint64_t sequence,
                                                       std::string_view lower, std::string_view prefix) {
  const engine::version::Version& version = *view->version;
  std::vector<std::unique_ptr<InternalIterator>> children;
  children.reserve(view->memtables.size() + version.files(0).size() + engine::version::kNumLevels);
  for (const engine::mem::MemTablePtr& memtable : view->memtables) {
    // A write counts its entries in the memtable before it publishes their sequences (a
    // release store of the visible sequence, which every later publication extends); the
    // caller's read of the visible sequence is an acquire that came before this load. So every
    // entry at or below `sequence` is counted by now: a count of zero means the memtable holds
    // only entries too new for this read, if any.
    if (memtable->entry_count() == 0) continue;
    children.push_back(std::make_unique<engine::mem::MemTableIterator>(memtable));
  }
  const auto& table_cache = version.table_cache();
  for (const FileMetaPtr& file : version.files(0)) {
    if (!table_in_range(*file, lower, prefix)) continue;
    ZUDUDOR_ASSIGN_OR_RETURN(auto reader, table_cache->find_table(*file));
    children.push_back(engine::sst::SstReader::iter(std::move(reader)));
  }
  for (std::uint32_t level = 1; level < engine::version::kNumLevels; ++level) {
    // The level's tables are sorted and disjoint (and never graph tables, which stay in level
    // 0): those in range are one run of them, which the version keeps alive.
    const std::vector<FileMetaPtr>& all = version.files(level);
    const auto in_range = [&](const FileMetaPtr& file) { return table_in_range(*file, lower, prefix); };
    const auto first = std::find_if(all.begin(), all.end(), in_range);
    if (first == all.end()) continue;
    const auto last = std::find_if(all.rbegin(), all.rend(), in_range).base();
    children.push_back(std::make_unique<engine::version::LevelIterator>(table_cache, std::span(first, last)));
  }
  // One source needs no merging.
  std::unique_ptr<InternalIterator> merged =
      children.size() == 1 ? std::move(children.front())
                           : std::make_unique<engine::sst::iterator::MergingIterator>(std::move(children));
  return std::unique_ptr<DbIterator>(new DbIterator(std::move(view), sequence, std::move(merged)));
}

DbIterator::DbIterator(ReadViewPtr view, std::uint64_t sequence, std::unique_ptr<InternalIterator> merged)
    : view_(std::move(view)),
      merged_(std::move(merged)),
      versions_(sequence, view_->cf->merge_operator().get(), util::now_millis()) {}

Status DbIterator::status() const {
  if (!status_) return status_;
  return merged_->status();
}

void DbIterator::seek(std::string_view user_key) {
  merged_->seek(first_internal_key_of(user_key));
  find_live_key();
}

void DbIterator::next() {
  if (valid_) find_live_key();
}

void DbIterator::find_live_key() {
  valid_ = false;
  while (merged_->valid()) {
    auto parsed = engine::mem::InternalKey::decode(merged_->key());
    if (!parsed) {
      status_ = std::unexpected(std::move(parsed).error());
      return;
    }
    key_.assign(parsed->user_key);
    versions_.start(key_);
    // Every version of the key, newest first; the ones under a decided key are hidden.
    do {
      if (!versions_.decided()) versions_.absorb(parsed->sequence, parsed->type, merged_->value());
      merged_->next();
      if (!merged_->valid()) break;
      parsed = engine::mem::InternalKey::decode(merged_->key());
      if (!parsed) {
        status_ = std::unexpected(std::move(parsed).error());
        return;
      }
    } while (parsed->user_key == key_);
    if (!merged_->status()) return;  // a version of the key may be missing: no value for it
    if (versions_.value_into(value_)) {
      valid_ = true;
      return;
    }
  }
}

}  // namespace zududor::db
