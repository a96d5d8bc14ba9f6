// The in-memory log: appends, reads, a follower's merge of a leader's entries, compaction,
// the data bytes it holds.
#include <gtest/gtest.h>

#include "raft/log.h"

namespace zududor::raft {
namespace {

// A log holding indexes 1.. with these terms; entry i holds the data "e{i}".
RaftLog log_with_terms(std::initializer_list<std::uint64_t> terms) {
  RaftLog log;
  for (const std::uint64_t term : terms) log.append_entry(term, "e" + std::to_string(log.last_index() + 1));
  return log;
}

std::vector<std::uint64_t> terms_of(const RaftLog& log) {
  std::vector<std::uint64_t> terms;
  for (const LogEntry& e : log.entries_from(log.snapshot_index() + 1, 1000)) terms.push_back(e.term);
  return terms;
}

TEST(RaftLogTest, NewLogAndAppends) {
  RaftLog log;
  EXPECT_EQ(log.entries_from(0, 10), (std::vector<LogEntry>{LogEntry{"", 0, 0}}));
  EXPECT_TRUE(log.entries_from(1, 10).empty());
  EXPECT_EQ(log.append_entry(1, "a"), 1u);
  EXPECT_EQ(log.append_entry(1, "b"), 2u);
  EXPECT_EQ(log.last_index(), 2u);
  EXPECT_EQ(log.entries_from(2, 10), (std::vector<LogEntry>{LogEntry{"b", 1, 2}}));
  EXPECT_EQ(log.entries_from(1, 1).size(), 1u);
  EXPECT_EQ(log.term_at(3), std::nullopt);
  EXPECT_EQ(log.slice(1, 5).size(), 2u);
}

TEST(RaftLogTest, MaybeAppend) {
  RaftLog empty;
  EXPECT_EQ(empty.maybe_append(0, 0, {}), 0u);

  RaftLog short_log = log_with_terms({1, 1, 1});
  const std::vector<LogEntry> one{LogEntry{"x", 1, 6}};
  EXPECT_FALSE(short_log.maybe_append(5, 1, one));
  EXPECT_EQ(short_log.last_index(), 3u);
  EXPECT_FALSE(short_log.maybe_append(2, 9, one));  // term mismatch at prev

  // A conflicting suffix is replaced from the first differing entry on.
  RaftLog log = log_with_terms({1, 1, 2, 2, 2});
  const std::vector<LogEntry> replacement{LogEntry{"n3", 3, 3}, LogEntry{"n4", 3, 4}};
  EXPECT_EQ(log.maybe_append(2, 1, replacement), 3u);  // written from index 3 on
  EXPECT_EQ(terms_of(log), (std::vector<std::uint64_t>{1, 1, 3, 3}));
  EXPECT_EQ(log.at(3).data, "n3");

  // Entries already held with the same terms change nothing.
  RaftLog same = log_with_terms({1, 1, 2});
  const std::vector<LogEntry> held{LogEntry{"other", 1, 2}, LogEntry{"other", 2, 3}};
  EXPECT_EQ(same.maybe_append(1, 1, held), 0u);  // nothing written: a WAL records nothing
  const std::vector<LogEntry> held_and_new{LogEntry{"other", 2, 3}, LogEntry{"e4", 2, 4}};
  RaftLog longer = log_with_terms({1, 1, 2});
  EXPECT_EQ(longer.maybe_append(2, 1, held_and_new), 4u);  // only index 4 is new
  EXPECT_EQ(same.at(2).data, "e2");
  EXPECT_EQ(same.last_index(), 3u);

  // Entries that would leave a gap are not taken.
  RaftLog gap = log_with_terms({1});
  const std::vector<LogEntry> gapped{LogEntry{"a", 1, 2}, LogEntry{"c", 1, 4}};
  EXPECT_EQ(gap.maybe_append(1, 1, gapped), 2u);
  EXPECT_EQ(gap.last_index(), 2u);
}

TEST(RaftLogTest, Compact) {
  RaftLog log = log_with_terms({1, 1, 2, 2, 2});
  log.compact(3, 2);
  EXPECT_EQ(log.snapshot_index(), 3u);
  EXPECT_EQ(log.snapshot_term(), 2u);
  EXPECT_EQ(log.entries_from(3, 10), (std::vector<LogEntry>{{"", 2, 3}, {"e4", 2, 4}, {"e5", 2, 5}}));
  EXPECT_TRUE(log.entries_from(2, 10).empty());
  // The base entry matches at the snapshot index for a follower's consistency check.
  EXPECT_TRUE(log.maybe_append(3, 2, {}));
  EXPECT_FALSE(log.maybe_append(2, 1, {}));

  RaftLog past = log_with_terms({1, 1, 2, 2, 2});
  past.compact(9, 4);
  EXPECT_EQ(past.entries_from(9, 10), (std::vector<LogEntry>{{"", 4, 9}}));
  EXPECT_EQ(past.append_entry(4, "x"), 10u);
  past.compact(2, 1);  // at or below the snapshot index: nothing changes
  EXPECT_EQ(past.snapshot_index(), 9u);

  const RaftLog restored = RaftLog::from_snapshot(7, 3, {LogEntry{"a", 3, 8}, LogEntry{"b", 4, 9}});
  EXPECT_EQ(restored.last_index(), 9u);
  EXPECT_EQ(restored.term_at(7), 3u);
  EXPECT_EQ(restored.last_term(), 4u);
}

// The data bytes of everything after the base entry.
std::uint64_t held_bytes(const RaftLog& log) { return log.bytes_between(log.snapshot_index(), log.last_index()); }

TEST(RaftLogTest, HeldBytesFollowAppendsTruncationAndCompaction) {
  RaftLog log;
  EXPECT_EQ(held_bytes(log), 0u);
  for (const std::size_t size : {10, 20, 30, 40, 50}) log.append_entry(1, std::string(size, 'x'));
  EXPECT_EQ(held_bytes(log), 150u);
  EXPECT_EQ(log.bytes_between(1, 3), 50u);  // entries 2 and 3
  EXPECT_EQ(log.bytes_between(4, 4), 0u);

  // A leader's entries overwrite the conflicting tail from index 4 on: 40 and 50 go, 7 comes.
  const std::vector<LogEntry> replacement{LogEntry{std::string(7, 'n'), 2, 4}};
  ASSERT_EQ(log.maybe_append(3, 1, replacement), 4u);
  EXPECT_EQ(held_bytes(log), 67u);
  EXPECT_EQ(log.append_entry(2, std::string(100, 'y')), 5u);
  EXPECT_EQ(held_bytes(log), 167u);

  log.compact(2, 1);  // 10 and 20 go
  EXPECT_EQ(held_bytes(log), 137u);
  EXPECT_EQ(log.bytes_between(2, 4), 37u);
  log.compact(9, 2);  // past the end: nothing is left
  EXPECT_EQ(held_bytes(log), 0u);
  log.append_entry(2, "abc");
  EXPECT_EQ(held_bytes(log), 3u);

  const RaftLog restored = RaftLog::from_snapshot(7, 3, {LogEntry{"ab", 3, 8}, LogEntry{"cde", 4, 9}});
  EXPECT_EQ(held_bytes(restored), 5u);
}

TEST(RaftLogTest, LowestIndexLeavingAtMostSomeBytes) {
  RaftLog log;
  for (const std::size_t size : {10, 20, 0, 30, 40}) log.append_entry(1, std::string(size, 'x'));
  log.compact(1, 1);  // the lowest answer is the snapshot index
  struct Case {
    std::uint64_t through;
    std::uint64_t max_bytes;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {5, 70, 2},       // entries 3 to 5 hold 0 + 30 + 40; entry 2 would add 20
      {5, 69, 4},       // only entry 5 fits
      {5, 39, 5},       // not even the newest entry fits: nothing is left
      {5, 1000, 1},     // everything fits
      {4, 50, 1},       // counting stops at `through`
      {4, 0, 4},
      {3, 0, 2},        // an empty entry fits in no bytes
  };
  for (const Case& c : cases) {
    const std::uint64_t index = log.lowest_index_leaving(c.through, c.max_bytes);
    EXPECT_EQ(index, c.expected) << c.through << "/" << c.max_bytes;
    if (index < c.through) EXPECT_LE(log.bytes_between(index, c.through), c.max_bytes);
  }
}

}  // namespace
}  // namespace zududor::raft
