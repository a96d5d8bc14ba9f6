#include "engine/mem/arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>

#include "util/huge_page_map.h"

namespace zududor::engine::mem {

Arena::~Arena() {
  for (const Chunk& chunk : chunks_) ::munmap(chunk.data, chunk.size);
}

char* Arena::allocate(std::size_t bytes) {
  bytes = (bytes + 7) & ~std::size_t{7};
  std::lock_guard guard(lock_);
  if (bytes > remaining_) {
    // A large request gets a chunk of its own so the current chunk's tail is not wasted.
    if (bytes > next_chunk_size_ / 4) return allocate_chunk(own_chunk_size(bytes));
    cursor_ = allocate_chunk(next_chunk_size_);
    remaining_ = next_chunk_size_;
    next_chunk_size_ = std::min(next_chunk_size_ * 2, kMaxChunk);
  }
  char* result = cursor_;
  cursor_ += bytes;
  remaining_ -= bytes;
  return result;
}

std::size_t Arena::own_chunk_size(std::size_t bytes) {
  // Rounded up to whole huge pages when that wastes at most an eighth: a value of megabytes
  // then costs a page fault per 2 MiB instead of one per 4 KiB, on the thread that applies it.
  const std::size_t rounded = (bytes + kMaxChunk - 1) / kMaxChunk * kMaxChunk;
  return rounded - bytes <= bytes / 8 ? rounded : bytes;
}

char* Arena::allocate_chunk(std::size_t bytes) {
  // Zero pages that the kernel backs only once they are written.
  chunks_.reserve(chunks_.size() + 1);  // so that a mapping is never left without its record
  char* data = nullptr;
  if (bytes % kMaxChunk == 0) {
    data = util::map_huge_pages(bytes);
  } else {
    void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    data = static_cast<char*>(mapped);
  }
  chunks_.push_back({data, bytes});
  memory_usage_.fetch_add(bytes, std::memory_order_relaxed);
  return data;
}

}  // namespace zududor::engine::mem
