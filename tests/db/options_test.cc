// The built-in option records, their derivation into Options, the options section applied
// to open options, and compression names.
#include "util/options.h"

#include <gtest/gtest.h>

#include "util/json/read.h"

namespace zududor::util {
namespace {


// Must return void because ASSERT_NE leaves through a bare return. That ends only this helper: the
// calling test carries on, with the failure already recorded.
void expect_built_in_column_family(const ColumnFamilyOptions& cf) {
  // The cast gives nullptr for an empty policy as well as for a policy of another type, so the one
  // assertion below covers both and guards the dereferences after it.
  const auto* bloom = dynamic_cast<const BloomFilterPolicy*>(cf.filter_policy.get());
  ASSERT_NE(bloom, nullptr);
  EXPECT_EQ(bloom->bits_per_key(), 10u);
  // The usual optimum for a Bloom filter is bits per key times ln 2: 10 * 0.693 = 6.93. The
  // expected count is that value rounded down, not to the nearest integer.
  EXPECT_EQ(bloom->k(), 6);
  EXPECT_EQ(cf.block_size, 16384u);
  EXPECT_EQ(cf.block_restart_interval, 16u);
  EXPECT_EQ(cf.level_multiplier, 0.0);
  // 128 MiB (128 << 20); the block size above is 16 KiB.
  EXPECT_EQ(cf.target_file_size, 134217728u);
  EXPECT_EQ(cf.compression, CompressionType::Lz4Compression);
  EXPECT_FALSE(cf.level_compaction_dynamic_size);
}

// Pins each default as a literal, so a changed default fails here instead of silently altering
// databases opened without explicit options.
TEST(OpenOptionsTest, DefaultHoldsTheBuiltInValues) {
  const OpenOptions o;
  EXPECT_EQ(o.write_buffer_size, 67108864u);
  EXPECT_EQ(o.max_write_buffer_number, 2u);
  EXPECT_TRUE(o.allow_concurrent_memtable_write);
  EXPECT_EQ(o.level0_file_num_compaction_trigger, 4u);
  EXPECT_EQ(o.level0_slowdown_writes_trigger, 20u);
  EXPECT_EQ(o.level0_stop_writes_trigger, 36u);
  EXPECT_EQ(o.max_background_compactions, 4u);
  EXPECT_EQ(o.max_background_flushes, 2u);
  EXPECT_EQ(o.max_subcompactions, 4u);
  EXPECT_EQ(o.compaction_rate_limit_bytes_per_sec, 0u);
  EXPECT_EQ(o.compression, CompressionType::Lz4Compression);
  // 256 MiB, four times the 64 MiB write buffer.
  EXPECT_EQ(o.block_cache_size, 268435456u);
  EXPECT_TRUE(o.optimize_filters_for_hits);
  EXPECT_FALSE(o.enable_write_ahead_log);
  EXPECT_FALSE(o.skip_flush_filters);
  EXPECT_FALSE(o.write_sync);
  EXPECT_EQ(o.max_open_files, 1024);
  EXPECT_EQ(o.max_manifest_file_size, 67108864u);
  expect_built_in_column_family(o.system_cf);
  expect_built_in_column_family(o.user_cf);
  // Unset is distinct from zero or an empty path: an optional holding 0 or "" would fail these
  // comparisons.
  EXPECT_EQ(o.block_cache_capacity, std::nullopt);
  EXPECT_EQ(o.block_cache_shards, std::nullopt);
  EXPECT_EQ(o.wal_dir, std::nullopt);
  EXPECT_EQ(o.sst_dir, std::nullopt);
  EXPECT_EQ(o.manifest_dir, std::nullopt);
  EXPECT_TRUE(o.create_if_missing);

  // Each record, and each default record, builds its own policy.
  EXPECT_NE(o.system_cf.filter_policy, o.user_cf.filter_policy);
  // The temporary lives until the end of the full expression, so both policies exist while their
  // addresses are compared and a reused address cannot make them look equal.
  EXPECT_NE(OpenOptions().user_cf.filter_policy, o.user_cf.filter_policy);
}

// The numbers and flags set here differ from the defaults, so a field that to_options failed to
// carry over would show its default and fail.
TEST(OpenOptionsTest, ToOptionsCopiesTuningAndSharesFilterPolicies) {
  OpenOptions o;
  o.write_buffer_size = 1;
  o.level0_stop_writes_trigger = 99;
  o.skip_flush_filters = true;
  o.write_sync = true;
  o.max_open_files = -1;
  o.user_cf.target_file_size = 7;
  // A null policy has to come through as null, not be replaced by the built-in filter.
  o.system_cf.filter_policy = nullptr;
  o.wal_dir = "/elsewhere";

  // Taken before the conversion, so the difference at the end counts just the owners that
  // to_options leaves behind: one, held by `options`, which is still in scope there. A cloned
  // policy would leave the count unchanged.
  const auto policy_uses = o.user_cf.filter_policy.use_count();
  const Options options = o.to_options();
  EXPECT_EQ(options.write_buffer_size, 1u);
  EXPECT_EQ(options.level0_stop_writes_trigger, 99u);
  EXPECT_TRUE(options.skip_flush_filters);
  EXPECT_TRUE(options.write_sync);
  EXPECT_EQ(options.max_open_files, -1);
  EXPECT_EQ(options.user_cf.target_file_size, 7u);
  EXPECT_EQ(options.system_cf.filter_policy, nullptr);
  EXPECT_EQ(options.user_cf.filter_policy, o.user_cf.filter_policy);
  EXPECT_EQ(o.user_cf.filter_policy.use_count(), policy_uses + 1);
}

TEST(OptionsFileTest, PresentKeysReplaceFieldsExceptWriteSync) {
  OptionsFile file;
  file.write_buffer_size = 1;
  file.max_write_buffer_number = 2;
  file.allow_concurrent_memtable_write = false;
  file.level0_file_num_compaction_trigger = 3;
  file.level0_slowdown_writes_trigger = 4;
  file.level0_stop_writes_trigger = 5;
  file.max_background_compactions = 6;
  // Zero is a present value like any other. If it were taken for an absent key, the default of 2
  // would remain. The same goes for the fields set to false over a default of true.
  file.max_background_flushes = 0;
  file.max_subcompactions = 7;
  file.compaction_rate_limit_bytes_per_sec = 8;
  file.compression = CompressionType::ZstdCompression;
  file.block_cache_size = 9;
  file.optimize_filters_for_hits = false;
  file.enable_write_ahead_log = true;
  file.write_sync = true;
  file.max_open_files = -1;
  file.max_manifest_file_size = 10;

  OpenOptions o;
  file.apply_to(o);
  EXPECT_EQ(o.write_buffer_size, 1u);
  EXPECT_EQ(o.max_write_buffer_number, 2u);
  EXPECT_FALSE(o.allow_concurrent_memtable_write);
  EXPECT_EQ(o.level0_file_num_compaction_trigger, 3u);
  EXPECT_EQ(o.level0_slowdown_writes_trigger, 4u);
  EXPECT_EQ(o.level0_stop_writes_trigger, 5u);
  EXPECT_EQ(o.max_background_compactions, 6u);
  EXPECT_EQ(o.max_background_flushes, 0u);
  EXPECT_EQ(o.max_subcompactions, 7u);
  EXPECT_EQ(o.compaction_rate_limit_bytes_per_sec, 8u);
  EXPECT_EQ(o.compression, CompressionType::ZstdCompression);
  EXPECT_EQ(o.block_cache_size, 9u);
  EXPECT_FALSE(o.optimize_filters_for_hits);
  EXPECT_TRUE(o.enable_write_ahead_log);
  // The exception: the file says true, yet the option keeps its default of false, so a
  // configuration file cannot switch on synced writes through apply_to.
  EXPECT_FALSE(o.write_sync);
  EXPECT_EQ(o.max_open_files, -1);
  EXPECT_EQ(o.max_manifest_file_size, 10u);

  // With no key present, the defaults must survive; an absent key must not write a zero or false
  // over them.
  OpenOptions untouched;
  OptionsFile{}.apply_to(untouched);
  EXPECT_EQ(untouched.write_buffer_size, 67108864u);
  EXPECT_EQ(untouched.compression, CompressionType::Lz4Compression);
  EXPECT_EQ(untouched.max_open_files, 1024);
}

// Checks names in both directions: JSON text to enum value, then the enum value back to the same
// name.
TEST(CompressionTypeTest, ReadsExactVariantNames) {
  const struct {
    std::string_view json;
    CompressionType type;
  } cases[] = {
      {R"("NoCompression")", CompressionType::NoCompression},
      {R"("SnappyCompression")", CompressionType::SnappyCompression},
      {R"("ZlibCompression")", CompressionType::ZlibCompression},
      {R"("Bz2Compression")", CompressionType::Bz2Compression},
      {R"("Lz4Compression")", CompressionType::Lz4Compression},
      {R"("ZstdCompression")", CompressionType::ZstdCompression},
  };
  for (const auto& c : cases) {
    auto type = json::from_json<CompressionType>(c.json);
    // Has to be an assertion that stops the test, since the next lines dereference the result.
    ASSERT_TRUE(type.has_value()) << c.json << ": " << type.error().to_string();
    EXPECT_EQ(*type, c.type);
    // Cuts the JSON quotes from both ends: "Lz4Compression" with its quotes is 16 characters, so
    // substr(1, 14) leaves the bare name.
    EXPECT_EQ(compression_type_name(*type), c.json.substr(1, c.json.size() - 2));
  }
  // Fixes the numeric value as well as the name, so reordering or inserting enumerators ahead of
  // this one fails the test.
  EXPECT_EQ(static_cast<int>(*json::from_json<CompressionType>(R"("ZstdCompression")")), 5);

  // Matching is case-sensitive. The whole message is compared, so adding, renaming or reordering a
  // variant means updating this text too.
  auto lower = json::from_json<CompressionType>(R"("lz4compression")");
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error().message(),
            "unknown variant `lz4compression`, expected one of `NoCompression`, `SnappyCompression`, "
            "`ZlibCompression`, `Bz2Compression`, `Lz4Compression`, `ZstdCompression`");
  // A JSON number is refused even though the variants have numeric values; only the quoted name is
  // accepted.
  EXPECT_FALSE(json::from_json<CompressionType>("4").has_value());
}

}  // namespace
}  // namespace zududor::util
