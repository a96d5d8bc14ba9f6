// Random catalogue operations over a catalogue's current contents, for property tests: shard
// creations, splits and merges that often touch existing shards and often collide, and every
// other kind of operation.
#pragma once

#include <iterator>
#include <random>
#include <string>

#include "metadata/state.h"

namespace zududor::metadata::fixtures {

// Turns a seeded random engine and the catalogue state handed to `next` into one operation at a
// time, without changing that state; the caller applies the result and passes the updated state
// back in. Identifiers come from `random_shard` or from ranges just past the state's counters, and
// keys and names from very small sets, so operations often hit existing records. All draws go
// through `pick` and one engine, so a caller that uses `pick` or `key` for its own probes also
// shifts the operations that follow.
class OpGenerator {
 public:
  explicit OpGenerator(std::uint64_t seed) : rng_(seed) {}

  // Lengths run from 0 to `max_len` inclusive, and with five possible bytes the default allows
  // only 1 + 5 + 25 + 125 = 156 distinct keys, which makes equal boundaries common.
  std::string key(std::size_t max_len = 3) {
    // The explicit length 5 is needed because the text begins with a NUL, where a plain C string
    // would end. The bytes 0x80 and 0xff show up any comparison that treats key bytes as signed.
    static const std::string alphabet = std::string("\0" "ab\x80\xff", 5);
    std::string k(pick(max_len + 1), '\0');
    for (char& c : k) c = alphabet[pick(alphabet.size())];
    return k;
  }

  // Text fields hold UTF-8: only keys and targets are arbitrary bytes.
  std::string text() { return pick(2) == 0 ? "" : "t\xc3\xa9" + std::to_string(pick(9)); }

  // Of 21 equally likely slots, ten go to shard creation, split and merge (4, 3 and 3). The
  // operation need not be valid for `s`: refusals are part of the output.
  MetadataOp next(const MetadataState& s) {
    // With `next_shard_id` at 5, `1 + pick(id_space)` gives 1 to 7: ids possibly in use, the next
    // one, and two beyond it.
    const std::uint64_t id_space = s.next_shard_id + 2;
    switch (pick(21)) {
      case 0:
      case 1:
      case 2:
      case 3: {
        std::string start = key();
        std::string end = pick(4) == 0 ? "" : key();
        // An empty end means no upper bound and must stay last, so it is left out of the swap.
        // Equal non-empty keys pass through and give an empty range.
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
          // The appended byte puts the key above the start, but not always below the end: a shard
          // from empty to "a" gets split key "a", its own end.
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
          // An unbounded shard has no right neighbour; its empty end key would otherwise match the
          // family's first shard, whose start may be empty too. With a gap after the shard, the
          // random `right` stays.
          if (!it->second.end_key.empty() && next != s.shard_index.end()) right = next->second;
        }
        // The merged shard may reuse either input id, take the next id, or land on an arbitrary
        // one, each equally often.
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
        // With a creation time, as the proposing catalogue member stamps it.
        return pick(3) == 0 ? MetadataOp(ops::DropColumnFamily{family()})
                            : MetadataOp(ops::CreateColumnFamily{family(), static_cast<std::uint32_t>(pick(4)), {},
                                                                 static_cast<std::uint8_t>(pick(256)), pick(1000)});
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
      case 19:
        if (pick(2) == 0) return ops::CreateFirstShard{pick(3)};
        // Half of slot 19 ends up here, so graph index operations get one and a half slots.
        [[fallthrough]];
      default: {
        GraphIndexMeta graph;
        graph.index_name = "g";
        graph.node_ids = {pick(3)};
        return pick(3) == 0 ? MetadataOp(ops::DropGraphIndex{"g"}) : MetadataOp(ops::UpdateGraphIndex{graph});
      }
    }
  }

  // Results lie in 0 to n - 1. Zero returns early, which avoids a division by zero and consumes no
  // draw.
  std::uint64_t pick(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }

 private:
  std::string family() { return pick(2) == 0 ? "a" : "b"; }
  ShardStatus status() { return static_cast<ShardStatus>(pick(5)); }
  // An empty catalogue, or one draw in eight, gives an id that may not exist.
  std::uint64_t random_shard(const MetadataState& s) {
    if (s.shards.empty() || pick(8) == 0) return 1 + pick(s.next_shard_id + 2);
    auto it = s.shards.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(pick(s.shards.size())));
    return it->first;
  }

  std::mt19937_64 rng_;
};

}  // namespace zududor::metadata::fixtures
