/*
 * Stores versions in a skiplist and answers reads by seeking to a key with a tag that bounds the
 * visible sequence, then checking that the cursor still stands on that key. A writer count and a
 * closed flag let a flush shut the memtable: writers bracket their inserts with try_begin_write()
 * and end_write(), and the flush side calls close_writes() and then wait_for_writers().
 */
#include "engine/mem/memtable.h"

#include "util/coding.h"
#include "util/random.h"

namespace zududor::engine::mem {

SkipListMemTable::SkipListMemTable(std::uint32_t cf_id, std::uint64_t first_sequence)
    : cf_id_(cf_id), first_sequence_(first_sequence), list_(static_cast<std::uint32_t>(random::next_u64())) {}

void SkipListMemTable::add(std::uint64_t sequence, std::string_view key, std::string_view value, ValueType type) {
  insert(sequence, type, key, value, std::nullopt);
  // This flat estimate replaces the figure insert() returns, so the same entry can count
  // differently on the two paths.
  add_usage(key.size() + value.size() + 89, 1);
}

std::uint64_t SkipListMemTable::insert(std::uint64_t sequence, ValueType type, std::string_view key,
                                       std::string_view value, std::optional<std::uint64_t> expiry) {
  const std::size_t prefix = expiry ? kExpiryPrefixSize : 0;
  SkipList::Node* node = list_.allocate(key, prefix + value.size(), pack_tag(sequence, static_cast<std::uint8_t>(type)));
  char* out = node->value_data();
  if (expiry) coding::encode_fixed64(out, *expiry);
  // The value is complete before list_.insert() links the node, since readers take no lock. An
  // empty value skips memcpy, which does not allow a null source even for zero bytes.
  if (!value.empty()) std::memcpy(out + prefix, value.data(), value.size());
  list_.insert(node);
  // Adding 7 and masking rounds up to 8: a 3-byte key, an expiry and a 5-byte value make 16, and
  // at height 2 the result is 16 + 64 + 16 = 96.
  return ((key.size() + prefix + value.size() + 7) & ~std::uint64_t{7}) + 64 + 8 * std::uint64_t{node->height};
}

MemTableCursor SkipListMemTable::seek(std::string_view key) const { return list_.seek(key, ~std::uint64_t{0}); }

std::optional<MemTableEntry> SkipListMemTable::newest_visible(std::uint64_t snapshot, std::string_view key) const {
  // Every version at or below the snapshot sorts at or after (key, snapshot, highest type),
  // so a version of any type written exactly at the snapshot is found too.
  const MemTableCursor cursor = list_.seek(key, newest_tag_at(snapshot));
  // When the key has no visible version, the seek lands on a later user key or past the end.
  if (!cursor.valid() || cursor.user_key() != key) return std::nullopt;
  return cursor.entry();
}

std::optional<std::string> SkipListMemTable::get(std::uint64_t snapshot, std::string_view key) const {
  if (snapshot < first_sequence_) return std::nullopt;
  const auto entry = newest_visible(snapshot, key);
  if (!entry || entry->type == ValueType::Delete) return std::nullopt;
  return std::string(entry->value);
}

std::vector<MemTableEntry> SkipListMemTable::get_chain(std::uint64_t snapshot, std::string_view key) const {
  std::vector<MemTableEntry> chain;
  for (MemTableCursor cursor = list_.seek(key, newest_tag_at(snapshot)); cursor.valid() && cursor.user_key() == key;
       cursor.next()) {
    chain.push_back(cursor.entry());
  }
  return chain;
}

std::string SkipListMemTable::smallest_key() const {
  const MemTableCursor first = list_.first();
  return first.valid() ? std::string(first.user_key()) : std::string();
}

std::string SkipListMemTable::largest_key() const {
  const MemTableCursor last = list_.last();
  return last.valid() ? std::string(last.user_key()) : std::string();
}

bool SkipListMemTable::try_begin_write() {
  // Paired with close_writes(): either this writer sees the writes closed, or the closer's
  // later wait_for_writers() sees this writer's count (both sides are sequentially consistent).
  writers_.fetch_add(1, std::memory_order_seq_cst);
  if (writes_closed_.load(std::memory_order_seq_cst)) {
    // The count was already raised, so it is taken back through end_write(), which also wakes a
    // waiting closer if this was the last writer.
    end_write();
    return false;
  }
  return true;
}

void SkipListMemTable::end_write() {
  if (writers_.fetch_sub(1, std::memory_order_seq_cst) == 1 && writes_closed_.load(std::memory_order_seq_cst)) {
    writers_.notify_all();
  }
}

void SkipListMemTable::close_writes() { writes_closed_.store(true, std::memory_order_seq_cst); }

// Call close_writes() first: end_write() notifies only once the flag is set, so a waiter on an
// open memtable could sleep on. The loop rereads the count because a changed value need not be
// zero.
void SkipListMemTable::wait_for_writers() const {
  for (std::uint32_t n = writers_.load(std::memory_order_seq_cst); n != 0; n = writers_.load(std::memory_order_seq_cst)) {
    writers_.wait(n, std::memory_order_seq_cst);
  }
}

ExpiringValue split_expiry(std::string_view stored) {
  if (stored.size() < kExpiryPrefixSize) return {0, stored};
  return {coding::decode_fixed64(stored.data()), stored.substr(kExpiryPrefixSize)};
}

}  // namespace zududor::engine::mem
