#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/wal/format.h"
#include "engine/wal/wal_reader.h"
#include "engine/wal/wal_writer.h"
#include "util/coding.h"
#include "util/crc32c.h"

namespace zududor::engine::wal {
namespace {

struct Fragment {
  std::size_t offset;  // in the log file
  int type;
  std::size_t length;
  friend bool operator==(const Fragment&, const Fragment&) = default;
};

std::ostream& operator<<(std::ostream& os, const Fragment& f) {
  return os << "{" << f.offset << ", type " << f.type << ", " << f.length << "}";
}

// Parses framed bytes that start at file offset `start`, checking every checksum and that
// padding is zero.
std::vector<Fragment> parse_fragments(const std::string& bytes, std::size_t start) {
  std::vector<Fragment> out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t offset = start + pos;
    const std::size_t leftover = kBlockSize - offset % kBlockSize;
    if (leftover < kHeaderSize) {
      EXPECT_EQ(bytes.substr(pos, leftover), std::string(leftover, '\0')) << "padding at " << offset;
      pos += leftover;
      continue;
    }
    const std::uint32_t crc = coding::decode_fixed32(bytes.data() + pos);
    const std::size_t length = coding::decode_fixed16(bytes.data() + pos + 4);
    const auto type = static_cast<std::uint8_t>(bytes[pos + 6]);
    EXPECT_EQ(crc, crc32c::extend(crc32c::value(&type, 1), bytes.data() + pos + 7, length)) << "at " << offset;
    out.push_back({offset, type, length});
    pos += kHeaderSize + length;
  }
  return out;
}

WalWriter memory_writer(std::size_t initial_length = 0) {
  return WalWriter(std::make_unique<StringSink>(), initial_length);
}
const std::string& written(WalWriter& writer) { return static_cast<StringSink&>(writer.sink()).contents(); }

TEST(WalWriterTest, GoldenFullFragment) {
  WalWriter writer = memory_writer();
  ASSERT_TRUE(writer.append("abc"));
  EXPECT_EQ(written(writer), std::string("\xB2\x7D\x0D\xC3\x03\x00\x01" "abc", 10));
  EXPECT_EQ(writer.block_offset(), 10u);
}

TEST(WalWriterTest, FragmentLayoutForRecordSizesAndOffsets) {
  struct Case {
    const char* name;
    std::size_t start;
    std::size_t size;
    std::vector<Fragment> fragments;
    std::size_t end_offset;  // block offset after the append
  };
  const std::size_t B = kBlockSize;
  const std::vector<Case> cases = {
      {"empty record writes nothing", 100, 0, {}, 100},
      {"exactly fills a block", 0, 32761, {{0, 1, 32761}}, B},
      {"one byte more spills", 0, 32762, {{0, 2, 32761}, {B, 4, 1}}, 8},
      {"seven bytes left: empty first", 32761, 10, {{32761, 2, 0}, {B, 4, 10}}, 17},
      {"six bytes left are padded", 32762, 10, {{B, 1, 10}}, 17},
      {"one byte left is padded", 32767, 10, {{B, 1, 10}}, 17},
      {"100000 bytes", 0, 100000, {{0, 2, 32761}, {B, 3, 32761}, {2 * B, 3, 32761}, {3 * B, 4, 1717}}, 1724},
      {"appending to an existing file", 3 * B + 5, 20, {{3 * B + 5, 1, 20}}, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WalWriter writer = memory_writer(c.start);
    ASSERT_TRUE(writer.append(std::string(c.size, 'x')));
    EXPECT_EQ(parse_fragments(written(writer), c.start), c.fragments);
    EXPECT_EQ(writer.block_offset(), c.end_offset);
  }
}

// A file can be sized before its records are framed: framed_end gives the length append
// reaches, for every place in a block a record can start and sizes around a fragment's.
TEST(WalWriterTest, FramedEndIsWhereAppendEnds) {
  const std::size_t B = kBlockSize;
  for (const std::size_t start : {std::size_t{0}, std::size_t{100}, B - 8, B - 7, B - 6, B - 1, 3 * B + 5}) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{10}, std::size_t{32761},
                                   std::size_t{32762}, std::size_t{100000}}) {
      SCOPED_TRACE("start " + std::to_string(start) + ", size " + std::to_string(size));
      WalWriter writer = memory_writer(start);
      ASSERT_TRUE(writer.append(std::string(size, 'x')));
      EXPECT_EQ(WalWriter::framed_end(start, size), start + written(writer).size());
    }
  }
}

TEST(WalWriterTest, FullBlockIsFollowedWithoutPadding) {
  WalWriter writer = memory_writer();
  ASSERT_TRUE(writer.append(std::string(32761, 'a')));
  ASSERT_TRUE(writer.append("b"));
  EXPECT_EQ(parse_fragments(written(writer), 0), (std::vector<Fragment>{{0, 1, 32761}, {kBlockSize, 1, 1}}));
}

TEST(WalWriterTest, TakingBufferedBytesKeepsAlignment) {
  WalWriter writer = memory_writer();
  auto& sink = static_cast<StringSink&>(writer.sink());
  ASSERT_TRUE(writer.append(std::string(32000, 'a')));
  std::string file = sink.take();
  EXPECT_TRUE(sink.contents().empty());
  ASSERT_TRUE(writer.append(std::string(1000, 'b')));
  file += sink.take();
  EXPECT_EQ(parse_fragments(file, 0), (std::vector<Fragment>{{0, 1, 32000}, {32007, 2, 754}, {kBlockSize, 4, 246}}));
}

// Accepts `budget` bytes, then fails every append.
class FailingSink final : public WalSink {
 public:
  explicit FailingSink(std::size_t budget) : budget_(budget) {}
  Status append(std::string_view data) override {
    if (data.size() > budget_) return fail(DBError::io("disk full"));
    budget_ -= data.size();
    bytes.append(data);
    return {};
  }
  std::string bytes;

 private:
  std::size_t budget_;
};

TEST(WalWriterTest, SinkErrorStopsTheWriter) {
  // The header of the second record fits, its payload does not.
  WalWriter writer(std::make_unique<FailingSink>(10 + 7 + 2), 0);
  ASSERT_TRUE(writer.append("abc"));
  const Status failed = writer.append("defgh");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "IO error: disk full");
  EXPECT_TRUE(writer.failed());
  EXPECT_EQ(writer.block_offset(), 10u);  // only the complete fragment counts
  const Status refused = writer.append("x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(DBError::Kind::Io));
  EXPECT_EQ(static_cast<FailingSink&>(writer.sink()).bytes.size(), 17u);  // nothing after the failure
}

// ---- reader ----

struct ReadResult {
  std::vector<std::string> records;
  std::optional<DBError> error;
  WalDamage damage;
};

ReadResult read_all(std::string log) {
  WalReader reader(std::make_unique<StringSource>(std::move(log)));
  ReadResult result;
  for (;;) {
    auto next = reader.next_record();
    if (!next) {
      result.error = next.error();
      break;
    }
    if (!*next) break;
    result.records.push_back(std::move(**next));
  }
  result.damage = reader.damage();
  return result;
}

std::string frame(const std::vector<std::string>& records) {
  WalWriter writer = memory_writer();
  for (const auto& r : records) EXPECT_TRUE(writer.append(r));
  return written(writer);
}

std::string record_of(std::size_t size, char seed) {
  std::string r(size, '\0');
  for (std::size_t i = 0; i < size; ++i) r[i] = static_cast<char>(seed + i * 7);
  return r;
}

TEST(WalReaderTest, ReturnsEveryRecordInOrder) {
  const std::vector<std::string> records = {record_of(1, 'a'),      record_of(32761, 'b'), record_of(100000, 'c'),
                                            record_of(32754, 'd'), record_of(3, 'e'),     record_of(40000, 'f')};
  const ReadResult r = read_all(frame(records));
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.records, records);
  EXPECT_EQ(r.damage.mid_log_regions, 0u);
  EXPECT_FALSE(r.damage.torn_tail);
}

TEST(WalReaderTest, EmptyLogAndEmptyRecordsGiveNothing) {
  EXPECT_TRUE(read_all("").records.empty());
  const ReadResult r = read_all(frame({"", "x", ""}));
  EXPECT_EQ(r.records, std::vector<std::string>{"x"});
}

TEST(WalReaderTest, TruncatedLastFragmentIsATornTail) {
  const std::string log = frame({"first", "second record"});
  const ReadResult r = read_all(log.substr(0, log.size() - 3));
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.records, std::vector<std::string>{"first"});
  EXPECT_TRUE(r.damage.torn_tail);
  EXPECT_EQ(r.damage.mid_log_regions, 0u);
}

TEST(WalReaderTest, TruncatedHeaderIsATornTail) {
  const std::string log = frame({"first", "second"});
  const ReadResult r = read_all(log.substr(0, 12 + 4));
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.records, std::vector<std::string>{"first"});
  EXPECT_TRUE(r.damage.torn_tail);
}

TEST(WalReaderTest, EndAfterFirstFragmentIsAnError) {
  const std::string log = frame({"a", record_of(32761 - 8 + 50, 'x')});
  const ReadResult r = read_all(log.substr(0, kBlockSize));  // the first fragment fills block 0
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->to_string(), "Corruption: EOF in fragmented record");
  EXPECT_EQ(r.records, std::vector<std::string>{"a"});
  EXPECT_TRUE(r.damage.torn_tail);
}

TEST(WalReaderTest, DamageInsideTheLogLosesItsBlockAndIsReported) {
  // Block 0: "r0" whole and the first fragment of r1. Block 1: the rest of r1, "r2", and r3,
  // which fills the block exactly. Block 2: "r4".
  const std::vector<std::string> records = {"r0", record_of(40000, 'a'), "r2", record_of(25497, 'b'), "r4"};
  std::string log = frame(records);
  ASSERT_EQ(parse_fragments(log, 0).back(), (Fragment{2 * kBlockSize, 1, 2}));
  log[9 + 7 + 100] ^= 0x10;  // inside r1's first fragment
  const ReadResult r = read_all(log);
  EXPECT_FALSE(r.error);
  // r1 is lost; its last fragment is an orphan that costs the rest of block 1 as well.
  EXPECT_EQ(r.records, (std::vector<std::string>{"r0", "r4"}));
  EXPECT_EQ(r.damage.mid_log_regions, 1u);
  EXPECT_EQ(r.damage.first_mid_log_offset, 9u);
  EXPECT_EQ(r.damage.mid_log_bytes, 2 * kBlockSize - 9);
  EXPECT_FALSE(r.damage.torn_tail);
}

TEST(WalReaderTest, BadTypeAndOverrunningLengthCostTheRestOfTheBlock) {
  for (const int field : {6, 4}) {
    SCOPED_TRACE(field == 6 ? "type" : "length");
    std::string log = frame({"aa", "bb", "cc"});
    log.resize(kBlockSize, '\0');
    log += frame({"next block"});
    if (field == 6) log[9 + 6] = 9;  // unknown fragment type in "bb"
    else log[9 + 5] = static_cast<char>(0x80);  // length 32768 + 2: past the block
    const ReadResult r = read_all(log);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.records, (std::vector<std::string>{"aa", "next block"}));
    EXPECT_EQ(r.damage.mid_log_regions, 1u);
  }
}

// In the log's last block a length running past the end looks like a record cut short by a
// crash. When the bytes that are there hold the fragment whole (its checksum matches a shorter
// length ending at the end of the log or at the next intact fragment), it is a damaged
// fragment instead, which the manifest refuses rather than ending quietly before it.
TEST(WalReaderTest, DamagedLengthIsNotTakenForATornEnd) {
  struct Case {
    const char* what;
    std::size_t damaged_record;  // index into the records below
    char high_length_byte;
  };
  const std::vector<std::string> records = {"first", "second", "third"};
  for (const Case c : {Case{"the last record", 2, 0x01}, Case{"a middle record", 1, 0x40},
                       Case{"the first record", 0, static_cast<char>(0x80)}}) {
    SCOPED_TRACE(c.what);
    std::string log = frame(records);
    std::size_t header = 0;
    for (std::size_t i = 0; i < c.damaged_record; ++i) header += kHeaderSize + records[i].size();
    log[header + 5] = c.high_length_byte;  // the length's high byte: now far past the end
    const ReadResult r = read_all(log);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.records, std::vector<std::string>(records.begin(), records.begin() + c.damaged_record));
    EXPECT_EQ(r.damage.last_bad_fragment_offset, header) << "a damaged fragment, not one cut short";
  }
  // A genuine tear at every length cut inside the last record stays a torn end.
  const std::string log = frame(records);
  for (std::size_t cut = log.size() - records[2].size() - kHeaderSize + 1; cut < log.size(); ++cut) {
    const ReadResult r = read_all(log.substr(0, cut));
    EXPECT_TRUE(r.damage.torn_tail) << cut;
    EXPECT_FALSE(r.damage.last_bad_fragment_offset) << cut;
    EXPECT_EQ(r.records, std::vector<std::string>(records.begin(), records.begin() + 2)) << cut;
  }
}

TEST(WalReaderTest, OrphanFragmentAtBlockStartIsSkipped) {
  // Block 0 is lost completely: record 2's last fragment opens block 1 without its first.
  std::string log = frame({record_of(32761 + 100, 'z'), "after"});
  std::fill(log.begin(), log.begin() + 4, '\x55');
  const ReadResult r = read_all(log);
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.records.empty());  // "after" shares block 1 with the orphan
  EXPECT_EQ(r.damage.mid_log_regions, 1u);
  EXPECT_FALSE(r.damage.torn_tail);
}

TEST(WalReaderTest, ZeroFilledBlocksAreSkippedSilently) {
  std::string log = frame({"one"});
  log.resize(2 * kBlockSize, '\0');  // rest of block 0 and all of block 1: zeros (preallocation)
  log += frame({"two"});
  log.resize(log.size() + 1000, '\0');
  const ReadResult r = read_all(log);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.records, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(r.damage.mid_log_regions, 0u);
  EXPECT_FALSE(r.damage.torn_tail);
}

TEST(WalReaderTest, AppendingToAnExistingLogReadsAsOneLog) {
  std::string log = frame({record_of(30000, 'a')});
  WalWriter writer = memory_writer(log.size());
  ASSERT_TRUE(writer.append(record_of(5000, 'b')));
  log += written(writer);
  EXPECT_EQ(read_all(log).records, (std::vector<std::string>{record_of(30000, 'a'), record_of(5000, 'b')}));
}

class BrokenSource final : public WalSource {
 public:
  Result<std::size_t> read(char*, std::size_t) override { return fail(DBError::io("EIO")); }
};

TEST(WalReaderTest, SourceFailureIsAReadError) {
  WalReader reader(std::make_unique<BrokenSource>());
  auto next = reader.next_record();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().to_string(), "Corruption: read error");
}

// ---- length-prefixed fields ----

TEST(WalFieldTest, ReadBytesAndStrings) {
  std::string data;
  coding::put_fixed32(data, 0);
  coding::put_fixed32(data, 3);
  data += "h\xC3\xA9";
  std::size_t pos = 0;
  auto empty = read_bytes(data, pos);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(pos, 4u);
  auto text = read_string(data, pos);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "h\xC3\xA9");
  EXPECT_EQ(pos, data.size());
}

TEST(WalFieldTest, Errors) {
  std::size_t pos = 0;
  EXPECT_EQ(read_bytes(std::string_view("\0\0\0", 3), pos).error().to_string(), "Corruption: unexpected eof");
  EXPECT_EQ(pos, 0u);

  std::string short_body;
  coding::put_fixed32(short_body, 10);
  short_body += "abc";
  pos = 0;
  EXPECT_EQ(read_bytes(short_body, pos).error().to_string(), "Corruption: unexpected eof");
  EXPECT_EQ(pos, 4u);  // past the prefix

  std::string bad_utf8;
  coding::put_fixed32(bad_utf8, 2);
  bad_utf8 += "\xC3\x28";
  pos = 0;
  EXPECT_EQ(read_string(bad_utf8, pos).error().to_string(), "Corruption: invalid UTF-8 in string field");
  EXPECT_EQ(pos, 6u);  // past the whole field

  pos = 100;  // beyond the data
  EXPECT_FALSE(read_bytes("abcd", pos));
}

}  // namespace
}  // namespace zududor::engine::wal
