#include "engine/mem/arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>

namespace zududor::engine::mem {

Arena::~Arena() {
  for (const Chunk& chunk : chunks_) ::munmap(chunk.data, chunk.size);
}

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
  // Zero pages that the kernel backs only once they are written.
  chunks_.reserve(chunks_.size() + 1);  // so that a mapping is never left without its record
  char* data = nullptr;
  if (bytes % kMaxChunk == 0) {
    data = map_aligned(bytes, kMaxChunk);
    ::madvise(data, bytes, MADV_HUGEPAGE);  // advice only: refused, the chunk keeps small pages
  } else {
    void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    data = static_cast<char*>(mapped);
  }
  chunks_.push_back({data, bytes});
  memory_usage_.fetch_add(bytes, std::memory_order_relaxed);
  return data;
}

char* Arena::map_aligned(std::size_t bytes, std::size_t alignment) {
  // Map `alignment` bytes more than asked, then unmap what lies before and after the aligned
  // part.
  void* mapped = ::mmap(nullptr, bytes + alignment, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  char* const start = static_cast<char*>(mapped);
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(start);
  char* const aligned = start + (alignment - address % alignment) % alignment;
  if (aligned != start) ::munmap(start, static_cast<std::size_t>(aligned - start));
  if (const std::size_t tail = static_cast<std::size_t>(start + bytes + alignment - (aligned + bytes)); tail != 0) {
    ::munmap(aligned + bytes, tail);
  }
  return aligned;
}

}  // namespace zududor::engine::mem
