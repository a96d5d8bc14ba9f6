/*
 * Walks a sorted run of tables as one sequence, holding one table iterator at a time. Each move
 * positions inside a table and then steps over tables with nothing left, so it ends on an entry,
 * past the last table with an ok status, or stopped with the error in status_.
 */
#include "engine/version/level_iter.h"

#include <algorithm>

#include "engine/mem/internal_key.h"
#include "engine/sst/sst_reader.h"

namespace zududor::engine::version {

LevelIterator::LevelIterator(const sst::TableCache& table_cache, std::span<const FileMetaPtr> files)
    : table_cache_(table_cache), files_(files) {}

bool LevelIterator::open_table(std::size_t index) {
  index_ = index;
  // Dropped before the lookup, so a failed open leaves valid() false instead of showing the old
  // table's entry.
  table_.reset();
  if (index >= files_.size()) return true;
  auto reader = table_cache_.find_table(*files_[index]);
  if (!reader) {
    status_ = std::unexpected(std::move(reader).error());
    return false;
  }
  table_ = sst::SstReader::iter(std::move(*reader));
  return true;
}

void LevelIterator::skip_exhausted_tables() {
  while (table_ && !table_->valid()) {
    // An invalid table is either finished or failed; moving on after a failure would silently
    // leave out its remaining entries.
    if (Status s = table_->status(); !s) {
      status_ = std::move(s);
      table_.reset();
      return;
    }
    if (!open_table(index_ + 1) || !table_) return;
    table_->seek_to_first();
  }
}

void LevelIterator::seek_to_first() {
  status_ = {};
  if (!open_table(0) || !table_) return;
  table_->seek_to_first();
  skip_exhausted_tables();
}

void LevelIterator::seek(std::string_view target) {
  status_ = {};
  // The first table whose largest key is not below the target.
  const auto it = std::partition_point(files_.begin(), files_.end(), [&](const FileMetaPtr& f) {
    // With largest user keys d, h and m, a target at f opens the second table; one past m opens
    // none.
    return mem::compare_internal_keys(f->largest(), target) < 0;
  });
  if (!open_table(static_cast<std::size_t>(it - files_.begin())) || !table_) return;
  table_->seek(target);
  skip_exhausted_tables();
}

void LevelIterator::next() {
  if (!valid()) return;
  table_->next();
  skip_exhausted_tables();
}

}  // namespace zududor::engine::version
