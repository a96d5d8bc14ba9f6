#include "engine/vector/hnsw.h"
#include "engine/vector/hnsw_select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "hnsw_internals.h"
#include "test_data.h"
#include "util/random.h"

namespace zududor::engine::vector {

namespace {

HnswConfig config(std::size_t dim, DistanceMetric metric = DistanceMetric::L2, std::size_t m = 8) {
  return {dim, m, 2 * m, 64, 32, metric};
}

std::unique_ptr<HnswIndex> make(const HnswConfig& c) {
  random::thread_engine().seed(11);
  return std::move(*HnswIndex::create(c));
}

TEST(HnswTest, RefusesMBelowTwo) {
  for (std::size_t m : {0u, 1u}) {
    EXPECT_EQ(HnswIndex::create(config(4, DistanceMetric::L2, m)).error(), "m must be >= 2");
  }
  EXPECT_TRUE(HnswIndex::create(config(4, DistanceMetric::L2, 2)));
}

// Link counts come from creation requests: a graph the index accepts must take vectors, so the
// sizes a node's links would need beyond any use are refused up front.
TEST(HnswTest, EveryAcceptedLinkCountTakesVectors) {
  constexpr std::size_t kHuge = 4294967295;  // the largest a request can ask for
  struct Case {
    std::size_t m, m_max0;
    bool accepted;
  };
  const Case cases[] = {{kHuge, 2 * kHuge, false}, {16, kHuge, false}, {kHuge, 32, false}, {16, 32, true},
                        {10000, 20000, true}, {10001, 20002, false}, {16, 20001, false}};
  for (const Case& c : cases) {
    HnswConfig cfg = config(4);
    cfg.m = c.m;
    cfg.m_max0 = c.m_max0;
    auto made = HnswIndex::create(cfg);
    if (made) {
      for (std::uint64_t id = 0; id < 3; ++id) ASSERT_TRUE((*made)->insert(id, {float(id), 0, 0, 0}));
      EXPECT_EQ((*made)->search(std::vector<float>{0, 0, 0, 0}, 3, std::nullopt)->size(), 3u);
    }
    EXPECT_EQ(made.has_value(), c.accepted) << c.m << " " << c.m_max0;
  }
}

TEST(HnswTest, LevelDrawIsCapped) {
  EXPECT_EQ(HnswIndex::level_for(0.0, 16), HnswIndex::kMaxLevel);  // -ln 0 is infinite
  EXPECT_EQ(HnswIndex::level_for(1e-300, 2), HnswIndex::kMaxLevel);
  EXPECT_EQ(HnswIndex::level_for(0.5, 16), 0u);
  EXPECT_EQ(HnswIndex::level_for(1.0 / 16.0, 16), 1u);
  EXPECT_EQ(HnswIndex::level_for(1.0 / 300.0, 16), 2u);
  EXPECT_EQ(HnswIndex::level_for(std::nan(""), 16), 0u);
}

TEST(HnswTest, FirstInsertReplaceAndRemove) {
  auto idx = make(config(3));
  EXPECT_TRUE(idx->search(std::vector<float>{1, 2, 3}, 5, std::nullopt)->empty());
  ASSERT_TRUE(idx->insert(7, {1, 2, 3}));
  EXPECT_EQ(idx->entry_point(), 7u);
  EXPECT_EQ(idx->max_level(), idx->level_of(7));
  EXPECT_EQ(*idx->search(std::vector<float>{0, 0, 0}, 5, std::nullopt), (std::vector<Neighbor>{{7, 14.0f}}));

  ASSERT_TRUE(idx->insert(7, {4, 5, 6}));  // replaces
  EXPECT_EQ(idx->len(), 1u);
  EXPECT_EQ(idx->get_vector(7), (std::vector<float>{4, 5, 6}));

  EXPECT_FALSE(idx->remove(8));
  EXPECT_TRUE(idx->remove(7));
  EXPECT_FALSE(idx->remove(7));
  EXPECT_EQ(idx->entry_point(), std::nullopt);
  EXPECT_EQ(idx->max_level(), 0u);
  EXPECT_TRUE(idx->search(std::vector<float>{1, 2, 3}, 5, std::nullopt)->empty());
  EXPECT_EQ(idx->get_vector(7), std::nullopt);
}

TEST(HnswTest, DimensionChecks) {
  auto idx = make(config(3));
  EXPECT_EQ(idx->insert(1, {1, 2}).error(), "vector dimension mismatch");
  EXPECT_EQ(idx->len(), 0u);
  EXPECT_EQ(idx->search(std::vector<float>{1, 2, 3, 4}, 1, std::nullopt).error(), "query dimension mismatch");
  ASSERT_TRUE(idx->insert(1, {1, 2, 3}));
  EXPECT_EQ(idx->search(std::vector<float>{1}, 1, std::nullopt).error(), "query dimension mismatch");
}

TEST(HnswTest, SearchSizesAndOrderUnderEveryMetric) {
  const auto data = testing::clustered(200, 8, 5, 21);
  for (const DistanceMetric metric : {DistanceMetric::L2, DistanceMetric::Cosine, DistanceMetric::InnerProduct}) {
    auto idx = make(config(8, metric));
    for (std::size_t i = 0; i < data.size(); ++i) ASSERT_TRUE(idx->insert(i, data[i]));
    const auto& q = data[3];
    EXPECT_TRUE(idx->search(q, 0, std::nullopt)->empty());
    const auto three = *idx->search(q, 3, 1);  // ef below k: the result set holds k
    EXPECT_EQ(three.size(), 3u);
    const auto hits = *idx->search(q, 10, 50);
    ASSERT_EQ(hits.size(), 10u);
    EXPECT_TRUE(testing::sorted_by_distance(hits)) << metric.name();
    for (const auto& h : hits) EXPECT_EQ(h.distance, metric.distance(q, data[h.id]));
    // A huge k neither overflows nor reserves memory: the walk keeps every node it reaches.
    const auto all = *idx->search(q, std::numeric_limits<std::size_t>::max(), std::nullopt);
    EXPECT_LE(all.size(), data.size());
    EXPECT_GE(all.size(), 10u);
    EXPECT_TRUE(testing::sorted_by_distance(all));
  }
}

TEST(HnswTest, RemovalKeepsStructureAndReelectsTheEntryPoint) {
  const auto data = testing::clustered(400, 8, 8, 22);
  auto idx = make(config(8, DistanceMetric::L2, 4));
  for (std::size_t i = 0; i < data.size(); ++i) ASSERT_TRUE(idx->insert(i, data[i]));
  ASSERT_TRUE(idx->check_invariants());
  // Remove the entry point repeatedly: the new one is always a node of the highest level left.
  std::set<std::uint64_t> removed;
  for (int round = 0; round < 20; ++round) {
    const auto entry = *idx->entry_point();
    ASSERT_TRUE(idx->remove(entry));
    removed.insert(entry);
    std::size_t top = 0;
    for (std::size_t i = 0; i < data.size(); ++i) top = std::max(top, idx->level_of(i).value_or(0));
    EXPECT_EQ(idx->max_level(), top);
    EXPECT_EQ(idx->level_of(*idx->entry_point()), top);
    ASSERT_TRUE(idx->check_invariants());
  }
  // Remove most of the rest (enough to trigger slot reuse), insert new ids, keep searching.
  for (std::size_t i = 0; i < 300; ++i) {
    EXPECT_EQ(idx->remove(i), !removed.contains(i));
    removed.insert(i);
  }
  ASSERT_TRUE(idx->check_invariants());
  for (std::size_t i = 1000; i < 1300; ++i) ASSERT_TRUE(idx->insert(i, data[i - 1000]));
  ASSERT_TRUE(idx->check_invariants());
  EXPECT_EQ(idx->len(), 400 - removed.size() + 300);
  // Reused slots never surface removed ids, and every distance belongs to the id returned.
  const auto hits = *idx->search(data[5], 20, 64);
  ASSERT_EQ(hits.size(), 20u);
  for (const auto& h : hits) {
    EXPECT_FALSE(removed.contains(h.id));
    const auto& v = h.id >= 1000 ? data[h.id - 1000] : data[h.id];
    EXPECT_EQ(h.distance, DistanceMetric(DistanceMetric::L2).distance(data[5], v));
  }
}

// The selection rule stated plainly: candidates nearest first, each kept only when strictly
// nearer to the base than to every kept one, until m are kept; then the discarded ones, nearest
// first, fill the list up to m. `shadower[i]`: the first kept candidate that shadows candidate i.
std::vector<std::size_t> plain_rule(DistanceMetric metric, const std::vector<std::vector<float>>& cands,
                                    const std::vector<float>& to_base, std::size_t m,
                                    std::map<std::size_t, std::size_t>* shadower = nullptr) {
  std::vector<std::size_t> kept;
  std::vector<std::size_t> discarded;
  for (std::size_t i = 0; i < cands.size() && kept.size() < m; ++i) {
    bool keep = true;
    for (const std::size_t r : kept) {
      if (to_base[i] < metric.distance(cands[i], cands[r])) continue;
      if (shadower != nullptr) (*shadower)[i] = r;
      keep = false;
      break;
    }
    (keep ? kept : discarded).push_back(i);
  }
  for (std::size_t i = 0; i < discarded.size() && kept.size() < m; ++i) kept.push_back(discarded[i]);
  std::sort(kept.begin(), kept.end());
  return kept;
}

TEST(HnswTest, SelectionMatchesThePlainRule) {
  const std::vector<float> base = {0.5f, -0.25f, 1.0f, 0.0f};
  std::mt19937 rng(5);
  NeighborSelector selector;
  for (const DistanceMetric metric : {DistanceMetric::L2, DistanceMetric::Cosine, DistanceMetric::InnerProduct}) {
    for (const std::size_t n : {1u, 5u, 20u, 33u, 120u}) {
      for (const std::size_t m : {1u, 4u, 16u, 32u}) {
        SCOPED_TRACE(::testing::Message() << metric.name() << " n=" << n << " m=" << m);
        // Clustered candidates with duplicates, so that shadowing, ties and fill-up all occur.
        auto cands = testing::clustered(n, 4, 3, rng());
        if (n > 4) cands[3] = cands[1];
        std::vector<float> to_base(n);
        for (std::size_t i = 0; i < n; ++i) to_base[i] = metric.distance(base, cands[i]);
        std::vector<std::size_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return to_base[a] < to_base[b]; });
        std::vector<std::vector<float>> sorted;
        std::vector<float> dist;
        std::vector<const float*> rows;
        for (const auto i : order) {
          sorted.push_back(cands[i]);
          dist.push_back(to_base[i]);
        }
        for (const auto& v : sorted) rows.push_back(v.data());
        std::vector<std::uint8_t> choice;
        selector.select(metric, 4, dist, rows, m, choice);
        std::vector<std::size_t> chosen;
        for (std::size_t i = 0; i < n; ++i) {
          if (choice[i] != NeighborSelector::kLeftOut) chosen.push_back(i);
        }
        std::map<std::size_t, std::size_t> first_shadower;
        EXPECT_EQ(chosen, plain_rule(metric, sorted, dist, m, &first_shadower));
        for (std::size_t i = 0; i < n; ++i) {
          if (choice[i] == NeighborSelector::kFilledIn) {
            EXPECT_EQ(selector.shadowers()[i], first_shadower.at(i)) << "candidate " << i;
          }
        }
        const std::vector<std::uint32_t> shadowers(selector.shadowers().begin(), selector.shadowers().end());
        // From the distances' keys (exact for one candidate), the same choice.
        std::vector<std::uint16_t> keys;
        for (const float d : dist) keys.push_back(distance_key(d));
        std::vector<std::uint8_t> by_keys;
        selector.select_by_keys(metric, base, keys, n / 2, dist[n / 2], rows, m, by_keys);
        EXPECT_EQ(by_keys, choice);
        // A kept candidate joining the others, whose decisions are known: the same choice.
        for (std::size_t j = 0; j < n; ++j) {
          if (choice[j] != NeighborSelector::kKept) continue;
          std::vector<float> others_dist;
          std::vector<const float*> others_rows;
          for (std::size_t i = 0; i < n; ++i) {
            if (i == j) continue;
            others_dist.push_back(dist[i]);
            others_rows.push_back(rows[i]);
          }
          std::vector<std::uint8_t> others;
          selector.select(metric, 4, others_dist, others_rows, m, others);
          if (n - 1 > m) continue;  // the decisions given must cover every candidate
          // What the rule decided without candidate j, counting j's place.
          std::vector<std::uint32_t> shadowed_before(n, NeighborSelector::kNoShadower);
          for (std::size_t i = 0; i < n; ++i) {
            if (i == j) continue;
            const std::uint32_t by = selector.shadowers()[i < j ? i : i - 1];
            if (by != NeighborSelector::kNoShadower) shadowed_before[i] = by < j ? by : by + 1;
          }
          std::vector<std::uint8_t> joined;
          selector.select_by_keys(metric, base, keys, j, dist[j], rows, m, joined, shadowed_before);
          EXPECT_EQ(joined, choice) << "joining candidate " << j;
          for (std::size_t i = 0; i < n; ++i) {
            if (choice[i] == NeighborSelector::kFilledIn) {
              EXPECT_EQ(selector.shadowers()[i], shadowers[i]) << "joining candidate " << j << ", candidate " << i;
            }
          }
          // With the joining candidate's distances to some others given: the same choice.
          std::vector<float> from_joining(n, 0.0f);
          std::vector<std::uint8_t> have(n, 0);
          for (std::size_t i = 0; i < n; i += 2) {
            from_joining[i] = metric.distance(sorted[j], sorted[i]);
            have[i] = i != j;
          }
          selector.select_by_keys(metric, base, keys, j, dist[j], rows, m, joined, shadowed_before, from_joining, have);
          EXPECT_EQ(joined, choice) << "joining candidate " << j << ", distances given";
        }
      }
    }
  }
}

// Links joining full lists are decided from the recorded decisions, and the walks of insert
// measure ahead. After inserts, removals (stale links, repairs, sweeps) and re-inserts the graph
// must be the one that full selections and plain walks build, and every recorded decision must
// still equal a fresh selection (check_invariants).
TEST(HnswTest, RecordedLinkDecisionsGiveTheFullSelectionsGraph) {
  const auto clustered = testing::clustered(900, 8, 12, 23);
  // Small integer coordinates: many exactly equal distances, where the rule's strict comparison
  // and the order of equal links matter.
  std::vector<std::vector<float>> grid(900, std::vector<float>(8));
  std::mt19937 rng(8);
  for (auto& v : grid) {
    for (auto& x : v) x = static_cast<float>(rng() % 4);
  }
  // Points around the corners of a simplex: distances differ only in their last bits, so most
  // recorded keys are equal and the exact distances decide.
  std::vector<std::vector<float>> near_ties(900, std::vector<float>(8));
  std::uniform_real_distribution<float> jitter(0.0f, 1e-3f);
  for (std::size_t i = 0; i < near_ties.size(); ++i) {
    for (auto& x : near_ties[i]) x = jitter(rng);
    near_ties[i][i % 8] += 10.0f;
  }
  for (const DistanceMetric metric : {DistanceMetric::L2, DistanceMetric::Cosine, DistanceMetric::InnerProduct}) {
   for (const auto* set : {&clustered, static_cast<const decltype(grid)*>(&grid), static_cast<const decltype(grid)*>(&near_ties)}) {
    const auto& data = *set;
    SCOPED_TRACE(std::string(metric.name()) + (set == &grid ? " grid" : set == &near_ties ? " near ties" : " clustered"));
    auto build = [&](bool incremental) {
      auto idx = make(config(8, metric, 4));  // same seed: same levels
      if (!incremental) {
        HnswInternals::decide_links_by_full_selection(*idx);
        HnswInternals::walk_without_look_ahead(*idx);
      }
      for (std::size_t i = 0; i < 600; ++i) EXPECT_TRUE(idx->insert(i, data[i]));
      EXPECT_TRUE(idx->check_invariants());
      for (std::size_t i = 0; i < 600; i += 3) EXPECT_TRUE(idx->remove(i));
      for (std::size_t i = 600; i < 900; ++i) EXPECT_TRUE(idx->insert(i, data[i]));
      EXPECT_TRUE(idx->check_invariants());
      for (std::size_t i = 0; i < 600; i += 3) EXPECT_TRUE(idx->insert(i, data[i]));  // ids come back
      EXPECT_TRUE(idx->check_invariants());
      EXPECT_EQ(idx->len(), 900u);
      return HnswInternals::links(*idx);
    };
    EXPECT_TRUE(build(true) == build(false));
   }
  }
}

// Node storage in chunks of a few nodes each: across many chunk growths, removals, sweeps and
// re-inserts, the index is the one that default storage gives.
TEST(HnswTest, ChunkedNodeStorageGivesTheSameIndex) {
  const auto data = testing::clustered(700, 16, 10, 5);
  auto build = [&](std::unique_ptr<HnswIndex> idx) {
    for (std::size_t i = 0; i < 500; ++i) EXPECT_TRUE(idx->insert(i, data[i]));
    for (std::size_t i = 0; i < 500; i += 2) EXPECT_TRUE(idx->remove(i));
    for (std::size_t i = 500; i < 700; ++i) EXPECT_TRUE(idx->insert(i, data[i]));
    for (std::size_t i = 0; i < 500; i += 4) EXPECT_TRUE(idx->insert(i, data[i]));
    EXPECT_TRUE(idx->check_invariants());
    std::vector<std::vector<Neighbor>> hits;
    for (std::size_t q = 0; q < 700; q += 7) hits.push_back(*idx->search(data[q], 10, 40));
    for (std::size_t i = 0; i < 700; ++i) {
      const auto v = idx->get_vector(i);
      EXPECT_EQ(v.has_value(), i >= 500 || i % 4 == 0 || i % 2 == 1) << i;
      if (v) {
        EXPECT_EQ(*v, data[i]) << i;
      }
    }
    return std::make_pair(HnswInternals::links(*idx), hits);
  };
  const auto wide = build(make(config(16)));
  random::thread_engine().seed(11);  // as make() does: the same levels
  auto small = HnswInternals::create_with_chunk_bytes(config(16), 1500);
  ASSERT_LE(HnswInternals::nodes_per_chunk(*small), 8u);
  const auto narrow = build(std::move(small));
  EXPECT_TRUE(wide.first == narrow.first);
  ASSERT_EQ(wide.second.size(), narrow.second.size());
  for (std::size_t q = 0; q < wide.second.size(); ++q) {
    ASSERT_EQ(wide.second[q].size(), narrow.second[q].size());
    for (std::size_t i = 0; i < wide.second[q].size(); ++i) {
      EXPECT_EQ(wide.second[q][i].id, narrow.second[q][i].id);
      EXPECT_EQ(wide.second[q][i].distance, narrow.second[q][i].distance);
    }
  }
}

// Blocks keep their contents and stay on cache-line boundaries through every growth; full chunks
// never move.
TEST(BlockChunksTest, GrowthKeepsBlocks) {
  struct Case {
    std::size_t block_bytes, chunk_bytes, slots;
  };
  for (const Case& c : {Case{64, 1000, 400}, Case{192, 5000, 700}, Case{4096, 9000, 50},
                        Case{704, BlockChunks::kDefaultChunkBytes, 13000}}) {
    SCOPED_TRACE(c.block_bytes);
    BlockChunks chunks(c.block_bytes, c.chunk_bytes);
    const std::size_t per_chunk = chunks.blocks_per_chunk();
    ASSERT_GE(per_chunk, 2u);
    auto fill = [&](std::uint32_t from, std::uint32_t to) {
      for (std::uint32_t s = from; s < to; ++s) {
        if (s == chunks.capacity()) chunks.grow();
        ASSERT_GT(chunks.capacity(), s);
        std::byte* b = chunks.block(s);
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(b) % 64, 0u);
        std::memset(b, static_cast<int>(s % 251), c.block_bytes);
        std::memcpy(b, &s, sizeof s);
      }
    };
    fill(0, static_cast<std::uint32_t>(c.slots));
    std::vector<std::byte*> before;
    for (std::uint32_t s = 0; s < c.slots; ++s) before.push_back(chunks.block(s));
    const auto total = static_cast<std::uint32_t>(c.slots + 2 * per_chunk + 1);
    fill(static_cast<std::uint32_t>(c.slots), total);
    const std::size_t full = c.slots / per_chunk * per_chunk;  // in full chunks before the growth
    for (std::uint32_t s = 0; s < total; ++s) {
      const std::byte* b = chunks.block(s);
      if (s < full) {
        ASSERT_EQ(b, before[s]) << s;
      }
      std::uint32_t stored;
      std::memcpy(&stored, b, sizeof stored);
      ASSERT_EQ(stored, s);
      ASSERT_EQ(b[c.block_bytes - 1], static_cast<std::byte>(s % 251)) << s;
    }
    EXPECT_LE(chunks.capacity(), (total / per_chunk + 1) * per_chunk);
  }
}

// Ids spread over the whole range and ids equal in their low or high 32 bits: every added id is
// found at its slot, no other id is, through growth and after clearing.
TEST(SlotTableTest, FindsEveryAddedIdAndNoOther) {
  std::vector<std::uint64_t> ids;
  for (std::uint64_t i = 0; i < 3000; ++i) {
    ids.push_back(i);
    ids.push_back(i << 32);
    ids.push_back(~i);
    ids.push_back(i * 0x9E3779B97F4A7C15ull);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const auto id_of = [&](std::uint32_t slot) { return ids[slot]; };
  SlotTable table;
  for (std::uint32_t s = 0; s < ids.size(); s += 2) table.insert(ids[s], s, id_of);
  EXPECT_EQ(table.size(), (ids.size() + 1) / 2);
  for (std::uint32_t s = 0; s < ids.size(); ++s) {
    const auto found = table.find(ids[s], id_of);
    if (s % 2 == 0) {
      ASSERT_EQ(found, std::optional<std::uint32_t>(s));
    } else {
      ASSERT_FALSE(found.has_value()) << ids[s];
    }
  }
  std::size_t seen = 0;
  table.for_each([&](std::uint32_t s) { seen += (s % 2 == 0); });
  EXPECT_EQ(seen, table.size());
  table.clear();
  EXPECT_FALSE(table.find(ids[0], id_of).has_value());
  table.insert(ids[1], 1, id_of);
  EXPECT_EQ(table.find(ids[1], id_of), std::optional<std::uint32_t>(1));
}

TEST(HnswTest, NanDistancesDoNotBreakSearch) {
  auto idx = make(config(2));
  for (std::uint64_t i = 0; i < 50; ++i) ASSERT_TRUE(idx->insert(i, {static_cast<float>(i), 1.0f}));
  ASSERT_TRUE(idx->insert(99, {std::nanf(""), 0.0f}));
  const auto hits = *idx->search(std::vector<float>{3.0f, 1.0f}, 51, 64);
  ASSERT_GE(hits.size(), 50u);
  EXPECT_EQ(hits[0].id, 3u);
  for (std::size_t i = 0; i + 1 < hits.size(); ++i) EXPECT_FALSE(std::isnan(hits[i].distance));  // NaN only last
  EXPECT_TRUE(idx->check_invariants());
}

}  // namespace
}  // namespace zududor::engine::vector
