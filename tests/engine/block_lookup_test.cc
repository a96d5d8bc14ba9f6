// Point lookups and iteration inside one decoded block.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/sst/block/block.h"
#include "engine/sst/block/data_block.h"
#include "engine/sst/block/filter_block.h"
#include "engine/sst/block/filter_block_builder.h"
#include "engine/sst/block/index_block.h"
#include "engine/sst/block/index_prefixes.h"
#include "engine/sst/format.h"
#include "engine/sst/iterator/block_iter.h"
#include "sst_test_util.h"
#include "util/coding.h"

namespace zududor::engine::sst {
namespace {

using mem::ValueType;
using testing::hex;
using testing::ikey;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Entries are added in the order given, so callers list them sorted, with the newest version of a
// user key first.
block::DataBlock make_block(const Entries& entries, std::uint32_t restart_interval) {
  block::BlockBuilder builder(restart_interval);
  for (const auto& [key, value] : entries) builder.add(key, value);
  // The builder ends with this function while the block lives on, so the block is made from a copy
  // of the finished bytes.
  auto block = block::DataBlock::from_bytes(std::string(builder.finish()));
  EXPECT_TRUE(block);
  return std::move(*block);
}

block::LookupResult lookup(const block::DataBlock& block, std::string_view user_key) {
  auto result = block.get_by_user_key(user_key);
  // ASSERT_TRUE cannot be used in a function that returns a value. A failed lookup is therefore
  // recorded here and turned into absent(), which lets the calling test go on.
  EXPECT_TRUE(result) << result.error().to_string();
  return result ? std::move(*result) : block::LookupResult::absent();
}

TEST(DataBlockGetTest, NewestVersionDecides) {
  const Entries put_over_delete = {{ikey("a", 3), "old"},
                                   {ikey("k", 9), "new"},
                                   {ikey("k", 5, ValueType::Delete), ""},
                                   {ikey("m", 1), "m"}};
  const Entries delete_over_put = {{ikey("k", 9, ValueType::Delete), ""}, {ikey("k", 5), "old"}};
  // The intervals place the two versions of k differently: each on its own restart at 1, on both
  // sides of the restart at entry 2 for 2, and in one run from entry 0 at 16.
  for (const std::uint32_t interval : {1u, 2u, 16u}) {
    SCOPED_TRACE(interval);
    const auto block = make_block(put_over_delete, interval);
    const auto found = lookup(block, "k");
    ASSERT_TRUE(found.is_found());
    EXPECT_EQ(found.type, ValueType::Put);
    EXPECT_EQ(found.value, "new");
    // j, l and z fall between a and k, between k and m, and past the last key: a lookup that stops
    // at the next larger key must not return that entry.
    EXPECT_TRUE(lookup(block, "j").is_absent());
    EXPECT_TRUE(lookup(block, "l").is_absent());
    EXPECT_TRUE(lookup(block, "z").is_absent());
    EXPECT_EQ(lookup(block, "a").value, "old");
    // The newest entry decides even when it is a deletion: the answer is deleted, neither absent
    // nor the older put at 5.
    EXPECT_TRUE(lookup(make_block(delete_over_put, interval), "k").is_deleted());
  }
}

TEST(DataBlockGetTest, VersionsSpanningARestartPoint) {
  // Interval 2: restarts at entries 0 and 2; k@9 sits before the restart whose key is k@8.
  const Entries entries = {{ikey("a", 1), "a"}, {ikey("k", 9), "v9"}, {ikey("k", 8), "v8"}, {ikey("k", 7), "v7"}};
  // Starting the scan at the restart k@8 would return v8. The search has to begin at a restart
  // before the first version of k, here entry 0, and walk forward to k@9.
  const auto found = lookup(make_block(entries, 2), "k");
  ASSERT_TRUE(found.is_found());
  EXPECT_EQ(found.value, "v9");
}

TEST(DataBlockGetTest, TypesAndValuesAsStored) {
  // The value is an 8-byte number followed by the payload. The lookup must return all of it,
  // leaving the number for the caller to split off.
  std::string ttl_value;
  coding::put_fixed64(ttl_value, 1234);
  ttl_value += "payload";
  std::string odd_type = ikey("q", 1);
  // The last byte of an internal key holds the type. With 7 in it the lookup still succeeds and
  // reports a Put.
  odd_type.back() = 7;
  const Entries entries = {{"abc", "short"},  // shorter than a trailer: a Put
                           {ikey("m", 2, ValueType::Merge), "operand"},
                           {odd_type, "odd"},
                           {ikey("t", 4, ValueType::PutWithTTL), ttl_value}};
  const auto block = make_block(entries, 16);
  EXPECT_EQ(lookup(block, "abc").value, "short");
  EXPECT_EQ(lookup(block, "abc").type, ValueType::Put);
  EXPECT_EQ(lookup(block, "m").type, ValueType::Merge);
  EXPECT_EQ(lookup(block, "q").type, ValueType::Put);
  const auto ttl = lookup(block, "t");
  EXPECT_EQ(ttl.type, ValueType::PutWithTTL);
  EXPECT_EQ(ttl.value, ttl_value);
}

TEST(DataBlockGetTest, EmptyBlocksHoldNothing) {
  EXPECT_TRUE(lookup(make_block({}, 16), "k").is_absent());
  // This block has a restart count of 0, so there is no first restart to search from, unlike the
  // built block above with its one restart at 0.
  EXPECT_TRUE(lookup(*block::DataBlock::from_bytes(hex("00 00 00 00")), "k").is_absent());
}

// Blocks whose entries cannot be decoded: lookups and iterators must report them.
std::vector<std::pair<const char*, std::string>> malformed_blocks() {
  // Three length bytes, a 9-byte key (k and its 8-byte trailer) and one value byte make the 13.
  // The last case below uses that size, 0D, as its second restart offset.
  const std::string good = hex("00 09 01") + ikey("k", 1) + "v";  // one 13-byte entry
  // In order: a value length of 5 with one byte left, a restart at 32 beyond 13 bytes of entries,
  // a length whose continuation bit has no byte after it, a varint too long for 32 bits, and a
  // restart entry that shares 3 bytes although a search reaches it with no previous key.
  return {
      {"value past the entries", hex("00 09 05") + ikey("k", 1) + "v" + hex("00000000 01000000")},
      {"restart offset past the entries", good + hex("20000000 01000000")},
      {"varint cut off", hex("00 89") + hex("00000000 01000000")},
      {"varint longer than five bytes", hex("00 80 80 80 80 80 01") + hex("00000000 01000000")},
      {"restart entry sharing a prefix", good + hex("03 01 01 78 76") + hex("00000000 0D000000 02000000")},
  };
}

TEST(DataBlockGetTest, MalformedEntriesAreCorruption) {
  for (const auto& [name, contents] : malformed_blocks()) {
    SCOPED_TRACE(name);
    auto block = block::DataBlock::from_bytes(contents);
    // The restart array itself fits in each of these blocks, so from_bytes() accepts them and the
    // damage shows only when entries are decoded.
    ASSERT_TRUE(block);
    // Any target that reaches the bad entry; "k" and "x" cover the first and the last entry.
    const auto k = block->get_by_user_key("k");
    const auto x = block->get_by_user_key("x");
    // One of the two may succeed, as some of the blocks begin with a good entry; at least one has
    // to fail.
    EXPECT_TRUE(!k || !x);
    for (const auto* r : {&k, &x}) {
      if (!*r) {
        EXPECT_EQ(r->error().to_string(), "Corruption: malformed block entry");
      }
    }
  }
}

// Drains the iterator from where it stands, so the caller positions it first. The loop ends alike
// at the end of the block and at damage; status() tells them apart.
std::vector<std::string> collect(iterator::DataBlockIter& iter) {
  std::vector<std::string> keys;
  for (; iter.valid(); iter.next()) keys.emplace_back(mem::extract_user_key(iter.key()));
  return keys;
}

TEST(DataBlockIterTest, SeekAndNext) {
  Entries entries;
  for (const char* user : {"apple", "apricot", "banana", "blueberry", "cherry", "date", "fig"}) {
    entries.emplace_back(ikey(user, 1), std::string("v-") + user);
  }
  // Interval 3 puts restarts at apple, blueberry and fig, so banana and cherry are reached by
  // scanning within a run and rebuilding shared prefixes.
  for (const std::uint32_t interval : {1u, 3u, 16u}) {
    SCOPED_TRACE(interval);
    const auto block = make_block(entries, interval);
    iterator::DataBlockIter iter(&block);
    iter.seek_to_first();
    EXPECT_EQ(collect(iter),
              (std::vector<std::string>{"apple", "apricot", "banana", "blueberry", "cherry", "date", "fig"}));
    EXPECT_TRUE(iter.status());

    // The scan above left the iterator past the end; a seek must work from there too. It lands on
    // the first key not below the target.
    iter.seek(ikey("b", 1));  // between keys
    ASSERT_TRUE(iter.valid());
    EXPECT_EQ(iter.key(), ikey("banana", 1));
    EXPECT_EQ(iter.value(), "v-banana");
    iter.seek(ikey("cherry", 1));  // exact
    EXPECT_EQ(iter.key(), ikey("cherry", 1));
    iter.seek(ikey("cherry", 0));  // older version sorts after: next key
    EXPECT_EQ(iter.key(), ikey("date", 1));
    iter.seek(ikey("a", 1));  // before the first
    EXPECT_EQ(iter.key(), ikey("apple", 1));
    iter.seek(ikey("zzz", 1));  // past the last
    EXPECT_FALSE(iter.valid());
    // Running off the end is a normal outcome, not an error.
    EXPECT_TRUE(iter.status());
    iter.next();  // no effect when not valid
    EXPECT_FALSE(iter.valid());
  }
}

TEST(DataBlockIterTest, EmptyBlocksAreNeverValid) {
  // The first block has no restarts at all, the second has one restart but no entry behind it;
  // neither may be read as an entry.
  for (const std::string& contents : {hex("00 00 00 00"), hex("00 00 00 00 01 00 00 00")}) {
    const auto block = *block::DataBlock::from_bytes(contents);
    iterator::DataBlockIter iter(&block);
    iter.seek_to_first();
    EXPECT_FALSE(iter.valid());
    iter.seek(ikey("k", 1));
    EXPECT_FALSE(iter.valid());
    EXPECT_TRUE(iter.status());
  }
}

TEST(DataBlockIterTest, MalformedEntriesStopWithAnError) {
  for (const auto& [name, contents] : malformed_blocks()) {
    SCOPED_TRACE(name);
    const auto block = *block::DataBlock::from_bytes(contents);
    iterator::DataBlockIter iter(&block);
    iter.seek_to_first();
    while (iter.valid()) iter.next();
    // Either the scan or the seek may be the one that meets the damage, so the scan's outcome is
    // kept before the iterator is moved again.
    const bool scan_failed = !iter.status();
    iter.seek(ikey("x", 1));
    while (iter.valid()) iter.next();
    EXPECT_TRUE(scan_failed || !iter.status());
    if (!iter.status()) {
      EXPECT_EQ(iter.status().error().to_string(), "Corruption: malformed block entry");
    }
  }
}

TEST(EmptyIteratorTest, NeverValid) {
  iterator::EmptyIterator iter;
  iter.seek_to_first();
  EXPECT_FALSE(iter.valid());
  iter.seek("k");
  iter.next();
  EXPECT_FALSE(iter.valid());
  EXPECT_TRUE(iter.status());
}

}  // namespace
}  // namespace zududor::engine::sst

namespace zududor::engine::sst {
namespace {

// An index block over `users` (sorted), entry i pointing at a 4000-byte block at 4005 x i.
block::IndexBlock index_over(const std::vector<std::string>& users) {
  // Interval 1 stores each index key whole, with a restart of its own.
  block::BlockBuilder builder(1);
  for (std::size_t i = 0; i < users.size(); ++i) {
    std::string handle;
    BlockHandle{4005 * i, 4000}.encode_to(handle);
    // The sequence falls from 100 + size to 101, so it differs for each entry while the order
    // rests on the user keys.
    builder.add(ikey(users[i], 100 + users.size() - i), handle);
  }
  auto index = block::IndexBlock::from_bytes(std::string(builder.finish()));
  EXPECT_TRUE(index);
  return std::move(*index);
}

// The packed prefixes of an index block bound every target exactly: entries before the
// candidates are below it, entries after them above it. Keys of a small alphabet with zero
// bytes, a shared prefix and keys that are prefixes of others, against targets of every kind,
// in indexes of one entry, of whole groups and of groups and a piece; then runs of keys alike
// in their first 8 bytes that span several groups.
TEST(IndexPrefixesTest, CandidatesBoundEveryTarget) {
  // The fixed seed gives the same keys and targets on each run, so a failure can be repeated.
  std::mt19937 random(5);
  // The length is passed because the literal starts with a zero byte, which would otherwise end
  // the string at once. Strings compare bytes as unsigned, so \xff sorts last.
  const std::string alphabet("\0\1ab\xff", 5);
  const auto random_key = [&](std::size_t max_tail) {
    std::string key = "common/";
    const std::size_t length = random() % (max_tail + 1);
    for (std::size_t i = 0; i < length; ++i) key.push_back(alphabet[random() % alphabet.size()]);
    return key;
  };
  struct Case {
    std::size_t random_keys;
    std::size_t alike_keys;  // "common/alike..." keys, all packed alike
  };
  // The counts lie around multiples of 32, such as 31, 32, 33 and 97 = 3 x 32 + 1. They are upper
  // bounds for the random keys, since duplicates are dropped below.
  const Case cases[] = {{1, 0}, {31, 0}, {32, 0}, {33, 0}, {40, 0}, {64, 0}, {97, 0}, {0, 70}, {20, 100}, {3, 33}};
  for (const Case& c : cases) {
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(::testing::Message() << c.random_keys << " random, " << c.alike_keys << " alike, round " << round);
      std::vector<std::string> users;
      for (std::size_t i = 0; i < c.random_keys; ++i) users.push_back(random_key(12));
      for (std::size_t i = 0; i < c.alike_keys; ++i) users.push_back("common/alike" + std::to_string(1000 + i));
      // In the {0, 70} case the keys 1000 to 1069 alone would all share "common/alike10".
      if (c.alike_keys > 0) users.push_back("common/zz");  // leaves "common/" as the shared prefix
      std::sort(users.begin(), users.end());
      // unique() drops only equal neighbours, so the sort has to come first.
      users.erase(std::unique(users.begin(), users.end()), users.end());
      const auto index = index_over(users);
      const auto prefixes = block::IndexPrefixes::build(index, nullptr);
      ASSERT_TRUE(prefixes);

      // These include targets shorter than the shared prefix, the prefix itself and one above all
      // keys. The last is given its length, 8, to keep its zero byte.
      std::vector<std::string> targets{"", "c", "common", "common/", "common/alike", "common/alike1050",
                                       "common/alike1050x", "zzz", std::string("common/\0", 8)};
      for (int i = 0; i < 200; ++i) targets.push_back(random_key(14));
      for (const std::string& user : users) targets.push_back(user);
      for (const std::string& target : targets) {
        // The range is half open. Both checks below are strict, so an entry equal to the target
        // must lie inside it; for a target not in the index the range may be empty.
        const auto [first, last] = prefixes->candidates(target);
        ASSERT_LE(first, last);
        ASSERT_LE(last, users.size());
        for (std::size_t i = 0; i < first; ++i) ASSERT_LT(users[i], target) << i;
        for (std::size_t i = last; i < users.size(); ++i) ASSERT_GT(users[i], target) << i;
        if (c.alike_keys == 0) ASSERT_LE(last - first, 8u);  // the packed bytes tell most keys apart
      }
    }
  }
}

// Each entry's location is its block handle and the filter covering that block's offset, also
// for blocks that share a filter and for blocks past the filters.
TEST(IndexPrefixesTest, LocationsAreTheHandlesAndTheirFilters) {
  std::vector<std::string> users;
  for (int i = 0; i < 70; ++i) users.push_back("key" + std::to_string(100 + i));
  const auto index = index_over(users);
  block::FilterBlockBuilder builder(testing::default_bloom());
  // Writing i + 5 < size avoids an unsigned subtraction. Of the 70 blocks, 0 to 64 get a key in a
  // filter and 65 to 69 do not.
  for (std::size_t i = 0; i + 5 < users.size(); ++i) {  // the last five blocks get no filter
    // The block's offset comes before its key, because the filter is looked up by that offset
    // later.
    builder.start_block(4005 * i);
    builder.add_key(users[i]);
  }
  const auto filter = block::FilterBlock::from_bytes(builder.finish());
  ASSERT_TRUE(filter);

  const auto prefixes = block::IndexPrefixes::build(index, &*filter);
  ASSERT_TRUE(prefixes);
  const auto unfiltered = block::IndexPrefixes::build(index, nullptr);
  ASSERT_TRUE(unfiltered);
  for (std::uint32_t i = 0; i < users.size(); ++i) {
    SCOPED_TRACE(i);
    const block::BlockLocation where = prefixes->location(i);
    EXPECT_EQ(where.offset, 4005u * i);
    EXPECT_EQ(where.size, 4000u);
    const std::string_view expected = filter->filter_for(4005 * i);
    EXPECT_EQ(where.filter.size(), expected.size());
    // Equal pointers show that the location is a view into the filter block, not a copy, so the
    // filter block must outlive the prefixes.
    if (!expected.empty()) EXPECT_EQ(where.filter.data(), expected.data());
    EXPECT_EQ(where.filter.empty(), i + 5 >= users.size());
    EXPECT_TRUE(unfiltered->location(i).filter.empty());
  }
}

TEST(IndexPrefixesTest, EmptyDamagedAndOversizedIndexes) {
  block::BlockBuilder empty_builder(1);
  const auto empty = block::IndexBlock::from_bytes(std::string(empty_builder.finish()));
  const auto none = block::IndexPrefixes::build(*empty, nullptr);
  // An empty index is still covered: build() succeeds and each search gets an empty range. A false
  // result, as in the cases below, means instead that the aid cannot be used.
  ASSERT_TRUE(none);
  EXPECT_EQ(none->candidates("k"), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));

  // Indexes the aid does not cover: the reader then searches the block itself.
  std::string far;
  // 2^32 is the first offset that no longer fits in 32 bits; the same limit is tried for the size
  // next.
  BlockHandle{std::uint64_t{1} << 32, 10}.encode_to(far);
  std::string huge;
  BlockHandle{0, std::uint64_t{1} << 32}.encode_to(huge);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  // In the two middle cases the first entry is good and the second is not, so build() has to check
  // beyond the first entry.
  const Case cases[] = {
      {"keys out of order", {{ikey("b", 1), hex("00 01")}, {ikey("a", 1), hex("02 01")}}},
      {"a handle cut off", {{ikey("a", 1), hex("00 01")}, {ikey("b", 1), hex("80")}}},
      {"a block past 4 GiB", {{ikey("a", 1), hex("00 01")}, {ikey("b", 1), far}}},
      {"a block of 4 GiB", {{ikey("a", 1), huge}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    block::BlockBuilder builder(1);
    for (const auto& [key, value] : c.entries) builder.add(key, value);
    // from_bytes() accepts these blocks, as their restart arrays are sound; it is build() that
    // must refuse them from the keys and handles.
    EXPECT_FALSE(block::IndexPrefixes::build(*block::IndexBlock::from_bytes(std::string(builder.finish())), nullptr));
  }
}

}  // namespace
}  // namespace zududor::engine::sst
