#include "engine/mem/skiplist.h"

#include <new>

namespace zududor::engine::mem {

namespace {

SkipList::Node* construct_node(Arena& arena, std::size_t height, std::size_t key_size, std::size_t value_size,
                               std::uint64_t tag) {
  const std::size_t bytes = sizeof(SkipList::Node) + height * sizeof(std::atomic<SkipList::Node*>) + key_size + value_size;
  auto* node = new (arena.allocate(bytes)) SkipList::Node{tag, static_cast<std::uint32_t>(key_size),
                                                           static_cast<std::uint32_t>(value_size),
                                                           static_cast<std::uint32_t>(height)};
  for (std::size_t i = 0; i < height; ++i) new (&node->links()[i]) std::atomic<SkipList::Node*>(nullptr);
  return node;
}

}  // namespace

SkipList::SkipList(std::uint32_t seed) : head_(construct_node(arena_, kMaxHeight, 0, 0, 0)), rng_(seed ? seed : 1) {
  for (auto& hint : hints_) hint.store(head_, std::memory_order_relaxed);
}

int SkipList::random_height() {
  std::uint32_t x = rng_.load(std::memory_order_relaxed);
  int height = 1;
  while (height < kMaxHeight) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if (x >= 0x3FFFFFFF) break;
    ++height;
  }
  rng_.store(x, std::memory_order_relaxed);
  return height;
}

SkipList::Node* SkipList::allocate(std::string_view key, std::size_t value_size, std::uint64_t tag) {
  Node* node = construct_node(arena_, static_cast<std::size_t>(random_height()), key.size(), value_size, tag);
  if (!key.empty()) std::memcpy(node->key_data(), key.data(), key.size());
  return node;
}

void SkipList::insert(Node* node) {
  const int height = static_cast<int>(node->height);
  const std::string_view key = node->user_key();
  const std::uint64_t tag = node->tag;

  // Ascending inserts: a height-1 node usually goes right after the previous insert.
  if (height == 1) {
    Node* hint = hints_[0].load(std::memory_order_acquire);
    if (hint == head_ || node_before(hint, key, tag)) {
      Node* succ = hint->next(0);
      if (succ == nullptr || !node_before(succ, key, tag)) {
        node->links()[0].store(succ, std::memory_order_relaxed);
        if (hint->links()[0].compare_exchange_strong(succ, node, std::memory_order_release,
                                                     std::memory_order_relaxed)) {
          hints_[0].store(node, std::memory_order_release);
          return;
        }
      }
    }
  }

  int top = max_height_.load(std::memory_order_relaxed);
  while (top < height && !max_height_.compare_exchange_weak(top, height, std::memory_order_relaxed)) {
  }
  if (top < height) top = height;

  // Start from the last node inserted at the top level when it lies before the new key; it
  // reaches every level below, and it was fully linked before it became a hint.
  Node* pred = hints_[top - 1].load(std::memory_order_acquire);
  if (pred != head_ && !node_before(pred, key, tag)) pred = head_;

  Node* preds[kMaxHeight];
  for (int level = top - 1; level >= 0; --level) {
    for (Node* next = pred->next(level); next != nullptr && node_before(next, key, tag); next = pred->next(level)) {
      pred = next;
    }
    preds[level] = pred;
  }

  for (int level = 0; level < height; ++level) {
    Node* p = preds[level];
    for (;;) {
      Node* succ = p->next(level);
      while (succ != nullptr && node_before(succ, key, tag)) {  // others linked in meanwhile
        p = succ;
        succ = p->next(level);
      }
      node->links()[level].store(succ, std::memory_order_relaxed);
      if (p->links()[level].compare_exchange_weak(succ, node, std::memory_order_release,
                                                  std::memory_order_relaxed)) {
        break;
      }
    }
  }
  for (int level = 0; level < height; ++level) hints_[level].store(node, std::memory_order_release);
}

SkipList::Cursor SkipList::seek(std::string_view key, std::uint64_t tag) const {
  // The answer is the level-0 successor that the search compared and found not before the
  // target. Reading pred's link again would be wrong: an insert may have linked a node in
  // between meanwhile, one that sorts before the target.
  const Node* pred = head_;
  const Node* next = nullptr;
  for (int level = max_height_.load(std::memory_order_relaxed) - 1; level >= 0; --level) {
    for (next = pred->next(level); next != nullptr; next = pred->next(level)) {
      // The node after `next` is the one compared next when `next` sorts before the target:
      // its cache line is fetched while `next`'s key is compared.
      __builtin_prefetch(next->next(level));
      if (!node_before(next, key, tag)) break;
      pred = next;
    }
  }
  return Cursor(next);
}

SkipList::Cursor SkipList::last() const {
  const Node* node = head_;
  for (int level = max_height_.load(std::memory_order_relaxed) - 1; level >= 0; --level) {
    for (const Node* next = node->next(level); next != nullptr; next = node->next(level)) node = next;
  }
  return Cursor(node == head_ ? nullptr : node);
}

}  // namespace zududor::engine::mem
