// Bloom filters, the filter block and the metaindex.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <string>
#include <vector>

#include "engine/sst/block/filter_block.h"
#include "engine/sst/block/filter_block_builder.h"
#include "engine/sst/block/metaindex_block.h"
#include "sst_test_util.h"
#include "util/filter_policy.h"

namespace zududor::engine::sst::block {
namespace {

using testing::hex;
using util::BloomFilterPolicy;
using util::FilterPolicy;

// The views point into the caller's strings, which need to live only until create_filter returns
// its own string.
std::string bloom_of(const BloomFilterPolicy& policy, const std::vector<std::string>& keys) {
  std::vector<std::string_view> views(keys.begin(), keys.end());
  return policy.create_filter(views);
}

TEST(BloomFilterTest, SizeAndProbeCount) {
  const BloomFilterPolicy policy(10, 6);
  EXPECT_EQ(policy.name(), "custom.BloomFilter");
  EXPECT_EQ(policy.fmt(), "BloomFilterPolicy { bits_per_key: 10, k: 6 }");

  // A filter is its bit array followed by one byte with the probe count. One key at 10 bits would
  // need 10 bits, which the 64-bit minimum raises to 8 bytes; 100 keys need 1000 bits, so 125
  // bytes. An empty key set gets the minimum too.
  const std::string one = bloom_of(policy, {"k"});
  EXPECT_EQ(one.size(), 8u + 1);  // the 64-bit minimum
  // The probe count follows from bits per key, 10 x 0.69 = 6.9, rounded to 7. The 6 given to the
  // constructor shows up in fmt() but does not set this byte.
  EXPECT_EQ(one.back(), 7);       // round(10 x 0.69)
  std::vector<std::string> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back("key" + std::to_string(i));
  EXPECT_EQ(bloom_of(policy, hundred).size(), 125u + 1);
  EXPECT_EQ(bloom_of(policy, {}).size(), 8u + 1);

  // The count is kept between 1 and 30: 100 bits per key would give 69 probes and is cut to 30.
  EXPECT_EQ(BloomFilterPolicy::probe_count(1), 1u);
  EXPECT_EQ(BloomFilterPolicy::probe_count(100), 30u);
}

TEST(BloomFilterTest, MembersAlwaysMatchAndStrangersRarely) {
  const BloomFilterPolicy policy(10, 6);
  const std::string ab = bloom_of(policy, {"a", "b"});
  EXPECT_TRUE(policy.may_match("a", ab));
  EXPECT_TRUE(policy.may_match("b", ab));

  std::vector<std::string> keys;
  for (int i = 0; i < 10000; ++i) keys.push_back("member-" + std::to_string(i));
  const std::string filter = bloom_of(policy, keys);
  // A missing member would make a lookup skip a key that exists, so not one may fail here. False
  // positives only cost extra work, hence a mere upper bound for them. Keys and hash are fixed, so
  // the number of false positives does not change from run to run.
  for (const std::string& key : keys) ASSERT_TRUE(policy.may_match(key, filter)) << key;
  int false_positives = 0;
  for (int i = 0; i < 10000; ++i) false_positives += policy.may_match("stranger-" + std::to_string(i), filter);
  EXPECT_LT(false_positives, 200);  // about 1% is expected at 10 bits per key
}

// The stored bit layout: bit (h + j x rotr32(h, 17)) mod 8B for the low 32 bits h of XXH3-64,
// computed here the plain way, for array sizes that are not powers of two.
TEST(BloomFilterTest, BitsAreWhereTheStoredFormatPutsThem) {
  const BloomFilterPolicy policy(10, 6);
  for (const int count : {1, 7, 100, 1001}) {
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i) keys.push_back("key-" + std::to_string(i * 7919));
    const std::string filter = bloom_of(policy, keys);
    // The last byte holds the probe count and is no part of the bit array. For 100 keys the filter
    // has 126 bytes, which leaves 1000 bits as the modulus.
    const std::uint64_t bits = 8 * (filter.size() - 1);
    std::string expected(filter.size() - 1, '\0');
    for (const std::string& key : keys) {
      // h and delta have to stay 32 bits wide. Adding delta wraps at 2^32 before the modulus is
      // taken, and a wider type would set other bits once the sum passes that point.
      std::uint32_t h = static_cast<std::uint32_t>(XXH3_64bits(key.data(), key.size()));
      const std::uint32_t delta = (h >> 17) | (h << 15);
      // Bits count from the lowest of each byte: position 10 is byte 1, mask 1 << 2.
      for (int j = 0; j < 7; ++j, h += delta) expected[(h % bits) / 8] |= static_cast<char>(1 << ((h % bits) % 8));
    }
    EXPECT_EQ(filter.substr(0, filter.size() - 1), expected) << count;
  }
}

// A filter that cannot be interpreted has to answer "may match", since a false "no" would hide
// stored keys. That covers a filter without any bits and probe counts outside 1 to 30, here 0 and
// 31.
TEST(BloomFilterTest, FiltersThatRuleNothingOut) {
  const BloomFilterPolicy policy(10, 6);
  std::string no_probes(9, '\0');  // all bits clear, probe count 0
  std::string reserved(9, '\0');
  reserved.back() = 31;
  for (const std::string& filter : {std::string(), std::string(1, '\x07'), no_probes, reserved}) {
    EXPECT_TRUE(policy.may_match("anything", filter)) << filter.size();
  }
  // The same clear bits with a usable probe count do exclude the key, so the matches above come
  // from the length or the count and not from the bits.
  std::string empty_bits(9, '\0');
  empty_bits.back() = 7;
  EXPECT_FALSE(policy.may_match("anything", empty_bits));
}

// Returns a fixed 10-byte filter and matches only the key "present".
class FixedPolicy final : public FilterPolicy {
 public:
  std::string fmt() const override { return "FixedPolicy"; }
  std::string_view name() const override { return "fixed"; }
  std::string create_filter(std::span<const std::string_view>) const override { return "0123456789"; }
  bool may_match(std::string_view key, std::string_view filter) const override {
    // Fails when the filter block hands over a slice with wrong bounds, even by one byte of the
    // offset array behind it.
    EXPECT_EQ(filter, "0123456789");
    return key == "present";
  }
};

TEST(FilterBlockTest, EmptyBuilderGivesNoFilter) {
  FilterBlockBuilder builder(std::make_shared<FixedPolicy>());
  const std::string bytes = builder.finish();
  // The block ends in a 4-byte position of the offset array and the base_lg byte, 0x0B = 11.
  // Without filters the array is empty and starts at 0. offset_count() includes that closing
  // position, so it is one more than the number of filters.
  EXPECT_EQ(bytes, hex("00 00 00 00 0B"));
  const auto block = FilterBlock::from_bytes(bytes);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->offset_count(), 1u);
  EXPECT_EQ(block->offset_value(0), 0u);
  EXPECT_TRUE(block->may_contain(FixedPolicy(), 0, "absent"));
}

TEST(FilterBlockTest, OneFilterCoversTheFirstTwoKilobytes) {
  FilterBlockBuilder builder(std::make_shared<FixedPolicy>());
  // Keys added before any start_block belong to the range that begins at offset 0.
  builder.add_key("present");
  builder.add_key("other");
  const std::string bytes = builder.finish();
  EXPECT_EQ(bytes, std::string("0123456789") + hex("00 00 00 00  0A 00 00 00  0B"));
  const auto block = FilterBlock::from_bytes(bytes);
  ASSERT_TRUE(block);
  ASSERT_EQ(block->offset_count(), 2u);
  // The closing position, 10, also serves as the end of the last filter, so filter i is always
  // bounded by offsets i and i + 1.
  EXPECT_EQ(block->offset_value(1), 10u);
  EXPECT_EQ(block->base_lg(), 11);
  const FixedPolicy policy;
  EXPECT_TRUE(block->may_contain(policy, 0, "present"));
  EXPECT_FALSE(block->may_contain(policy, 0, "absent"));
  // The filter number is the block offset shifted right by base_lg: 2047 >> 11 is 0 and 2048 >> 11
  // is 1, for which no filter exists.
  EXPECT_FALSE(block->may_contain(policy, 2047, "absent"));
  EXPECT_TRUE(block->may_contain(policy, 2048, "absent"));  // beyond the one filter
}

// Its filter is the keys joined by commas; it matches exactly those keys.
class ListPolicy final : public FilterPolicy {
 public:
  std::string fmt() const override { return "ListPolicy"; }
  std::string_view name() const override { return "list"; }
  std::string create_filter(std::span<const std::string_view> keys) const override {
    std::string filter;
    for (const std::string_view key : keys) filter.append(filter.empty() ? "" : ",").append(key);
    return filter;
  }
  bool may_match(std::string_view key, std::string_view filter) const override {
    // An empty filter matches nothing, so a range without keys rules out every key. For the last
    // key find() gives npos, and substr(0, npos) takes the rest.
    while (!filter.empty()) {
      const std::size_t comma = filter.find(',');
      if (filter.substr(0, comma) == key) return true;
      filter = comma == std::string_view::npos ? std::string_view() : filter.substr(comma + 1);
    }
    return false;
  }
};

TEST(FilterBlockTest, OneFilterPerTwoKilobyteRangeOfBlockOffsets) {
  FilterBlockBuilder builder(std::make_shared<ListPolicy>());
  builder.start_block(0);
  builder.add_key("a");
  builder.add_key("b");
  builder.start_block(4100);  // range 2: closes range 0 with a,b and leaves range 1 empty
  builder.add_key("c");
  builder.start_block(5000);  // still range 2
  builder.add_key("d");
  builder.start_block(6200);  // range 3
  builder.add_key("e");
  const std::string bytes = builder.finish();
  // The filters are "a,b", an empty one, "c,d" and "e", which start at 0, 3, 3 and 6; the offset
  // array itself starts at 7. The repeated 3 is the empty range 1, kept so that a filter's number
  // still equals its block offset >> 11.
  EXPECT_EQ(bytes, std::string("a,bc,de") + hex("00000000 03000000 03000000 06000000 07000000 0B"));

  const auto block = FilterBlock::from_bytes(bytes);
  ASSERT_TRUE(block);
  ASSERT_EQ(block->offset_count(), 5u);
  const ListPolicy policy;
  struct Case {
    std::uint64_t block_offset;
    const char* key;
    bool may_contain;
  };
  const Case cases[] = {
      {0, "a", true},     {0, "b", true},     {2047, "b", true},  {0, "c", false},
      {4100, "c", true},  {5000, "d", true},  {4100, "a", false}, {4100, "e", false},
      {6200, "e", true},  {6200, "d", false},
      {8192, "z", true},  // past the last filter: no filter applies
  };
  for (const Case& c : cases) {
    EXPECT_EQ(block->may_contain(policy, c.block_offset, c.key), c.may_contain) << c.block_offset << " " << c.key;
  }
}

// Denies every key, so a true from may_contain shows that the block decided without the policy's
// answer.
class NeverPolicy final : public FilterPolicy {
 public:
  std::string fmt() const override { return "NeverPolicy"; }
  std::string_view name() const override { return "never"; }
  std::string create_filter(std::span<const std::string_view>) const override { return {}; }
  bool may_match(std::string_view, std::string_view) const override { return false; }
};

TEST(FilterBlockTest, DamagedBlocksNeverHideKeys) {
  EXPECT_EQ(FilterBlock::from_bytes(hex("00 00 00 0B")).error().to_string(), "Corruption: filter block too small");

  const NeverPolicy never;
  struct Case {
    const char* name;
    std::string bytes;
  };
  // from_bytes accepts these blocks, and the bad bounds count only at lookup. The array would
  // start at 255 in a 5-byte block; filter 0 would run from 3 back to 2; or it would end at 100
  // although the filters end at 4. Each time the key has to be reported as possibly present.
  const Case cases[] = {
      {"array offset past the end", hex("FF 00 00 00 0B")},
      {"filter bounds backwards", std::string("abcd") + hex("03000000 02000000 04000000 0B")},
      {"filter running past the filters", std::string("abcd") + hex("00000000 64000000 04000000 0B")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto block = FilterBlock::from_bytes(c.bytes);
    ASSERT_TRUE(block);
    EXPECT_TRUE(block->may_contain(never, 0, "key"));
  }
  // Sanity check: a well-formed block does consult the policy.
  const auto sound = FilterBlock::from_bytes(std::string("abcd") + hex("00000000 04000000 0B"));
  EXPECT_FALSE(sound->may_contain(never, 0, "key"));
  // A base_lg of 64 or more maps every offset to filter 0 (no undefined shift).
  const auto wide = FilterBlock::from_bytes(std::string("abcd") + hex("00000000 04000000 FF"));
  EXPECT_FALSE(wide->may_contain(never, UINT64_MAX, "key"));
  // With base_lg 0 the largest offset is a filter number whose successor wraps to 0.
  const auto narrow = FilterBlock::from_bytes(std::string("abcd") + hex("00000000 04000000 00"));
  EXPECT_TRUE(narrow->may_contain(never, UINT64_MAX, "key"));
}

TEST(MetaIndexTest, FilterHandleLookup) {
  const BloomFilterPolicy bloom(10, 6);
  MetaIndexBlockBuilder only_properties;
  only_properties.add(kPropertiesBlockName, BlockHandle{10, 12});
  auto meta = MetaIndexBlock::from_bytes(std::string(only_properties.finish()));
  ASSERT_TRUE(meta);
  // The outer result tells whether the metaindex could be read, the inner optional whether it
  // names a filter for this policy. A table without a filter is therefore no error.
  EXPECT_EQ(*meta->get_filter_handle(bloom), std::nullopt);

  MetaIndexBlockBuilder with_filter;
  with_filter.add_filter_block(bloom.name(), BlockHandle{300, 5});
  with_filter.add(kPropertiesBlockName, BlockHandle{310, 12});
  meta = MetaIndexBlock::from_bytes(std::string(with_filter.finish()));
  const auto handle = meta->get_filter_handle(bloom);
  ASSERT_TRUE(handle);
  EXPECT_EQ(*handle, std::optional<BlockHandle>(BlockHandle{300, 5}));
  // Lookup goes by policy name, because one policy cannot interpret the bits another has written.
  EXPECT_EQ(*meta->get_filter_handle(FixedPolicy()), std::nullopt);  // another policy's name

  BlockBuilder bad(1);
  // The entry is found under "filter." plus the policy name, but its single byte does not decode
  // to an offset and a size. This gives an error and not nullopt, which keeps damage apart from
  // absence.
  bad.add("filter.custom.BloomFilter", hex("AC"));
  meta = MetaIndexBlock::from_bytes(std::string(bad.finish()));
  EXPECT_EQ(meta->get_filter_handle(bloom).error().to_string(), "Corruption: bad filter block handle");
}

}  // namespace
}  // namespace zududor::engine::sst::block
