#include "engine/mem/arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace zududor::engine::mem {
namespace {

std::int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0;
  std::int64_t resident = 0;
  statm >> size >> resident;
  return resident * 4096;
}

// Fills an arena with 64 MiB of small entries while the heap takes long-lived blocks between
// its chunks, as block and table caches do while a memtable fills, then destroys it.
std::int64_t resident_growth_after_arena() {
  static std::vector<std::unique_ptr<char[]>> kept;  // outlives every arena, like a cache
  const std::int64_t before = resident_bytes();
  {
    Arena arena;
    for (int i = 0; i < 640'000; ++i) {
      std::memset(arena.allocate(100), 1, 100);
      if (i % 1000 == 0) kept.push_back(std::make_unique<char[]>(4000));
    }
    EXPECT_GT(resident_bytes() - before, std::int64_t{60} << 20);
  }
  return resident_bytes() - before;
}

// A retired memtable's memory goes back to the system with it, however the heap around it is
// used: heap chunks would stay resident between the blocks the heap keeps.
TEST(ArenaTest, MemoryReturnsToTheSystemWhenTheArenaGoes) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // A sanitizer keeps shadow memory (and, for AddressSanitizer, redzones) for the blocks kept
  // between the arena's chunks, and that stays resident for the process's life.
  GTEST_SKIP() << "resident memory includes the sanitizer's shadow of the kept blocks";
#endif
  for (int round = 0; round < 3; ++round) {
    EXPECT_LT(resident_growth_after_arena(), std::int64_t{8} << 20) << "round " << round;
  }
}

TEST(ArenaTest, AllocationsAreAlignedAndDisjointAcrossChunkSizes) {
  Arena arena;
  std::vector<std::pair<char*, std::size_t>> blocks;
  // Small requests fill the growing chunks; large ones get chunks of their own.
  for (const std::size_t bytes : {1, 7, 8, 13, 3000, 100'000, 5, 2 << 20, 9}) {
    char* block = arena.allocate(bytes);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 8, 0u) << bytes;
    std::memset(block, static_cast<int>(blocks.size()), bytes);
    blocks.emplace_back(block, bytes);
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto [block, bytes] = blocks[i];
    for (std::size_t at : {std::size_t{0}, bytes - 1}) EXPECT_EQ(block[at], static_cast<char>(i)) << bytes;
  }
  EXPECT_GE(arena.memory_usage(), std::size_t{(2 << 20) + 100'000});
  // A chunk of a huge page's size starts on a huge-page boundary, or the kernel cannot back it
  // with one.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blocks[7].first) % (2 << 20), 0u);
}

// A value of megabytes gets a chunk of whole huge pages (one fault per 2 MiB when it is copied
// in) unless rounding up would waste more than an eighth of it.
TEST(ArenaTest, LargeRequestsTakeWholeHugePagesOnlyWhenLittleIsWasted) {
  constexpr std::size_t kMiB = 1 << 20;
  const struct {
    std::size_t bytes;
    std::size_t chunk;
  } cases[] = {
      {3 * kMiB + 3 * kMiB / 4, 4 * kMiB},  // 3.75 MiB: a quarter MiB spare
      {15 * kMiB + kMiB / 2, 16 * kMiB},    // 15.5 MiB
      {600'000, 600'000},                   // a huge page would waste more than twice it
      {2 * kMiB + 8, 2 * kMiB + 8},         // a second huge page would waste nearly all of it
  };
  for (const auto& c : cases) {
    Arena arena;
    char* block = arena.allocate(c.bytes);
    std::memset(block, 1, c.bytes);
    EXPECT_EQ(arena.memory_usage(), c.chunk) << c.bytes;
    if (c.chunk % (2 * kMiB) == 0) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % (2 * kMiB), 0u) << c.bytes;
  }
}

}  // namespace
}  // namespace zududor::engine::mem
