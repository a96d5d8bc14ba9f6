// MemTableIterator: a memtable seen as an InternalIterator, so that memtables and SST files
// can be merged into one ordered stream.
//
// Keys are the entries' internal keys (user key + 8-byte trailer), assembled in a buffer the
// iterator reuses; values are the stored values (with their expiry prefix for Merge and
// PutWithTTL), viewing the memtable's memory. The iterator keeps its memtable alive. A
// memtable cannot fail, so status() is always OK.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/mem/memtable.h"
#include "engine/sst/iterator/internal_iter.h"

namespace zududor::engine::mem {

class MemTableIterator final : public sst::iterator::InternalIterator {
 public:
  explicit MemTableIterator(std::shared_ptr<const SkipListMemTable> memtable) : memtable_(std::move(memtable)) {}

  bool valid() const override { return cursor_.valid(); }
  void seek_to_first() override;
  void seek(std::string_view target) override;
  void next() override;
  std::string_view key() const override { return key_; }
  std::string_view value() const override { return cursor_.entry().value; }
  Status status() const override { return {}; }

 private:
  void load_key();

  std::shared_ptr<const SkipListMemTable> memtable_;
  MemTableCursor cursor_;
  std::string key_;
};

}  // namespace zududor::engine::mem
