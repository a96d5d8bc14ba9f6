#include "engine/mem/arena.h"

#include <algorithm>
#include <mutex>

namespace zududor::engine::mem {

char* Arena::allocate(std::size_t bytes) {
  bytes = (bytes + 7) & ~std::size_t{7};
  std::lock_guard guard(lock_);
  if (bytes > remaining_) {
    // A large request gets a chunk of its own so the current chunk's tail is not wasted.
    if (bytes > next_chunk_size_ / 4) return allocate_chunk(bytes);
    cursor_ = allocate_chunk(next_chunk_size_);
    remaining_ = next_chunk_size_;
    next_chunk_size_ = std::min(next_chunk_size_ * 2, kMaxChunk);
  }
  char* result = cursor_;
  cursor_ += bytes;
  remaining_ -= bytes;
  return result;
}

char* Arena::allocate_chunk(std::size_t bytes) {
  // operator new[] aligns to at least 16 bytes.
  chunks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
  memory_usage_.fetch_add(bytes, std::memory_order_relaxed);
  return chunks_.back().get();
}

}  // namespace zududor::engine::mem
