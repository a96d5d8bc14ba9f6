/*
 * Checks the skip-list memtable through its public calls: versioned lookups at a snapshot, key
 * order, memory accounting, and inserts racing with readers. Two helpers turn a memtable into
 * plain vectors, one by walking its cursor and one by reading a single key's version chain, so
 * that tests compare whole results. Order is judged by the engine's own three-way comparison,
 * wrapped as a set comparator. The single-threaded tests fill a table and then query it; the
 * threaded ones count failures in atomics and assert on them once the threads are joined.
 */
#include "engine/mem/memtable.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace zududor::engine::mem {
namespace {

using Key = std::tuple<std::string, std::uint64_t, int>;  // user key, sequence, type

// Entry-key order as a std::set comparator, to check walks against.
struct EntryOrder {
  bool operator()(const Key& a, const Key& b) const {
    return mvcc_compare(std::get<0>(a), std::get<1>(a), static_cast<ValueType>(std::get<2>(a)), std::get<0>(b),
                        std::get<1>(b), static_cast<ValueType>(std::get<2>(b))) < 0;
  }
};

// Copies each user key into an owned string, so the result stays usable however the memtable
// changes afterwards.
std::vector<Key> walk(const MemTable& m) {
  std::vector<Key> out;
  for (MemTableCursor c = m.iter(); c.valid(); c.next()) {
    const MemTableEntry e = c.entry();
    out.emplace_back(std::string(e.user_key), e.sequence, static_cast<int>(e.type));
  }
  return out;
}

// Keeps the order get_chain returns, so callers also check that versions come newest first. The
// snapshot goes before the key.
std::vector<std::uint64_t> chain_sequences(const MemTable& m, std::uint64_t snapshot, std::string_view key) {
  std::vector<std::uint64_t> out;
  for (const MemTableEntry& e : m.get_chain(snapshot, key)) out.push_back(e.sequence);
  return out;
}

TEST(MemTableTest, VersionsAndSnapshots) {
  SkipListMemTable m(1, 0);
  m.add(5, "k", "v5", ValueType::Put);
  m.add(9, "k", "v9", ValueType::Put);
  m.add(7, "other", "x", ValueType::Put);
  EXPECT_EQ(chain_sequences(m, 9, "k"), (std::vector<std::uint64_t>{9, 5}));
  EXPECT_EQ(chain_sequences(m, 7, "k"), (std::vector<std::uint64_t>{5}));
  EXPECT_TRUE(chain_sequences(m, 4, "k").empty());
  EXPECT_EQ(m.get(100, "k"), "v9");
  EXPECT_EQ(m.get(8, "k"), "v5");
  EXPECT_EQ(m.get(4, "k"), std::nullopt);
  EXPECT_EQ(m.get(100, "missing"), std::nullopt);
}

TEST(MemTableTest, TombstoneHidesOlderPut) {
  SkipListMemTable m(1, 0);
  m.add(5, "k", "old", ValueType::Put);
  m.add(9, "k", "", ValueType::Delete);
  EXPECT_EQ(m.get(9, "k"), std::nullopt);
  EXPECT_EQ(m.get(8, "k"), "old");
  const auto chain = m.get_chain(9, "k");
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].type, ValueType::Delete);
  EXPECT_EQ(chain[1].value, "old");
}

// The type is part of the entry order, so a search positioned with an unsuitable type could land
// past an entry written at exactly the read sequence. Reading at 7 would then answer "older" from
// sequence 3.
TEST(MemTableTest, PointLookupFindsEveryTypeWrittenAtTheReadSequence) {
  for (const ValueType type : {ValueType::Put, ValueType::Merge, ValueType::PutWithTTL}) {
    SCOPED_TRACE(static_cast<int>(type));
    SkipListMemTable m(1, 0);
    m.add(3, "k", "older", ValueType::Put);
    m.add(7, "k", "newest", type);
    EXPECT_EQ(m.get(7, "k"), "newest");
    EXPECT_EQ(m.get(6, "k"), "older");
  }
}

TEST(MemTableTest, ShorterKeySortsFirst) {
  SkipListMemTable m(1, 0);
  m.add(1, "ab", "", ValueType::Put);
  m.add(2, "a", "", ValueType::Put);
  // The explicit length keeps the zero byte; a plain literal would end before it and repeat the
  // key "a".
  m.add(1, std::string("a\0", 2), "", ValueType::Put);
  // Byte 0xff must sort last, which holds only if key bytes compare as unsigned values.
  m.add(3, "\xff", "", ValueType::Put);
  const auto entries = walk(m);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(std::get<0>(entries[0]), "a");
  EXPECT_EQ(std::get<0>(entries[1]), std::string("a\0", 2));
  EXPECT_EQ(std::get<0>(entries[2]), "ab");
  EXPECT_EQ(std::get<0>(entries[3]), "\xff");
}

TEST(MemTableTest, SnapshotBelowFirstSequenceSeesNothing) {
  SkipListMemTable m(1, 10);
  m.add(12, "k", "v", ValueType::Put);
  EXPECT_EQ(m.get(9, "k"), std::nullopt);
  EXPECT_EQ(m.get(12, "k"), "v");
}

TEST(MemTableTest, AscendingInsertsAndBounds) {
  SkipListMemTable m(1, 0);
  EXPECT_EQ(m.smallest_key(), "");
  EXPECT_EQ(m.largest_key(), "");
  EXPECT_FALSE(m.iter().valid());
  EXPECT_FALSE(m.seek("a").valid());
  // Zero padding makes byte order equal numeric order, so entry i of the walk is key i.
  for (int i = 0; i < 100; ++i) m.add(i + 1, fmt::format("key{:03}", i), "v", ValueType::Put);
  const auto entries = walk(m);
  ASSERT_EQ(entries.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(std::get<0>(entries[i]), fmt::format("key{:03}", i));
  EXPECT_EQ(m.smallest_key(), "key000");
  EXPECT_EQ(m.largest_key(), "key099");
  EXPECT_EQ(m.entry_count(), 100u);
  // The probe is absent: it extends "key050", so it sorts after it, and it is below "key051" at
  // the last digit of that key. Seek must land on the next larger key.
  EXPECT_EQ(m.seek("key0505").user_key(), "key051");
}

TEST(MemTableTest, Accounting) {
  SkipListMemTable m(1, 0);
  m.add(1, "abc", "hello", ValueType::Put);
  EXPECT_EQ(m.approximate_memory_usage(), 97u);
  EXPECT_EQ(m.entry_count(), 1u);

  // The batch path: stored value with an expiry prefix, and key + stored value rounded to 8,
  // plus 64, plus 8 per level.
  const std::uint64_t bytes = m.insert(2, ValueType::PutWithTTL, "abc", "hello", 42);
  // Key and stored value take 16 bytes here, so the charge is 80 plus 8 per level, 88 for a single
  // level. The remainder test alone would accept a charge that is too small, hence the bounds that
  // follow.
  EXPECT_EQ((bytes - 64 - 16) % 8, 0u);
  EXPECT_GE(bytes, 16u + 64 + 8);
  EXPECT_LE(bytes, 16u + 64 + 8 * kMaxHeight);
  EXPECT_EQ(m.entry_count(), 1u);  // until the batch's totals are added
  m.add_usage(bytes, 1);
  EXPECT_EQ(m.approximate_memory_usage(), 97u + bytes);
  // The value comes back as stored, with its expiry prefix, so it has to be split before
  // comparing.
  const auto stored = m.newest_visible(2, "abc");
  ASSERT_TRUE(stored);
  EXPECT_EQ(split_expiry(stored->value).expiry, 42u);
  EXPECT_EQ(split_expiry(stored->value).payload, "hello");
}

TEST(MemTableTest, RandomInsertsMatchASortedModel) {
  std::mt19937_64 rng(7);
  SkipListMemTable m(1, 0);
  std::set<Key, EntryOrder> model;
  for (std::uint64_t seq = 1; seq <= 3000; ++seq) {
    // 3000 entries over 500 keys give about six versions per key, while the unique sequence keeps
    // every entry distinct.
    const std::string key = fmt::format("k{}", rng() % 500);
    const int type = static_cast<int>(rng() % 4);
    m.add(seq, key, "v", static_cast<ValueType>(type));
    model.emplace(key, seq, type);
  }
  EXPECT_EQ(walk(m), std::vector<Key>(model.begin(), model.end()));
  for (int i = 0; i < 200; ++i) {
    const std::string probe = fmt::format("k{}", rng() % 600);
    // The highest sequence and type sort ahead of every real version of the probe, so this finds
    // the first entry whose user key is at or after it. Probes from k500 to k599 are never
    // inserted and test the misses.
    const auto expected = model.lower_bound(Key{probe, kMaxSequence, 255});
    const MemTableCursor found = m.seek(probe);
    ASSERT_EQ(found.valid(), expected != model.end()) << probe;
    if (found.valid()) {
      EXPECT_EQ(found.user_key(), std::get<0>(*expected)) << probe;
    }
  }
}

// Several threads insert into one memtable while a reader walks it; the final walk is
// ordered and holds every entry exactly once.
TEST(MemTableTest, ConcurrentInsertsFromEightThreads) {
  constexpr int kThreads = 8;
  const int per_thread = std::getenv("ZUDUDOR_STRESS") ? 50000 : 3000;
  SkipListMemTable m(1, 0);
  std::atomic<bool> done{false};
  std::atomic<int> reader_errors{0};
  std::thread reader([&] {
    while (!done.load(std::memory_order_acquire)) {
      std::vector<Key> seen = walk(m);
      if (!std::is_sorted(seen.begin(), seen.end(), EntryOrder())) reader_errors.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      std::mt19937 rng(t);
      // Each thread has its own sequence range: with 3000 inserts, thread 1 writes 3001 to 6000.
      // Entries therefore stay distinct even when threads pick the same random key.
      for (int i = 0; i < per_thread; ++i) {
        // Half ascending (the hint path), half random keys, shared between threads.
        const std::uint64_t seq = static_cast<std::uint64_t>(t) * per_thread + i + 1;
        const std::string key =
            i % 2 ? fmt::format("asc{:02}-{:08}", t, i) : fmt::format("rnd{:06}", rng() % 10000);
        m.add(seq, key, "value", ValueType::Put);
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set only after the writers are joined, so the reader keeps walking for as long as inserts run.
  done.store(true, std::memory_order_release);
  reader.join();

  const auto entries = walk(m);
  EXPECT_EQ(reader_errors.load(), 0);
  EXPECT_EQ(entries.size(), static_cast<std::size_t>(kThreads * per_thread));
  EXPECT_EQ(m.entry_count(), static_cast<std::uint64_t>(kThreads * per_thread));
  // Looks for a neighbouring pair that is not strictly increasing, so it also catches an equal
  // pair, which is_sorted in the reader would accept.
  EXPECT_TRUE(std::adjacent_find(entries.begin(), entries.end(), [](const Key& a, const Key& b) {
                return !EntryOrder()(a, b);
              }) == entries.end());
  std::set<std::uint64_t> sequences;
  for (const auto& e : entries) sequences.insert(std::get<1>(e));
  EXPECT_EQ(sequences.size(), entries.size());
}

// Lookups of keys that are there, while other threads keep linking keys right in front of
// them: a lookup must answer with the node its search compared, never with one linked
// before that node meanwhile.
TEST(MemTableTest, LookupsFindTheirKeyWhileSmallerKeysAreLinkedInFrontOfIt) {
  constexpr int kTargets = 64;
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const int per_writer = 5'000;  // sanitizers slow each insert down many times over
#else
  const int per_writer = std::getenv("ZUDUDOR_STRESS") ? 500'000 : 100'000;
#endif
  SkipListMemTable m(1, 0);
  // The "b" suffix puts a target right after all fillers of its group, whose keys continue with
  // "a".
  const auto target = [](int i) { return fmt::format("key{:03}b", i); };
  for (int i = 0; i < kTargets; ++i) m.add(1, target(i), "target", ValueType::Put);
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      for (int i = r; !done.load(std::memory_order_acquire); i = (i + 1) % kTargets) {
        if (m.get(1, target(i)) != "target") misses.fetch_add(1);
        // Exactly one version exists per target, so both an empty chain and a longer one count as
        // a miss.
        if (m.get_chain(1, target(i)).size() != 1) misses.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Each key sorts after the earlier ones of its group and before the group's target.
      for (int j = 0; j < per_writer; ++j) {
        // Since 64 is a multiple of 4, each group belongs to one writer, which keeps its keys
        // ascending. Writer 1 at j = 20 has number 81 and so group 17; its next key there is
        // number 145.
        const int group = (j * kWriters + w) % kTargets;
        m.add(2, fmt::format("key{:03}a{:08}", group, j * kWriters + w), "filler", ValueType::Put);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  done.store(true, std::memory_order_release);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(misses.load(), 0);
}

}  // namespace
}  // namespace zududor::engine::mem
