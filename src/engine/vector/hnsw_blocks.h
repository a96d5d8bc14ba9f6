// BlockChunks: fixed-size blocks addressed by a dense slot number, stored in chunks that never
// move once full.
//
// One array grown by doubling holds up to twice the blocks in use, and three times while it copies
// itself into the next one. Here every chunk holds the same number of blocks; the first chunk
// grows by doubling up to its full size (so that a small index stays small), later ones start
// whole: at most one chunk is slack (untouched pages, which take no physical memory), and a growth
// copies at most one chunk.
//
// Blocks are read at random, so full chunks ask for huge pages (far fewer TLB misses). A chunk of
// a whole number of huge pages is asked from malloc just below that size: malloc serves such a
// size with a mapping of its own of exactly that length, which the kernel places on a huge-page
// boundary. Where either does otherwise, fewer pages are huge and nothing else changes.
//
// Not synchronised: the owner grows it under its exclusive lock and reads it under its shared one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zududor::engine::vector {

class BlockChunks {
 public:
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  static constexpr std::size_t kDefaultChunkBytes = 2 * kHugePage;

  // Blocks of `block_bytes` (a multiple of 64; blocks start on 64-byte boundaries), about
  // `chunk_bytes` per chunk; a chunk holds at least two blocks.
  BlockChunks(std::size_t block_bytes, std::size_t chunk_bytes = kDefaultChunkBytes);
  ~BlockChunks();
  BlockChunks(const BlockChunks&) = delete;
  BlockChunks& operator=(const BlockChunks&) = delete;

  std::byte* block(std::uint32_t slot) const {
    const std::uint32_t chunk = chunk_of(slot);
    return chunks_[chunk] + static_cast<std::size_t>(slot - chunk * per_chunk_) * block_bytes_;
  }
  // Slots [0, capacity()) have room.
  std::size_t capacity() const { return capacity_; }
  // Grows capacity() by at least one slot. Blocks keep their contents; only blocks of the first
  // chunk, while it is not full, move.
  void grow();
  std::size_t blocks_per_chunk() const { return per_chunk_; }

 private:
  // slot / per_chunk_ by one multiplication (exact for every 32-bit slot, per_chunk_ >= 2).
  std::uint32_t chunk_of(std::uint32_t slot) const {
    return static_cast<std::uint32_t>((static_cast<unsigned __int128>(div_magic_) * slot) >> 64);
  }
  // Room for `blocks` blocks; a full chunk takes whole huge pages.
  void allocate_chunk(std::size_t blocks);

  std::size_t block_bytes_;
  std::size_t chunk_bytes_;
  std::size_t per_chunk_;
  std::uint64_t div_magic_;
  std::size_t capacity_ = 0;
  std::size_t newest_blocks_ = 0;  // room of the newest chunk
  std::vector<std::byte*> chunks_;  // first block of each chunk
  std::vector<void*> allocations_;  // what malloc returned for each chunk
};

}  // namespace zududor::engine::vector
