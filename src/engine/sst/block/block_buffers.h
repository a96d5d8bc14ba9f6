// BlockBuffers: the memory that a block cache's decompressed blocks live in.
//
// A block read on a cache miss is decompressed into fresh memory. Taken from the heap, that
// memory is a page the process never touched before for as long as the cache grows, and
// each 4 KiB page costs a page fault on its first write: on a cold cache, faults were about
// as costly as the whole rest of a seek. The buffers here are carved from 2 MiB chunks
// aligned to 2 MiB and asked to be backed by huge pages (one fault per chunk where the kernel
// gives one; where it does not, the chunk works with small pages as the heap would).
//
// A buffer's size is rounded up to a multiple of kGranule. A released buffer goes to the free
// list of its size and serves a later request of that size or a little smaller, so a cache
// that evicts as it inserts reuses its memory instead of carving more. Chunks go back to the
// system when the pool and every buffer taken from it are gone: the memory held is the peak
// that the buffers in use reached, which the cache's capacity bounds. Requests larger than
// kMaxPooled are not pooled (nullptr: the caller uses the heap).
//
// Any number of threads may take and release buffers; a mutex guards the few instructions
// of each.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace zududor::engine::sst::block {

class BlockBuffers : public std::enable_shared_from_this<BlockBuffers> {
 public:
  static constexpr std::size_t kGranule = 256;
  static constexpr std::size_t kMaxPooled = 64 * 1024;
  static constexpr std::size_t kChunkBytes = 2 * 1024 * 1024;

  static std::shared_ptr<BlockBuffers> create();
  ~BlockBuffers();
  BlockBuffers(const BlockBuffers&) = delete;
  BlockBuffers& operator=(const BlockBuffers&) = delete;

  // A writable buffer of at least `size` bytes (size > 0), or null when size exceeds
  // kMaxPooled. The buffer returns to the pool when the last copy of the pointer goes; it
  // keeps the pool alive until then. Throws std::bad_alloc when the system has no memory.
  std::shared_ptr<char> take(std::size_t size);

  // Bytes of chunks obtained from the system so far.
  std::size_t chunk_bytes() const;

 private:
  static constexpr std::size_t kClasses = kMaxPooled / kGranule;
  // How many classes above its own a request may be served from when its own list is empty.
  static constexpr std::size_t kLargerClassesTried = 2;

  BlockBuffers() = default;
  void release(char* buffer, std::size_t size_class);
  // Carves `bytes` from the current chunk, mapping a new one when it has too little left.
  char* carve(std::size_t bytes);

  struct FreeBuffer {
    FreeBuffer* next;
  };

  mutable std::mutex mutex_;
  std::array<FreeBuffer*, kClasses> free_{};  // per class: released buffers of its size
  char* cursor_ = nullptr;
  std::size_t remaining_ = 0;
  std::vector<char*> chunks_;
};

}  // namespace zududor::engine::sst::block
