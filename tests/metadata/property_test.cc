// Random operation sequences: two catalogues fed the same operations end equal, one of them
// taking every operation through its JSON text and passing through snapshot payloads on the
// way; after every operation the shard index is exactly what a rebuild gives, no two shards
// of a family overlap, and routing agrees with a scan of every shard.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>

#include "metadata/state.h"
#include "metadata/state_codec.h"
#include "op_generator.h"

namespace zududor::metadata {
namespace {

using fixtures::OpGenerator;

std::optional<std::uint64_t> scan_owner(const MetadataState& s, std::string_view cf, std::string_view key) {
  std::optional<std::uint64_t> found;
  for (const auto& [id, shard] : s.shards) {
    if (shard.cf == cf && (shard.start_key.empty() || shard.start_key <= key) &&
        (shard.end_key.empty() || key < shard.end_key) && shard.status == ShardStatus::Normal) {
      found = id;
    }
  }
  return found;
}

void check_invariants(const MetadataState& s, OpGenerator& gen) {
  MetadataState rebuilt = s;
  rebuilt.rebuild_shard_index();
  ASSERT_EQ(s.shard_index, rebuilt.shard_index);
  for (const auto& [id_a, a] : s.shards) {
    for (const auto& [id_b, b] : s.shards) {
      if (id_a >= id_b || a.cf != b.cf) continue;
      const bool overlap = (a.start_key.empty() || b.end_key.empty() || a.start_key < b.end_key) &&
                           (b.start_key.empty() || a.end_key.empty() || b.start_key < a.end_key);
      ASSERT_FALSE(overlap) << "shards " << id_a << " and " << id_b;
    }
  }
  for (int probe = 0; probe < 20; ++probe) {
    const std::string cf = gen.pick(2) == 0 ? "a" : "b";
    const std::string key = gen.key(4);
    const ShardInfo* routed = s.find_shard(cf, key);
    ASSERT_EQ(routed ? std::optional(routed->id) : std::nullopt, scan_owner(s, cf, key));
  }
}

TEST(StateProperty, ReplicasFedTheSameOperationsAgree) {
  const bool stress = std::getenv("ZUDUDOR_STRESS") != nullptr;
  // How often the sequences reached the interesting paths, so that the test cannot pass by
  // generating only no-ops.
  std::map<std::string, int> outcomes;
  for (std::uint64_t seed = 1; seed <= (stress ? 200u : 12u); ++seed) {
    OpGenerator gen(seed);
    MetadataState direct;
    MetadataState replica;
    for (int step = 0; step < 400; ++step) {
      MetadataOp op = gen.next(direct);
      auto decoded = MetadataOp::deserialize(op.serialize());
      ASSERT_TRUE(decoded.has_value()) << decoded.error();
      ASSERT_EQ(*decoded, op);
      const ApplyOpResult a = direct.apply_op(op);
      const ApplyOpResult b = replica.apply_op(std::move(*decoded));
      ASSERT_EQ(a, b) << op.serialize();
      ++outcomes[std::string(op.name()) + (a.has_value() ? " applied" : " refused")];
      ASSERT_NO_FATAL_FAILURE(check_invariants(direct, gen)) << "seed " << seed << " step " << step << ": "
                                                              << op.serialize();
      if (gen.pick(25) == 0) {  // the replica restarts from a snapshot payload
        auto restored = decode_state(encode_state(replica));
        ASSERT_TRUE(restored.has_value()) << restored.error();
        restored->rebuild_shard_index();
        replica = std::move(*restored);
      }
    }
    EXPECT_EQ(direct, replica) << "seed " << seed;
    EXPECT_EQ(encode_state(direct), encode_state(replica));
  }
  for (const char* outcome : {"CreateShard applied", "CreateShard refused", "SplitShard applied", "SplitShard refused",
                              "MergeShard applied", "MergeShard refused"}) {
    EXPECT_GT(outcomes[outcome], 5) << outcome;
  }
}

}  // namespace
}  // namespace zududor::metadata
