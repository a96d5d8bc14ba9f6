// InternalIterator: the ordered iterator over internal keys that blocks, tables, memtables and
// merges share.
//
// Order: internal-key order (user keys bytewise, a proper prefix first; then the 8-byte
// trailers ascending, i.e. newer versions first); keys shorter than 8 bytes compare as
// mem::compare_internal_keys says. An iterator belongs to one thread.
//
// Errors: an iterator that meets a block it cannot read or decode stops there. It becomes not
// valid and status() carries the error until the next seek or seek_to_first. A caller that
// must see every entry (compaction, scans) checks status() whenever valid() turns false: an
// iterator that simply ran out has an OK status.
#pragma once

#include <string_view>

#include "error/db_error.h"

namespace zududor::engine::sst::iterator {

class InternalIterator {
 public:
  virtual ~InternalIterator() = default;

  virtual bool valid() const = 0;
  virtual void seek_to_first() = 0;
  // Positions at the first entry whose key is not below `target`.
  virtual void seek(std::string_view target) = 0;
  // Advances one entry; does nothing when not valid.
  virtual void next() = 0;
  // The current entry; only while valid. The views last until the iterator moves.
  virtual std::string_view key() const = 0;
  virtual std::string_view value() const = 0;
  virtual Status status() const = 0;
};

// Never valid, never failing.
class EmptyIterator final : public InternalIterator {
 public:
  bool valid() const override { return false; }
  void seek_to_first() override {}
  void seek(std::string_view) override {}
  void next() override {}
  std::string_view key() const override { return {}; }
  std::string_view value() const override { return {}; }
  Status status() const override { return {}; }
};

}  // namespace zududor::engine::sst::iterator
