#include "engine/sst/block/block_buffers.h"

#include <sys/mman.h>

#include <algorithm>

#include "util/huge_page_map.h"

namespace zududor::engine::sst::block {

std::shared_ptr<BlockBuffers> BlockBuffers::create() { return std::shared_ptr<BlockBuffers>(new BlockBuffers()); }

BlockBuffers::~BlockBuffers() {
  for (char* chunk : chunks_) ::munmap(chunk, kChunkBytes);
}

std::shared_ptr<char> BlockBuffers::take(std::size_t size) {
  if (size == 0 || size > kMaxPooled) return nullptr;
  const std::size_t wanted = (size - 1) / kGranule;
  char* buffer = nullptr;
  std::size_t size_class = wanted;
  {
    std::lock_guard lock(mutex_);
    const std::size_t last = std::min(kClasses - 1, wanted + kLargerClassesTried);
    for (std::size_t c = wanted; c <= last && buffer == nullptr; ++c) {
      if (FreeBuffer* head = free_[c]; head != nullptr) {
        free_[c] = head->next;
        buffer = reinterpret_cast<char*>(head);
        size_class = c;
      }
    }
    if (buffer == nullptr) buffer = carve((wanted + 1) * kGranule);
  }
  // The deleter's pointer to the pool keeps it alive while the buffer is out.
  return std::shared_ptr<char>(buffer, [pool = shared_from_this(), size_class](char* released) {
    pool->release(released, size_class);
  });
}

void BlockBuffers::release(char* buffer, std::size_t size_class) {
  std::lock_guard lock(mutex_);
  auto* node = reinterpret_cast<FreeBuffer*>(buffer);
  node->next = free_[size_class];
  free_[size_class] = node;
}

char* BlockBuffers::carve(std::size_t bytes) {
  if (bytes > remaining_) {
    // The rest of the current chunk (less than one buffer) is given up.
    chunks_.reserve(chunks_.size() + 1);  // so that a mapping is never left without its record
    cursor_ = util::map_huge_pages(kChunkBytes);
    chunks_.push_back(cursor_);
    remaining_ = kChunkBytes;
  }
  char* buffer = cursor_;
  cursor_ += bytes;
  remaining_ -= bytes;
  return buffer;
}

std::size_t BlockBuffers::chunk_bytes() const {
  std::lock_guard lock(mutex_);
  return chunks_.size() * kChunkBytes;
}

}  // namespace zududor::engine::sst::block
