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
#include "test_records.h"

namespace zududor::metadata {
namespace {

class OpGenerator {
 public:
  explicit OpGenerator(std::uint64_t seed) : rng_(seed) {}

  std::string key(std::size_t max_len = 3) {
    static const std::string alphabet = std::string("\0" "ab\x80\xff", 5);
    std::string k(pick(max_len + 1), '\0');
    for (char& c : k) c = alphabet[pick(alphabet.size())];
    return k;
  }

  // Text fields hold UTF-8: only keys and targets are arbitrary bytes.
  std::string text() { return pick(2) == 0 ? "" : "t\xc3\xa9" + std::to_string(pick(9)); }

  MetadataOp next(const MetadataState& s) {
    const std::uint64_t id_space = s.next_shard_id + 2;
    switch (pick(20)) {
      case 0:
      case 1:
      case 2:
      case 3: {
        std::string start = key();
        std::string end = pick(4) == 0 ? "" : key();
        if (!end.empty() && end < start) std::swap(start, end);
        return ops::CreateShard{ShardInfo{1 + pick(id_space), family(), start, end, pick(3), {pick(3)},
                                          pick(5) == 0 ? ShardStatus::Splitting : ShardStatus::Normal, pick(4)}};
      }
      case 4:
      case 5:
      case 6: {
        const std::uint64_t id = random_shard(s);
        std::string split_key = key();
        if (auto it = s.shards.find(id); it != s.shards.end() && pick(2) == 0) {
          split_key = it->second.start_key + std::string(1, 'a');  // often strictly inside
        }
        const std::uint64_t new_id = pick(3) == 0 ? 1 + pick(id_space) : s.next_shard_id;
        return ops::SplitShard{id, split_key, new_id};
      }
      case 7:
      case 8:
      case 9: {
        // Mostly a shard and its right neighbour in the index.
        std::uint64_t left = random_shard(s), right = random_shard(s);
        if (auto it = s.shards.find(left); it != s.shards.end() && pick(4) != 0) {
          auto next = s.shard_index.find(ShardIndexLess::View{it->second.cf, it->second.end_key});
          if (!it->second.end_key.empty() && next != s.shard_index.end()) right = next->second;
        }
        const std::uint64_t choices[] = {left, right, s.next_shard_id, 1 + pick(id_space)};
        return ops::MergeShard{left, right, choices[pick(4)]};
      }
      case 10:
        return ops::DeleteShard{random_shard(s)};
      case 11:
        return pick(2) == 0 ? MetadataOp(ops::UpdateShardLeader{random_shard(s), pick(4)})
                            : MetadataOp(ops::UpdateShardReplicas{random_shard(s), {pick(4), pick(4)}});
      case 12:
        return pick(2) == 0 ? MetadataOp(ops::UpdateShardStatus{random_shard(s), status()})
                            : MetadataOp(ops::BatchUpdateShardStatus{{{random_shard(s), status()},
                                                                      {random_shard(s), ShardStatus::Normal}}});
      case 13:
        return pick(3) == 0 ? MetadataOp(ops::UnregisterNode{pick(4)})
                            : MetadataOp(ops::RegisterNode{NodeInfo{pick(4), text(), text()}});
      case 14:
        return pick(3) == 0 ? MetadataOp(ops::DropColumnFamily{family()})
                            : MetadataOp(ops::CreateColumnFamily{family(), static_cast<std::uint32_t>(pick(4)), {},
                                                                 static_cast<std::uint8_t>(pick(256))});
      case 15:
        return ops::CreateBranch{agent::BranchMeta{pick(9), pick(3), pick(100), pick(1000),
                                                   agent::BranchStatus::Active, text()}};
      case 16: {
        const std::uint64_t id = 1 + pick(s.next_branch_id);
        return pick(2) == 0 ? MetadataOp(ops::DeleteBranch{id})
                            : MetadataOp(ops::UpdateBranchStatus{id, agent::BranchStatus::Discarded});
      }
      case 17:
        return pick(2) == 0 ? MetadataOp(ops::RegisterWatch{WatchMeta{pick(9), text(), "k", 1, key(), {pick(5)}}})
                            : MetadataOp(ops::UnregisterWatch{1 + pick(s.next_watch_id)});
      case 18:
        return pick(3) == 0 ? MetadataOp(ops::DropVectorIndex{"v" + std::to_string(pick(3))})
                            : MetadataOp(ops::CreateVectorIndex{
                                  VectorIndexMeta{"v" + std::to_string(pick(3)), {pick(3)}, VectorIndexType::IvfPq, 2,
                                                  {0.25f, -1.5f}, {pick(3)}, 2}});
      default:
        return pick(3) == 0 ? MetadataOp(ops::DropGraphIndex{"g"})
                            : MetadataOp(ops::UpdateGraphIndex{fixtures::graph_index("g", {pick(3)})});
    }
  }

  std::uint64_t pick(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }

 private:
  std::string family() { return pick(2) == 0 ? "a" : "b"; }
  ShardStatus status() { return static_cast<ShardStatus>(pick(5)); }
  std::uint64_t random_shard(const MetadataState& s) {
    if (s.shards.empty() || pick(8) == 0) return 1 + pick(s.next_shard_id + 2);
    auto it = s.shards.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(pick(s.shards.size())));
    return it->first;
  }

  std::mt19937_64 rng_;
};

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

void clear_creation_times(MetadataState& s) {
  for (auto& [name, cf] : s.column_families) cf.created_at = 0;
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
    clear_creation_times(direct);
    clear_creation_times(replica);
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
