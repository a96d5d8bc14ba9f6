#include "engine/mem/memtable_iter.h"

namespace zududor::engine::mem {

void MemTableIterator::load_key() {
  if (!cursor_.valid()) return;
  const MemTableEntry entry = cursor_.entry();
  key_.clear();
  InternalKey::encode_to(key_, entry.user_key, entry.sequence, entry.type);
}

void MemTableIterator::seek_to_first() {
  cursor_ = memtable_->iter();
  load_key();
}

void MemTableIterator::seek(std::string_view target) {
  // The memtable seeks by user key to the key's newest version; versions of that key that
  // sort before the target (newer than its sequence) are stepped over.
  cursor_ = memtable_->seek(extract_user_key(target));
  for (; cursor_.valid(); cursor_.next()) {
    load_key();
    if (compare_internal_keys(key_, target) >= 0) return;
  }
}

void MemTableIterator::next() {
  if (!cursor_.valid()) return;
  cursor_.next();
  load_key();
}

}  // namespace zududor::engine::mem
