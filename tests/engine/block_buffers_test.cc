// BlockBuffers: buffers for decompressed blocks, reused by size, alive beyond their pool.
#include "engine/sst/block/block_buffers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace zududor::engine::sst::block {
namespace {

// The cases below measure size differences in this unit.
constexpr std::size_t kGranule = BlockBuffers::kGranule;

TEST(BlockBuffersTest, ReleasedBuffersServeRequestsOfTheirSize) {
  struct Case {
    const char* name;
    std::size_t first;
    std::size_t second;
    bool reused;
  };
  // The rows mark the limits of reuse: a released buffer two granules larger than the request
  // serves it, one three granules larger does not, and a request one byte beyond the released size
  // needs another buffer.
  const Case cases[] = {
      {"same size", 4096, 4096, true},
      {"smaller, same granule", 4096, 4096 - kGranule + 1, true},
      {"a little smaller: the larger buffer serves it", 4096 + 2 * kGranule, 4096, true},
      {"much smaller", 4096 + 3 * kGranule, 4096, false},
      {"larger", 4096, 4097, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pool = BlockBuffers::create();
    // Buffers still out hold other places: only the released one can come back.
    std::vector<std::shared_ptr<char>> held;
    for (int i = 0; i < 3; ++i) held.push_back(pool->take(c.second));
    // The temporary pointer dies at the end of this statement, which returns the buffer to the
    // pool at once. The address is kept for comparison only and is not read through.
    char* const released = pool->take(c.first).get();
    const auto again = pool->take(c.second);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again.get() == released, c.reused);
  }
}

TEST(BlockBuffersTest, BuffersDoNotOverlapAndChunksComeAsNeeded) {
  const auto pool = BlockBuffers::create();
  // Creating a pool reserves no chunk; the first take does.
  EXPECT_EQ(pool->chunk_bytes(), 0u);
  // Sizes that do not divide a chunk, so some chunks end with a tail no buffer fits in.
  std::vector<std::pair<std::shared_ptr<char>, std::size_t>> buffers;
  std::size_t total = 0;
  for (std::size_t i = 0; total < 3 * BlockBuffers::kChunkBytes; ++i) {
    // Spreads the sizes over 1000 to 9999: i = 1 gives 8919 and i = 2 gives 7838.
    const std::size_t size = 1000 + (i * 7919) % 9000;
    buffers.emplace_back(pool->take(size), size);
    std::memset(buffers.back().first.get(), static_cast<int>(i % 251), size);
    total += size;
  }
  // Checked after all buffers are filled, so a later fill that ran into an earlier buffer would
  // show at one of its ends.
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    const auto& [buffer, size] = buffers[i];
    EXPECT_EQ(buffer.get()[0], static_cast<char>(i % 251));
    EXPECT_EQ(buffer.get()[size - 1], static_cast<char>(i % 251));
  }
  // The requests alone fill three chunks, and lost tails push the need into a fourth. The upper
  // limit allows one more chunk for waste.
  EXPECT_GE(pool->chunk_bytes(), 4 * BlockBuffers::kChunkBytes);
  EXPECT_LE(pool->chunk_bytes(), 5 * BlockBuffers::kChunkBytes);
}

// Sizes from 1 to kMaxPooled are served. Others yield null, which a caller has to check for.
TEST(BlockBuffersTest, SizesOutsideThePoolAreRefused) {
  const auto pool = BlockBuffers::create();
  EXPECT_EQ(pool->take(0), nullptr);
  EXPECT_EQ(pool->take(BlockBuffers::kMaxPooled + 1), nullptr);
  EXPECT_NE(pool->take(BlockBuffers::kMaxPooled), nullptr);
  EXPECT_NE(pool->take(1), nullptr);
}

TEST(BlockBuffersTest, ABufferKeepsItsPoolAlive) {
  auto pool = BlockBuffers::create();
  // A weak reference observes the pool without keeping it alive.
  const std::weak_ptr<BlockBuffers> watch = pool;
  auto buffer = pool->take(5000);
  pool.reset();
  EXPECT_FALSE(watch.expired());
  std::memset(buffer.get(), 'x', 5000);  // the chunk is still mapped
  EXPECT_EQ(buffer.get()[4999], 'x');
  buffer.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(BlockBuffersTest, ThreadsTakeAndReleaseWithoutSharingABuffer) {
  const auto pool = BlockBuffers::create();
  std::vector<std::thread> threads;
  // Each thread writes its own element, so the counts need no lock.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::shared_ptr<char>> kept(16);
      for (int n = 0; n < 5000; ++n) {
        // A ring of 16 buffers: from n = 16 on, each round checks the oldest one and then replaces
        // it, so takes and releases from four threads interleave.
        auto& slot = kept[static_cast<std::size_t>(n) % kept.size()];
        // A buffer handed to two threads at once would carry the other thread's mark at one of its
        // ends.
        if (slot) wrong[t] += slot.get()[0] != static_cast<char>(t) || slot.get()[4095] != static_cast<char>(t);
        slot = pool->take(4096);
        slot.get()[0] = static_cast<char>(t);
        slot.get()[4095] = static_cast<char>(t);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace zududor::engine::sst::block
