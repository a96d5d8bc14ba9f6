// A bump allocator whose memory is released all at once when it is destroyed. Several threads
// may allocate at the same time: each allocation takes a spin lock for the few instructions
// of the bump (and, rarely, a new chunk), nothing more.
//
// Chunks are mapped from the system for the arena alone and unmapped when it goes: a retired
// memtable's memory returns to the system at once. Heap chunks of a megabyte would stay with
// the allocator after their free, and a process that writes steadily would keep the peak of
// every memtable generation resident.
//
// Chunk sizes double from 8 KiB up to 2 MiB. Chunks of 2 MiB are aligned to 2 MiB and asked
// to be backed by huge pages: a memtable's skiplist is walked at random, and with 4 KiB pages
// nearly every node visited misses the TLB, and writing a fresh chunk takes one page fault per
// 4 KiB. Where the kernel gives no huge page the chunk works as any other. A request larger
// than a quarter of the next chunk gets a chunk of its own, of whole huge pages too when that
// wastes at most an eighth of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

namespace zududor::engine::mem {

class SpinLock {
 public:
  void lock() {
    bool expected = false;
    while (!locked_.compare_exchange_weak(expected, true, std::memory_order_acquire, std::memory_order_relaxed)) {
      expected = false;
      __builtin_ia32_pause();
    }
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

class Arena {
 public:
  Arena() = default;
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // `bytes` of memory aligned to 8 bytes, valid until the arena is destroyed. Throws
  // std::bad_alloc when the system has no memory to map.
  char* allocate(std::size_t bytes);

  // Bytes obtained from the system so far.
  std::size_t memory_usage() const { return memory_usage_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t kMinChunk = 8 * 1024;
  static constexpr std::size_t kMaxChunk = 2 * 1024 * 1024;  // one huge page

  struct Chunk {
    char* data;
    std::size_t size;
  };

  // The size of the chunk a request too large for the current chunk gets to itself.
  static std::size_t own_chunk_size(std::size_t bytes);
  char* allocate_chunk(std::size_t bytes);

  SpinLock lock_;
  char* cursor_ = nullptr;
  std::size_t remaining_ = 0;
  std::size_t next_chunk_size_ = kMinChunk;
  std::vector<Chunk> chunks_;
  std::atomic<std::size_t> memory_usage_{0};
};

}  // namespace zududor::engine::mem
