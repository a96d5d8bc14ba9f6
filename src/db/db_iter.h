// DbIterator: the live keys of one column family in key order, as a read at one sequence sees
// them: every memtable and every level merged through one heap, each key's versions resolved
// by KeyVersions (tombstones, merge operands, expiry), so a key appears with exactly the
// value get() returns for it.
//
// A table that cannot be opened or read ends the walk with its error in status(); it never
// reads as missing keys.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "db/key_versions.h"
#include "db/read_view.h"
#include "engine/sst/iterator/internal_iter.h"
#include "error/db_error.h"

namespace zududor::db {

class DbIterator {
 public:
  // An iterator over `view` reading at `sequence`. Only tables whose key range meets
  // [`lower`, ...) and, with a non-empty `prefix`, the keys that begin with it are opened: the
  // caller never seeks outside them. Io or Corruption when a table cannot be opened.
  // `sequence` must not exceed a sequence the calling thread read from the database's visible
  // sequence after it loaded `view` (the order read_view.h asks of every read): memtables
  // that then count no entry hold nothing the read can see, and are left out.
  static Result<std::unique_ptr<DbIterator>> create(ReadViewPtr view, std::uint64_t sequence, std::string_view lower,
                                                    std::string_view prefix);

  // An iterator over a view that the caller keeps alive (and unchanged) while the iterator
  // lives; otherwise as create.
  static Result<std::unique_ptr<DbIterator>> create_borrowed(const ReadView& view, std::uint64_t sequence,
                                                             std::string_view lower, std::string_view prefix);

  // Positions at the first live key not below `user_key`.
  void seek(std::string_view user_key) { seek_to(user_key, false); }
  // Positions at the first live key above `user_key`.
  void seek_after(std::string_view user_key) { seek_to(user_key, true); }
  bool valid() const { return valid_; }
  void next();
  const std::string& key() const { return key_; }
  const std::string& value() const { return value_; }
  // Moves the current value out (value() is then empty until the next step): a caller that
  // keeps the value saves a copy.
  std::string take_value() { return std::move(value_); }
  // An error that stopped the walk; OK when it simply ended.
  Status status() const;

 private:
  DbIterator(const ReadView& view, ReadViewPtr owner, std::uint64_t sequence,
             std::unique_ptr<engine::sst::iterator::InternalIterator> merged);
  // The merged sources of `view` (see create).
  static Result<std::unique_ptr<engine::sst::iterator::InternalIterator>> merge_sources(
      const ReadView& view, std::string_view lower, std::string_view prefix);
  // Seeks to the first version of `user_key`, or of the least key above it when `after`.
  void seek_to(std::string_view user_key, bool after);
  // From the merged iterator's position, settles on the next key that has a live value.
  void find_live_key();
  // Moves the merged iterator from a version of key_ past the key's older versions; false
  // (status_ set) on a malformed key.
  bool skip_rest_of_key();

  ReadViewPtr owner_;  // keeps the memtables and tables of the walk alive; null when borrowed
  std::unique_ptr<engine::sst::iterator::InternalIterator> merged_;
  KeyVersions versions_;
  bool valid_ = false;
  // The merged iterator is still on the version that decided key_; its older versions follow.
  bool rest_of_key_pending_ = false;
  std::string key_;
  std::string value_;
  Status status_;
};

}  // namespace zududor::db
