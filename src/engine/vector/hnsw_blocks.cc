#include "engine/vector/hnsw_blocks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include <sys/mman.h>

namespace zududor::engine::vector {
namespace {

constexpr std::size_t kPage = 4096;
// malloc's returned memory is 16-byte aligned; blocks start on the next 64-byte boundary.
constexpr std::size_t kAlignPad = 48;
// malloc keeps a 16-byte header in front of the memory it returns, and a request of N bytes takes
// N + 8 rounded up to 16: a request of C - 32 bytes, C a whole number of pages, is a mapping of
// exactly C bytes.
constexpr std::size_t kMallocShortfall = 32;
// The smallest newest chunk, in blocks.
constexpr std::size_t kFirstBlocks = 64;

}  // namespace

BlockChunks::BlockChunks(std::size_t block_bytes, std::size_t chunk_bytes) : block_bytes_(block_bytes) {
  const std::size_t overhead = kMallocShortfall + kAlignPad;
  if (chunk_bytes < 2 * block_bytes + overhead) {
    chunk_bytes = (2 * block_bytes + overhead + kHugePage - 1) / kHugePage * kHugePage;
  }
  chunk_bytes_ = chunk_bytes;
  per_chunk_ = (chunk_bytes - overhead) / block_bytes;
  div_magic_ = std::numeric_limits<std::uint64_t>::max() / per_chunk_ + 1;  // ceil(2^64 / per_chunk_)
}

BlockChunks::~BlockChunks() {
  for (void* p : allocations_) std::free(p);
}

void BlockChunks::allocate_chunk(std::size_t blocks) {
  const std::size_t request =
      blocks == per_chunk_ ? chunk_bytes_ - kMallocShortfall : blocks * block_bytes_ + kAlignPad;
  void* p = std::malloc(request);
  if (p == nullptr) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  if (request >= kHugePage) {
    // The whole pages under the request (with malloc's header page: the advice changes no data).
    const std::uintptr_t from = start / kPage * kPage;
    const std::uintptr_t to = (start + request + kPage - 1) / kPage * kPage;
    madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }
  allocations_.push_back(p);
  chunks_.push_back(reinterpret_cast<std::byte*>((start + 63) / 64 * 64));
}

void BlockChunks::grow() {
  if (chunks_.empty() || newest_blocks_ == per_chunk_) {
    // Only the first chunk starts small: a larger index takes whole chunks, so that no page is
    // written (and zeroed by the system) in more than one place.
    const std::size_t blocks = chunks_.empty() ? std::min(per_chunk_, kFirstBlocks) : per_chunk_;
    allocations_.reserve(allocations_.size() + 1);
    chunks_.reserve(chunks_.size() + 1);
    allocate_chunk(blocks);
    capacity_ += blocks;
    newest_blocks_ = blocks;
    return;
  }
  // The newest chunk doubles: a new allocation takes its blocks' place.
  const std::size_t blocks = std::min(per_chunk_, 2 * newest_blocks_);
  void* const old = allocations_.back();
  std::byte* const old_blocks = chunks_.back();
  allocations_.pop_back();
  chunks_.pop_back();
  try {
    allocate_chunk(blocks);
  } catch (...) {
    allocations_.push_back(old);
    chunks_.push_back(old_blocks);
    throw;
  }
  std::memcpy(chunks_.back(), old_blocks, newest_blocks_ * block_bytes_);
  std::free(old);
  capacity_ += blocks - newest_blocks_;
  newest_blocks_ = blocks;
}

}  // namespace zududor::engine::vector
