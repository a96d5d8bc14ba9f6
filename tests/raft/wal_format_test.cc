// The byte layout of the Raft WAL's records and how a replay folds them.
#include <gtest/gtest.h>

#include "raft/wal_format.h"

namespace zududor::raft {
namespace {

// Bytes are read as unsigned char so that one above 0x7f, such as 0xaa, shifts to 10 and indexes
// 'a'; a signed char could give a negative index.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The leading zero byte puts an entry in the class written under tag 4; the tag text and index
// after it make the data differ between runs.
std::vector<LogEntry> entries(std::uint64_t term, std::uint64_t first, std::uint64_t last, std::string_view tag = "") {
  std::vector<LogEntry> out;
  for (std::uint64_t i = first; i <= last; ++i) out.push_back(LogEntry{std::string(1, '\0') + std::string(tag) + std::to_string(i), term, i});
  return out;
}

std::vector<std::uint64_t> indexes(const RaftWalSnapshot& state) {
  std::vector<std::uint64_t> out;
  for (const LogEntry& e : state.entries) out.push_back(e.index);
  return out;
}

TEST(RaftWalFormatTest, RecordBytes) {
  // Integers are little-endian: a tag byte, eight bytes of term, then a flag saying whether eight
  // bytes of vote follow, so 18 bytes with a vote and 10 without.
  EXPECT_EQ(hex(encode_hard_state_record(3, 2)), "01" "0300000000000000" "01" "0200000000000000");
  EXPECT_EQ(hex(encode_hard_state_record(3, std::nullopt)), "01" "0300000000000000" "00");
  EXPECT_EQ(hex(encode_truncate_record(9, 4)), "03" "0900000000000000" "0400000000000000");
  // The explicit length 2 is needed because a plain C string would end at the leading zero byte.
  const std::vector<LogEntry> two{LogEntry{std::string("\x00\xAA", 2), 1, 1}, LogEntry{std::string("\x00\xBB", 2), 1, 2}};
  // A four-byte count comes first, then term, index, data length and data for each entry: 5 + 2 *
  // (20 + 2) = 49 bytes.
  EXPECT_EQ(hex(encode_typed_entries(WalRecordTag::Entries, two)),
            "04" "02000000"
            "0100000000000000" "0100000000000000" "02000000" "00aa"
            "0100000000000000" "0200000000000000" "02000000" "00bb");
}

TEST(RaftWalFormatTest, EntriesAreCutIntoRunsOfOneClass) {
  // Braces make a string of these two characters; parentheses would mean `kind` copies of `rest`.
  const auto data = [](char kind, char rest) { return std::string{kind, rest}; };
  // First bytes 1 and 2 share a run under tag 5. The empty entry also gets tag 4, yet it is not
  // merged with the zero-byte entry after it, so five entries give four records.
  const std::vector<LogEntry> mixed{
      {data(0, 'a'), 1, 1}, {data(2, 'v'), 1, 2}, {data(1, 'w'), 1, 3}, {"", 1, 4}, {data(0, 'b'), 1, 5}};
  const std::vector<std::string> records = encode_entries(mixed);
  std::vector<int> tags;
  std::vector<std::uint32_t> counts;
  for (const std::string& r : records) {
    tags.push_back(r[0]);
    // This is the low byte of the little-endian count, enough for counts below 256.
    counts.push_back(static_cast<std::uint8_t>(r[1]));
  }
  EXPECT_EQ(tags, (std::vector<int>{4, 5, 4, 4}));
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{1, 2, 1, 1}));
  std::vector<std::size_t> sizes;
  for (const std::string& r : records) sizes.push_back(r.size());
  // Sizes must match the encoder's cuts byte for byte, here 27, 49, 25 and 27.
  EXPECT_EQ(entries_record_sizes(mixed), sizes);
  EXPECT_TRUE(encode_entries({}).empty());
  EXPECT_TRUE(entries_record_sizes({}).empty());
}

// One replay runs through the whole sequence, so each expectation depends on the records added
// before it.
TEST(RaftWalFormatTest, ReplayFoldsRecordsInOrder) {
  WalReplay replay;
  ASSERT_TRUE(replay.add(encode_hard_state_record(2, 1)));
  ASSERT_TRUE(replay.add(encode_typed_entries(WalRecordTag::Entries, entries(1, 1, 5))));
  // A later record replaces the tail from its first index on.
  ASSERT_TRUE(replay.add(encode_typed_entries(WalRecordTag::VectorEntries, entries(2, 4, 5, "new"))));
  EXPECT_EQ(indexes(replay.state()), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  // The indexes look the same with or without the replacement; only the term of index 4, at
  // position 3, shows it.
  EXPECT_EQ(replay.state().entries[3].term, 2u);
  ASSERT_TRUE(replay.add(encode_truncate_record(3, 1)));
  EXPECT_EQ(indexes(replay.state()), (std::vector<std::uint64_t>{4, 5}));
  ASSERT_TRUE(replay.add(encode_truncate_record(2, 1)));  // an older truncation is ignored
  EXPECT_EQ(replay.state().snapshot_index, 3u);
  // Entries at or below the snapshot index are dropped; the legacy tag reads like tag 4.
  std::string legacy = encode_typed_entries(WalRecordTag::Entries, entries(2, 3, 6));
  legacy[0] = static_cast<char>(WalRecordTag::LegacyEntries);
  ASSERT_TRUE(replay.add(legacy));
  EXPECT_EQ(indexes(replay.state()), (std::vector<std::uint64_t>{4, 5, 6}));
  // A hard state without a vote clears the vote for 1 recorded earlier.
  ASSERT_TRUE(replay.add(encode_hard_state_record(3, std::nullopt)));
  ASSERT_TRUE(replay.add(std::string("\x09" "junk")));  // unknown tag: skipped, counted
  ASSERT_TRUE(replay.add(""));                          // empty: not counted
  // The ignored truncation and the unknown tag both count.
  EXPECT_EQ(replay.records(), 8u);
  const RaftWalSnapshot state = replay.take();
  EXPECT_EQ(state.term, 3u);
  EXPECT_EQ(state.voted_for, std::nullopt);
  EXPECT_EQ(state.snapshot_term, 1u);
  EXPECT_EQ(state.last_index(), 6u);

  // A truncation past every entry leaves the base alone.
  WalReplay past;
  ASSERT_TRUE(past.add(encode_typed_entries(WalRecordTag::Entries, entries(1, 1, 2))));
  ASSERT_TRUE(past.add(encode_truncate_record(10, 3)));
  EXPECT_TRUE(past.state().entries.empty());
  // With no entries left, the last index is the snapshot's.
  EXPECT_EQ(past.state().last_index(), 10u);
}

TEST(RaftWalFormatTest, MalformedRecordsAreCorruption) {
  const std::string entry_record = encode_typed_entries(WalRecordTag::Entries, entries(1, 1, 1));
  std::string huge_count = entry_record;
  // Byte 4 is the count's high byte, so 1 becomes 0x7f000001; the first entry still parses and the
  // second header is missing.
  huge_count[4] = '\x7f';  // claims far more entries than it holds
  // Each cut stops just short of a field: 9 bytes lack the vote flag, 17 lack one byte of the
  // vote, and 24 leave 19 of the 20 entry header bytes.
  const struct {
    std::string record;
    std::string error;
  } cases[] = {
      {encode_hard_state_record(3, 2).substr(0, 9), "hard state too short"},
      {encode_hard_state_record(3, 2).substr(0, 17), "hard state voted_for truncated"},
      {encode_truncate_record(1, 1).substr(0, 16), "truncate record too short"},
      {entry_record.substr(0, 4), "entries record too short"},
      {entry_record.substr(0, 24), "entry header truncated"},
      {entry_record.substr(0, entry_record.size() - 1), "entry data truncated"},
      {huge_count, "entry header truncated"},
      {encode_typed_entries(WalRecordTag::Entries, entries(1, 3, 3)), "entry 3 does not follow index 0"},
  };
  for (const auto& c : cases) {
    WalReplay replay;
    const Status added = replay.add(c.record);
    ASSERT_FALSE(added) << c.error;
    EXPECT_EQ(added.error(), DBError::corruption(c.error));
    // The huge count matters most here: its valid first entry must not be kept when the second
    // fails.
    EXPECT_TRUE(replay.state().entries.empty()) << "nothing of a malformed record is taken";
  }
}

}  // namespace
}  // namespace zududor::raft
