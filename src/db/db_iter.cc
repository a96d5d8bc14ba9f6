#include "db/db_iter.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>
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
using engine::version::compaction::kFirstVersionTrailer;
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

Result<std::unique_ptr<InternalIterator>> DbIterator::merge_sources(const ReadView& view, std::string_view lower,
                                                                   std::string_view prefix) {
  const engine::version::Version& version = *view.version;
  std::vector<std::unique_ptr<InternalIterator>> children;
  children.reserve(view.memtables.size() + version.files(0).size() + engine::version::kNumLevels);
  for (const engine::mem::MemTablePtr& memtable : view.memtables) {
    // A write counts its entries in the memtable before it publishes their sequences (a
    // release store of the visible sequence, which every later publication extends); the
    // caller's read of the visible sequence is an acquire that came before this load. So
    // every entry at or below the read sequence is counted by now: a count of zero means the
    // memtable holds only entries too new for this read, if any.
    if (memtable->entry_count() == 0) continue;
    children.push_back(std::make_unique<engine::mem::MemTableIterator>(memtable));
  }
  const engine::sst::TableCache* table_cache = version.table_cache().get();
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
    children.push_back(std::make_unique<engine::version::LevelIterator>(*table_cache, std::span(first, last)));
  }
  // One source needs no merging.
  if (children.size() == 1) return std::move(children.front());
  return std::make_unique<engine::sst::iterator::MergingIterator>(std::move(children));
}

Result<std::unique_ptr<DbIterator>> DbIterator::create(ReadViewPtr view, std::uint64_t sequence,
                                                       std::string_view lower, std::string_view prefix) {
  ZUDUDOR_ASSIGN_OR_RETURN(auto merged, merge_sources(*view, lower, prefix));
  const ReadView& borrowed = *view;
  return std::unique_ptr<DbIterator>(new DbIterator(borrowed, std::move(view), sequence, std::move(merged)));
}

Result<std::unique_ptr<DbIterator>> DbIterator::create_borrowed(const ReadView& view, std::uint64_t sequence,
                                                                std::string_view lower, std::string_view prefix) {
  ZUDUDOR_ASSIGN_OR_RETURN(auto merged, merge_sources(view, lower, prefix));
  return std::unique_ptr<DbIterator>(new DbIterator(view, nullptr, sequence, std::move(merged)));
}

DbIterator::DbIterator(const ReadView& view, ReadViewPtr owner, std::uint64_t sequence,
                       std::unique_ptr<InternalIterator> merged)
    : owner_(std::move(owner)),
      merged_(std::move(merged)),
      versions_(sequence, view.cf->merge_operator().get(), util::now_millis()) {}

Status DbIterator::status() const {
  if (!status_) return status_;
  return merged_->status();
}

void DbIterator::seek_to(std::string_view user_key, bool after) {
  // The least user key above `user_key` is `user_key` and a zero byte. The internal key is
  // built on the stack for the usual short keys.
  const std::size_t size = user_key.size() + (after ? 1 : 0) + kFirstVersionTrailer.size();
  std::array<char, 128> inline_buffer;
  std::string long_buffer;
  char* out = inline_buffer.data();
  if (size > inline_buffer.size()) {
    long_buffer.resize(size);
    out = long_buffer.data();
  }
  char* end = std::copy(user_key.begin(), user_key.end(), out);
  if (after) *end++ = '\0';
  std::copy(kFirstVersionTrailer.begin(), kFirstVersionTrailer.end(), end);
  merged_->seek(std::string_view(out, size));
  rest_of_key_pending_ = false;
  find_live_key();
}

void DbIterator::next() {
  if (valid_) find_live_key();
}

bool DbIterator::skip_rest_of_key() {
  for (;;) {
    merged_->next();
    if (!merged_->valid()) return true;
    auto parsed = engine::mem::InternalKey::decode(merged_->key());
    if (!parsed) {
      status_ = std::unexpected(std::move(parsed).error());
      return false;
    }
    if (parsed->user_key != key_) return true;
  }
}

void DbIterator::find_live_key() {
  valid_ = false;
  if (std::exchange(rest_of_key_pending_, false) && !skip_rest_of_key()) return;
  while (merged_->valid()) {
    auto parsed = engine::mem::InternalKey::decode(merged_->key());
    if (!parsed) {
      status_ = std::unexpected(std::move(parsed).error());
      return;
    }
    key_.assign(parsed->user_key);
    versions_.start(key_);
    // Every version of the key, newest first, until one decides it. The merged iterator stays
    // on that version: the older ones are skipped only when the walk moves on, so a walk that
    // stops at this key reads nothing after it (the next key may lie in another block).
    bool decided = false;
    do {
      if (versions_.absorb(parsed->sequence, parsed->type, merged_->value())) {
        decided = true;
        break;
      }
      merged_->next();
      if (!merged_->valid()) break;
      parsed = engine::mem::InternalKey::decode(merged_->key());
      if (!parsed) {
        status_ = std::unexpected(std::move(parsed).error());
        return;
      }
    } while (parsed->user_key == key_);
    // Undecided, a version of the key may be missing behind an error: no value for it.
    if (!decided && !merged_->status()) return;
    if (versions_.value_into(value_)) {
      valid_ = true;
      rest_of_key_pending_ = decided;
      return;
    }
    if (decided && !skip_rest_of_key()) return;
  }
}

}  // namespace zududor::db
