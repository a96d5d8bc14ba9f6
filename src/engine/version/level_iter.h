// LevelIterator: the tables of one level 1 to 6 of a version seen as one InternalIterator.
//
// The tables of such a level are sorted and never share a user key, so their entries follow
// one another: the iterator opens one table at a time, through the table cache, when the walk
// reaches it. A table that cannot be opened or read stops the walk with its error.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "engine/sst/iterator/internal_iter.h"
#include "engine/sst/table_cache.h"
#include "engine/version/file_meta.h"

namespace zududor::engine::version {

class LevelIterator final : public sst::iterator::InternalIterator {
 public:
  // `files` in the level's order, viewed: the list, its tables and the table cache must
  // outlive the iterator (hold the version they come from).
  LevelIterator(const sst::TableCache& table_cache, std::span<const FileMetaPtr> files);

  bool valid() const override { return table_ && table_->valid(); }
  void seek_to_first() override;
  void seek(std::string_view target) override;
  void next() override;
  std::string_view key() const override { return table_->key(); }
  std::string_view value() const override { return table_->value(); }
  Status status() const override { return status_; }

 private:
  // Opens the table at `index` (none past the end); false on an error, noted in status_.
  bool open_table(std::size_t index);
  // Moves to the first entry of the following tables while the current one is exhausted.
  void skip_exhausted_tables();

  const sst::TableCache& table_cache_;
  std::span<const FileMetaPtr> files_;
  std::size_t index_ = 0;
  std::unique_ptr<sst::iterator::InternalIterator> table_;
  Status status_;
};

}  // namespace zududor::engine::version
