// ShardRouter: the owning Normal shard of a key, or nothing; and agreement with a scan of
// every shard over random layouts.
#include "metadata/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>

namespace zududor::metadata {
namespace {

class RouterTest : public ::testing::Test {
 protected:
  void add(std::uint64_t id, std::string cf, std::string start, std::string end,
           ShardStatus status = ShardStatus::Normal) {
    auto applied = state_->write_at(0, [&](MetadataState& s) {
      return s.apply_op(ops::CreateShard{ShardInfo{id, std::move(cf), std::move(start), std::move(end), 1, {1}, status, 0}});
    });
    ASSERT_TRUE(applied.has_value()) << applied.error();
  }
  void apply(MetadataOp op) {
    ASSERT_TRUE(state_->write_at(0, [&](MetadataState& s) { return s.apply_op(std::move(op)); }).has_value());
  }
  std::optional<std::uint64_t> route(std::string_view cf, std::string_view key) const {
    auto shard = router_.route(cf, key);
    return shard ? std::optional(shard->id) : std::nullopt;
  }

  MetadataStateHandle state_ = std::make_shared<LockedMetadataState>();
  ShardRouter router_{state_};
};

TEST_F(RouterTest, HalfOpenRangesAndGaps) {
  add(1, "c", "", "m");
  add(2, "c", "m", "");
  EXPECT_EQ(route("c", "m"), 2u);
  EXPECT_EQ(route("c", "l"), 1u);
  EXPECT_EQ(route("c", ""), 1u);
  EXPECT_EQ(route("c", "\xff"), 2u);

  add(3, "d", "c", "f");
  EXPECT_EQ(route("d", "a"), std::nullopt);
  EXPECT_EQ(route("d", "f"), std::nullopt);
  EXPECT_EQ(route("d", "c"), 3u);
  EXPECT_EQ(route("d", "e"), 3u);

  add(4, "e", "a", "c");
  add(5, "e", "d", "f");
  EXPECT_EQ(route("e", "c"), std::nullopt);  // a gap: no fallback to a neighbour
  EXPECT_EQ(route("e", "d"), 5u);

  // A family without shards gets nothing, even when another family's shards sort just before.
  add(6, "a", "", "");
  EXPECT_EQ(route("ab", "x"), std::nullopt);
  EXPECT_EQ(route("", "x"), std::nullopt);
}

TEST_F(RouterTest, OnlyNormalShardsAnswer) {
  for (ShardStatus status : {ShardStatus::Splitting, ShardStatus::Merging, ShardStatus::Migrating,
                             ShardStatus::Recovering}) {
    add(1, "c", "", "", status);
    EXPECT_EQ(route("c", "k"), std::nullopt) << name_of(status);
  }
  apply(ops::UpdateShardStatus{1, ShardStatus::Normal});
  EXPECT_EQ(route("c", "k"), 1u);
}

TEST_F(RouterTest, FollowsDeletesSplitsAndTheOwnersCurrentState) {
  add(1, "c", "a", "z");
  apply(ops::SplitShard{1, "m", 2});
  EXPECT_EQ(route("c", "b"), 1u);
  EXPECT_EQ(route("c", "n"), 2u);
  // The answer is a copy: later changes do not reach it.
  const std::optional<ShardInfo> before = router_.route("c", "n");
  apply(ops::DeleteShard{2});
  EXPECT_EQ(route("c", "n"), std::nullopt);
  EXPECT_EQ(before->id, 2u);
  EXPECT_EQ(route("c", "b"), 1u);
}

// Random non-overlapping shards in three families (with keys that hold bytes above 0x7f, so
// that a signed comparison would misorder them) against a scan of every shard.
TEST(RouterProperty, AgreesWithAScanOfAllShards) {
  const bool stress = std::getenv("ZUDUDOR_STRESS") != nullptr;
  std::mt19937_64 rng(20240611);
  const std::string alphabet = std::string("\0\x01" "ab\x7f\x80\xfe\xff", 8);
  const auto random_key = [&](std::size_t max_len) {
    std::string k(rng() % (max_len + 1), '\0');
    for (char& c : k) c = alphabet[rng() % alphabet.size()];
    return k;
  };
  const std::vector<std::string> families = {"a", "ab", "b"};
  for (int round = 0; round < (stress ? 400 : 40); ++round) {
    MetadataStateHandle state = std::make_shared<LockedMetadataState>();
    ShardRouter router(state);
    std::vector<ShardInfo> all;
    std::uint64_t next_id = 1;
    for (const std::string& cf : families) {
      // Cut the key space at random boundaries; leave some pieces out (gaps).
      std::set<std::string> cuts;
      const std::size_t n = rng() % 12;
      for (std::size_t i = 0; i < n; ++i) {
        if (std::string k = random_key(3); !k.empty()) cuts.insert(std::move(k));
      }
      std::vector<std::string> bounds = {""};
      bounds.insert(bounds.end(), cuts.begin(), cuts.end());
      bounds.push_back("");
      for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        if (rng() % 5 == 0) continue;
        const auto status = rng() % 6 == 0 ? ShardStatus::Migrating : ShardStatus::Normal;
        all.push_back(ShardInfo{next_id++, cf, bounds[i], bounds[i + 1], 1, {1}, status, 0});
      }
    }
    std::shuffle(all.begin(), all.end(), rng);  // creation order must not matter
    next_id = 1;
    for (ShardInfo& shard : all) shard.id = next_id++;  // the catalogue hands ids out in order
    for (const ShardInfo& shard : all) {
      ASSERT_TRUE(state->write_at(0, [&](MetadataState& s) { return s.apply_op(ops::CreateShard{shard}); }).has_value());
    }
    for (int probe = 0; probe < 300; ++probe) {
      const std::string cf = probe % 17 == 0 ? "c" : families[rng() % families.size()];
      const std::string key = random_key(4);
      std::optional<std::uint64_t> expected;
      for (const ShardInfo& s : all) {
        const bool holds = s.cf == cf && (s.start_key.empty() || s.start_key <= key) &&
                           (s.end_key.empty() || key < s.end_key) && s.status == ShardStatus::Normal;
        if (holds) {
          ASSERT_FALSE(expected.has_value()) << "overlapping layout";
          expected = s.id;
        }
      }
      const auto routed = router.route(cf, key);
      EXPECT_EQ(routed ? std::optional(routed->id) : std::nullopt, expected);
    }
  }
}

}  // namespace
}  // namespace zududor::metadata
