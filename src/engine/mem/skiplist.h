// The ordered structure under the memtable: a skiplist of entry keys (user key, sequence,
// value type) whose nodes live in a bump arena and are linked with compare-and-swap only.
//
// Any number of threads may insert at once while others read without locks. Nodes are never
// removed, moved or changed once linked, so a reader that reached a node may keep using it
// (and the key and value bytes it views) for as long as the list lives.
//
// Node layout, one arena allocation per entry, so a search touches one place per node:
//   tag u64 (sequence << 8 | type) | key size u32 | value size u32 | height u32 |
//   links[height] | key bytes | value bytes
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/mem/arena.h"
#include "engine/mem/internal_key.h"

namespace zududor::engine::mem {

constexpr int kMaxHeight = 12;

// Sequence and type in one word. Within one user key, entry-key order is this word
// descending: higher sequence first, then higher type code.
inline std::uint64_t pack_tag(std::uint64_t sequence, std::uint8_t type) { return (sequence << 8) | type; }
// The tag that sorts before every version visible at `snapshot`: (snapshot, highest type).
inline std::uint64_t newest_tag_at(std::uint64_t snapshot) {
  return pack_tag(snapshot < kMaxSequence ? snapshot : kMaxSequence, 0xFF);
}

// One entry, viewing bytes owned by the skiplist's arena.
struct MemTableEntry {
  std::string_view user_key;
  std::uint64_t sequence = 0;
  ValueType type = ValueType::Put;
  std::string_view value;  // the stored value (with the expiry prefix for Merge and PutWithTTL)
};

class SkipList {
 public:
  struct alignas(8) Node {
    std::uint64_t tag;
    std::uint32_t key_size;
    std::uint32_t value_size;
    std::uint32_t height;

    std::atomic<Node*>* links() { return reinterpret_cast<std::atomic<Node*>*>(this + 1); }
    const std::atomic<Node*>* links() const { return reinterpret_cast<const std::atomic<Node*>*>(this + 1); }
    Node* next(int level) const { return links()[level].load(std::memory_order_acquire); }
    const char* key_data() const { return reinterpret_cast<const char*>(links() + height); }
    char* key_data() { return reinterpret_cast<char*>(links() + height); }
    std::string_view user_key() const { return {key_data(), key_size}; }
    char* value_data() { return key_data() + key_size; }
    std::string_view value() const { return {key_data() + key_size, value_size}; }
    MemTableEntry entry() const {
      return {user_key(), tag >> 8, static_cast<ValueType>(tag & 0xFF), value()};
    }
  };

  // A position in the level-0 list: the ordered walk over every entry.
  class Cursor {
   public:
    Cursor() = default;
    explicit Cursor(const Node* node) : node_(node) {}
    bool valid() const { return node_ != nullptr; }
    void next() { node_ = node_->next(0); }
    MemTableEntry entry() const { return node_->entry(); }
    std::string_view user_key() const { return node_->user_key(); }

   private:
    const Node* node_ = nullptr;
  };

  // `seed` starts the height generator (0 is replaced by 1).
  explicit SkipList(std::uint32_t seed);
  SkipList(const SkipList&) = delete;
  SkipList& operator=(const SkipList&) = delete;

  // A node of random height with the key copied in and room for `value_size` value bytes,
  // which the caller fills before insert(). Not yet visible to anyone.
  Node* allocate(std::string_view key, std::size_t value_size, std::uint64_t tag);
  // Links a node from allocate(). Safe against concurrent inserts and reads.
  void insert(Node* node);

  // The first entry not less than (key, tag) in entry-key order.
  Cursor seek(std::string_view key, std::uint64_t tag) const;
  Cursor first() const { return Cursor(head_->next(0)); }
  Cursor last() const;

  std::size_t arena_usage() const { return arena_.memory_usage(); }

 private:
  // Entry-key order: the node's entry sorts before (key, tag).
  static bool node_before(const Node* node, std::string_view key, std::uint64_t tag) {
    const std::size_t n = node->key_size < key.size() ? node->key_size : key.size();
    const int c = std::memcmp(node->key_data(), key.data(), n);
    if (c != 0) return c < 0;
    if (node->key_size != key.size()) return node->key_size < key.size();
    return node->tag > tag;
  }
  int random_height();

  Arena arena_;
  Node* head_;
  std::atomic<int> max_height_{1};
  // The most recently inserted node reaching each level (head at first).
  std::atomic<Node*> hints_[kMaxHeight];
  // xorshift32 state; racing updates only repeat a height.
  std::atomic<std::uint32_t> rng_;
};

}  // namespace zududor::engine::mem
