// SpFreshIndex: configuration checks, training, the maintenance of each insert (compaction,
// splits, including a list of equal vectors), search edge cases, snapshots and the legacy form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/vector/spfresh.h"
#include "test_data.h"
#include "vsst_test_util.h"

namespace zududor::engine::vector {
namespace {

using test_util::le32;
using test_util::le64;

// Exercises the in-memory index on its own, from config checks through training and list
// maintenance to its snapshot and legacy byte forms. Before training a search is exact; training
// builds the lists, and later inserts may compact or split the list they land in. This helper
// exposes the two settings that steer that maintenance. A split threshold of 0 has the limit
// derived from the index size, and a large threshold or ratio switches a step off so that a test
// can watch the other one alone.
SpFreshConfig config_of(std::uint64_t dim, std::uint64_t split_threshold = 0, float ratio = 0.3f) {
  SpFreshConfig c = SpFreshConfig::defaults_for(dim, DistanceMetric::L2);
  c.nlist = 4;
  c.nprobe = 4;
  c.pq.num_centroids = 16;
  c.pq.max_iter = 5;
  c.max_iter = 10;
  c.split_threshold = split_threshold;
  c.compact_delete_ratio = ratio;
  return c;
}

// Dereferences the result unchecked, so it is only for configs that pass validation; the refusal
// test calls create() itself.
std::unique_ptr<SpFreshIndex> make(const SpFreshConfig& c) { return std::move(*SpFreshIndex::create(c)); }

// Keeps the order of the hits, so comparing the ids also checks the ranking.
std::vector<std::uint64_t> ids_of(const std::vector<Neighbor>& hits) {
  std::vector<std::uint64_t> ids;
  for (const Neighbor& n : hits) ids.push_back(n.id);
  return ids;
}

TEST(SpFreshConfigTest, CreationRefusesWhatCannotWorkOrBeStored) {
  const SpFreshConfig good = config_of(8);
  struct Case {
    const char* what;
    std::function<void(SpFreshConfig&)> change;
    const char* error;
  };
  // The "both" row breaks two rules and expects the dimension message, which fixes the order of
  // the checks. The 256-subspace row raises the dimension to 1024, which 256 divides, so that the
  // code length is the only thing wrong. Its upper bound is 255 because that is the largest length
  // one byte holds.
  const Case cases[] = {
      {"pq dim", [](SpFreshConfig& c) { c.pq.dim = 16; }, "IVF dim (8) must match PQ dim (16)"},
      {"nlist", [](SpFreshConfig& c) { c.nlist = 0; }, "nlist must be > 0"},
      {"both", [](SpFreshConfig& c) { c.nlist = 0; c.pq.dim = 16; }, "IVF dim (8) must match PQ dim (16)"},
      {"nprobe", [](SpFreshConfig& c) { c.nprobe = 0; }, "nprobe must be > 0"},
      {"256 subspaces", [](SpFreshConfig& c) { c.dim = c.pq.dim = 1024; c.pq.num_sub = 256; },
       "PQ num_sub (256) must be between 1 and 255: codes are stored with a one-byte length"},
      {"no subspace", [](SpFreshConfig& c) { c.pq.num_sub = 0; },
       "PQ num_sub (0) must be between 1 and 255: codes are stored with a one-byte length"},
  };
  for (const Case& c : cases) {
    // Starts from a fresh copy, so the changes of one row do not leak into the next.
    SpFreshConfig config = good;
    c.change(config);
    auto made = SpFreshIndex::create(config);
    ASSERT_FALSE(made) << c.what;
    EXPECT_EQ(made.error(), c.error) << c.what;
  }
  // The defaults always give a storable code whose subspaces divide the dimension.
  for (const std::uint64_t dim : {1u, 3u, 4u, 128u, 768u, 1024u, 1536u, 4096u}) {
    const SpFreshConfig d = SpFreshConfig::defaults_for(dim, DistanceMetric::Cosine);
    EXPECT_TRUE(d.validate()) << dim;
    EXPECT_LE(d.pq.num_sub, 255u) << dim;
    EXPECT_EQ(dim % d.pq.num_sub, 0u) << dim;
  }
  // 1024 and 1536 give subspaces of 8 dimensions each, and 128 gives subspaces of 4.
  EXPECT_EQ(SpFreshConfig::defaults_for(1024, DistanceMetric::L2).pq.num_sub, 128u);
  EXPECT_EQ(SpFreshConfig::defaults_for(1536, DistanceMetric::L2).pq.num_sub, 192u);
  EXPECT_EQ(SpFreshConfig::defaults_for(128, DistanceMetric::L2).pq.num_sub, 32u);
}

TEST(SpFreshConfigTest, JsonRoundTripsInOrderAndReadsTheArrayForm) {
  SpFreshConfig c = config_of(8, 5);
  c.merge_threshold = 2;
  c.compact_delete_ratio = 0.3f;
  const std::string text = c.to_json();
  // Fixes the field order as well as the values, and 0.3f must print as 0.3 and not with the extra
  // digits it would have as a double.
  EXPECT_EQ(text,
            R"({"dim":8,"nlist":4,"nprobe":4,"metric":"L2","pq":{"dim":8,"num_sub":2,"num_centroids":16,"metric":"L2",)"
            R"("max_iter":5},"max_iter":10,"split_threshold":5,"merge_threshold":2,"compact_delete_ratio":0.3})");
  auto back = SpFreshConfig::from_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_json(), text);
  // The array form gives the same values by position, with the quantizer's as a nested array, so
  // writing it out again must yield the same text.
  auto array = SpFreshConfig::from_json(R"([8,4,4,"L2",[8,2,16,"L2",5],10,5,2,0.3])");
  ASSERT_TRUE(array) << array.error().to_string();
  EXPECT_EQ(array->to_json(), text);
  // JSON has no infinity, so it is written as null, and null is read back as NaN. An infinite
  // ratio therefore does not survive a round trip.
  c.compact_delete_ratio = std::numeric_limits<float>::infinity();
  EXPECT_NE(c.to_json().find("\"compact_delete_ratio\":null"), std::string::npos);
  auto nan = SpFreshConfig::from_json(c.to_json());
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->compact_delete_ratio));
  // Fields left out are an error and are not filled with defaults.
  EXPECT_FALSE(SpFreshConfig::from_json(R"({"dim":8})"));
}

TEST(SpFreshTest, UntrainedSearchIsExactAndTrainingBuildsOneListPerVectorAtMost) {
  auto idx = make(config_of(4));
  EXPECT_EQ(idx->train().error(), "cannot train SPFresh on empty index");
  EXPECT_FALSE(idx->is_trained());
  ASSERT_TRUE(idx->insert(1, {0, 0, 0, 0}));
  ASSERT_TRUE(idx->insert(2, {1, 0, 0, 0}));
  ASSERT_TRUE(idx->insert(3, {5, 5, 5, 5}));
  EXPECT_EQ(idx->insert(4, {1, 2}).error(), "vector dimension mismatch");
  EXPECT_EQ(idx->search(std::vector<float>{1, 2}, 1, std::nullopt).error(), "query dimension mismatch");
  // The squared distances are 0.01 to id 2 and 0.81 to id 1, so id 2 comes first.
  EXPECT_EQ(ids_of(*idx->search(std::vector<float>{0.9f, 0, 0, 0}, 2, std::nullopt)), (std::vector<std::uint64_t>{2, 1}));
  EXPECT_FALSE(idx->remove(99));
  // Neither the rejected insert of id 4 nor the removal of the unknown id 99 changed the count.
  EXPECT_EQ(idx->len(), 3u);

  SpFreshConfig c = config_of(4);
  // More lists than vectors are asked for, so training has to settle for three.
  c.nlist = 256;
  auto big = make(c);
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(big->insert(i, {float(i), 0, 0, 0}));
  ASSERT_TRUE(big->train());
  EXPECT_EQ(big->num_lists(), 3u);
  EXPECT_TRUE(big->check_invariants()) << big->check_invariants().error();
}

TEST(SpFreshTest, SplitThresholds) {
  // The derived limits fit four times the average list size with a floor of 32. 1000 vectors in 10
  // lists give 4 * 100 = 400; 50 in 10 give 20, raised to 32. Zero lists must not lead to a
  // division by zero, and an explicit 7 is taken as it is.
  EXPECT_EQ(effective_split_threshold(0, 1000, 10), 400u);
  EXPECT_EQ(effective_split_threshold(0, 50, 10), 32u);
  EXPECT_EQ(effective_split_threshold(0, 10, 0), 32u);
  EXPECT_EQ(effective_split_threshold(7, 1000, 10), 7u);
}

TEST(SpFreshTest, AnInsertBeyondTheThresholdSplitsItsList) {
  SpFreshConfig c = config_of(4, 3);
  c.nlist = 1;
  auto idx = make(c);
  ASSERT_TRUE(idx->insert(0, {0, 0, 0, 0}));
  ASSERT_TRUE(idx->train());
  ASSERT_EQ(idx->num_lists(), 1u);
  // Ids 1 and 3 land near x = 10, while id 2 joins id 0 at x = 0. The third insert brings the only
  // list to four members, one over the threshold, and it splits once into these two groups.
  for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(idx->insert(i, {float(i % 2) * 10, 0, 0, float(i)}));
  EXPECT_EQ(idx->num_lists(), 2u);
  EXPECT_EQ(idx->counters().split_count, 1u);
  EXPECT_TRUE(idx->check_invariants()) << idx->check_invariants().error();
  // The query equals the vector of id 3, and a width of 2 probes both lists, so the result does
  // not depend on which half it went to.
  const auto hits = *idx->search(std::vector<float>{10, 0, 0, 3}, 1, 2);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, 3u);
}

// 2-means cannot separate equal vectors; the list is cut by count, so no list is left empty and
// every vector is still found.
TEST(SpFreshTest, AListOfEqualVectorsSplitsByCount) {
  SpFreshConfig c = config_of(4, 3);
  c.nlist = 1;
  auto idx = make(c);
  const std::vector<float> same{1, 2, 3, 4};
  ASSERT_TRUE(idx->insert(0, same));
  ASSERT_TRUE(idx->train());
  for (std::uint64_t i = 1; i < 40; ++i) ASSERT_TRUE(idx->insert(i, same));
  EXPECT_GT(idx->counters().split_count, 0u);
  EXPECT_TRUE(idx->check_invariants()) << idx->check_invariants().error();
  const SpFreshSnapshot snap = idx->snapshot_for_persist();
  // The postings are expected to have one entry per list that has members, so equal numbers mean
  // that no list is empty.
  EXPECT_EQ(snap.postings.size(), snap.num_lists) << "a list was left empty";
  // Asks for all 40 vectors over all lists; a member lost in a split would make the result
  // shorter.
  const auto hits = *idx->search(same, 40, snap.num_lists);
  EXPECT_EQ(hits.size(), 40u);
}

TEST(SpFreshTest, CompactionAtTheDeleteRatio) {
  // The split threshold of 1000 is out of reach, which leaves compaction as the only maintenance
  // at work.
  SpFreshConfig c = config_of(4, 1000, 0.5f);
  c.nlist = 1;
  auto idx = make(c);
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(idx->insert(i, {float(i), 0, 0, 0}));
  ASSERT_TRUE(idx->train());
  ASSERT_TRUE(idx->remove(0));
  ASSERT_TRUE(idx->remove(1));
  // 1 live and 2 deleted; the next insert makes 4 entries with 2 deleted: ratio 0.5.
  ASSERT_TRUE(idx->insert(7, {7, 0, 0, 0}));
  // 2 deleted of 4 is exactly the ratio of 0.5, so reaching the limit is enough and it need not be
  // exceeded.
  EXPECT_EQ(idx->counters().compaction_count, 1u);
  const SpFreshSnapshot snap = idx->snapshot_for_persist();
  ASSERT_EQ(snap.postings.size(), 1u);
  // Ids 2 and 7 are left; the deleted entries of 0 and 1 are gone from the list.
  EXPECT_EQ(snap.postings[0].second.size(), 2u);
  EXPECT_TRUE(idx->check_invariants());

  // Ratio 0 compacts at every trained insert.
  c.compact_delete_ratio = 0.0f;
  // Nothing is deleted here, yet a share of 0 already reaches a ratio of 0. The three inserts
  // after training count, and the one before it does not.
  auto always = make(c);
  ASSERT_TRUE(always->insert(0, {0, 0, 0, 0}));
  ASSERT_TRUE(always->train());
  for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(always->insert(i, {float(i), 0, 0, 0}));
  EXPECT_EQ(always->counters().compaction_count, 3u);
}

TEST(SpFreshTest, ReplacingAndRemovingKeepOneLiveEntryPerId) {
  // The deleted share cannot exceed 1, so a ratio of 2 never triggers compaction. Outdated entries
  // stay in the lists, and the search has to skip them itself.
  auto idx = make(config_of(4, 1000, 2.0f));
  const auto data = testing::clustered(200, 4, 4, 3);
  for (std::uint64_t i = 0; i < data.size(); ++i) ASSERT_TRUE(idx->insert(i, data[i]));
  ASSERT_TRUE(idx->train());
  // Ids 0 to 49 take over the vectors of 199 down to 150. Id 0 now equals id 199, and the count
  // stays at 200 because these are replacements.
  for (std::uint64_t i = 0; i < 50; ++i) ASSERT_TRUE(idx->insert(i, data[199 - i]));
  EXPECT_EQ(idx->len(), 200u);
  for (std::uint64_t i = 50; i < 80; ++i) ASSERT_TRUE(idx->remove(i));
  EXPECT_TRUE(idx->check_invariants()) << idx->check_invariants().error();
  // Asks for 200 hits over all four lists, so an outdated or removed entry would have its chance
  // to appear.
  const auto hits = *idx->search(data[199], 200, 4);
  std::set<std::uint64_t> seen;
  for (const Neighbor& n : hits) {
    EXPECT_TRUE(seen.insert(n.id).second) << "id " << n.id << " returned twice";
    EXPECT_FALSE(n.id >= 50 && n.id < 80) << "removed id " << n.id << " returned";
  }
  EXPECT_EQ(idx->get_vector(0), data[199]);
  EXPECT_FALSE(idx->get_vector(60));
}

TEST(SpFreshTest, SearchWidths) {
  auto idx = make(config_of(4));
  const auto data = testing::clustered(100, 4, 4, 5);
  for (std::uint64_t i = 0; i < data.size(); ++i) ASSERT_TRUE(idx->insert(i, data[i]));
  ASSERT_TRUE(idx->train());
  // Asking for no hits or probing no lists is a valid search with an empty result, not an error.
  EXPECT_TRUE(idx->search(data[0], 0, std::nullopt)->empty());
  EXPECT_TRUE(idx->search(data[0], 5, 0)->empty());
  // Probing more lists than there are probes them all: exactly the 4·k best codes re-ranked.
  const auto all = *idx->search(data[0], 5, 1000);
  EXPECT_EQ(all.size(), 5u);
  EXPECT_TRUE(testing::sorted_by_distance(all));
  // The query is the stored vector of id 0, so re-ranking with raw vectors gives it distance zero
  // and the first place.
  EXPECT_EQ(all[0].id, 0u);
}

TEST(SpFreshTest, SnapshotRoundTripGivesTheSameIndex) {
  // A split threshold of 20 makes the 200 later inserts split lists, so the snapshot holds more
  // than training alone produced.
  auto idx = make(config_of(8, 20));
  const auto data = testing::clustered(300, 8, 6, 7);
  for (std::uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(idx->insert(i, data[i]));
  ASSERT_TRUE(idx->train());
  for (std::uint64_t i = 100; i < 300; ++i) ASSERT_TRUE(idx->insert(i, data[i]));
  // Removes 43 ids and leaves 257, so the copy must also get deletions right.
  for (std::uint64_t i = 0; i < 300; i += 7) ASSERT_TRUE(idx->remove(i));
  auto copy = SpFreshIndex::from_snapshot(idx->snapshot_for_persist());
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ((*copy)->len(), idx->len());
  EXPECT_EQ((*copy)->counters(), idx->counters());
  EXPECT_EQ((*copy)->num_lists(), idx->num_lists());
  EXPECT_TRUE((*copy)->check_invariants());
  for (std::size_t q = 0; q < 20; ++q) {
    // Probing just 3 lists makes the result depend on the centroids and on list membership, not
    // only on the vectors.
    EXPECT_EQ(*(*copy)->search(data[q * 13], 10, 3), *idx->search(data[q * 13], 10, 3)) << q;
  }
}

TEST(SpFreshTest, InconsistentSnapshotsAreCorruptionNotACrash) {
  auto idx = make(config_of(4));
  const auto data = testing::clustered(50, 4, 3, 9);
  for (std::uint64_t i = 0; i < data.size(); ++i) ASSERT_TRUE(idx->insert(i, data[i]));
  ASSERT_TRUE(idx->train());
  const SpFreshSnapshot good = idx->snapshot_for_persist();
  struct Case {
    const char* what;
    std::function<void(SpFreshSnapshot&)> damage;
  };
  // Each row damages one field and leaves the rest consistent. Training made at most 4 lists, so
  // posting 1000 and list 77 in the id map are out of range. The count of 2^40 has to be refused
  // before anything is sized by it.
  const Case cases[] = {
      {"short centroids", [](SpFreshSnapshot& s) { s.centroids.pop_back(); }},
      {"too many lists", [](SpFreshSnapshot& s) { s.num_lists = 1ull << 40; }},
      {"posting out of range", [](SpFreshSnapshot& s) { s.postings.back().first = 1000; }},
      {"short code", [](SpFreshSnapshot& s) { s.postings[0].second[0].code.pop_back(); }},
      {"id map out of range", [](SpFreshSnapshot& s) { s.id_map[0].second = 77; }},
      {"short vector", [](SpFreshSnapshot& s) { s.vectors[0].second.pop_back(); }},
  };
  for (const Case& c : cases) {
    // Damages a copy, so that the good snapshot serves the next row unchanged.
    SpFreshSnapshot s = good;
    c.damage(s);
    auto made = SpFreshIndex::from_snapshot(std::move(s));
    ASSERT_FALSE(made) << c.what;
    EXPECT_TRUE(made.error().starts_with("Corruption: ")) << c.what << ": " << made.error();
  }
  // An undecodable quantizer leaves an untrained index over the same vectors.
  SpFreshSnapshot no_pq = good;
  no_pq.pq_bytes = "junk";
  auto untrained = SpFreshIndex::from_snapshot(std::move(no_pq));
  ASSERT_TRUE(untrained);
  EXPECT_EQ((*untrained)->len(), 50u);
  // The raw vectors are still there, so an exact search finds id 3 from its own vector.
  EXPECT_EQ((*untrained)->search(data[3], 1, std::nullopt)->at(0).id, 3u);
}

// Lays out the legacy byte form of a snapshot with the test's own code.
std::string legacy_bytes(const SpFreshSnapshot& s) {
  // Starts with four magic bytes, a 32-bit number and the config text behind its length. The
  // vectors follow without a length of their own, so a reader needs the dimension from the config
  // to find where one ends.
  const std::string config = s.config.to_json();
  std::string out = "SPFR" + le32(1) + le32(config.size()) + config;
  out.push_back(s.trained ? 1 : 0);
  out += le64(s.vectors.size());
  for (const auto& [id, v] : s.vectors) {
    out += le64(id);
    for (const float x : v) out += test_util::f32(x);
  }
  // The untrained form ends after the vectors; the fields below exist only for a trained index.
  if (!s.trained) return out;
  out += le32(s.num_lists) + le64(s.centroids.size());
  for (const float x : s.centroids) out += test_util::f32(x);
  out += le64(s.pq_bytes->size()) + *s.pq_bytes;
  out += le32(s.num_lists);
  // List numbers are not written, so the position alone identifies a list. A list absent from the
  // snapshot still needs a zero count, otherwise the lists after it would shift down by one.
  for (std::uint32_t p = 0; p < s.num_lists; ++p) {
    const auto it = std::find_if(s.postings.begin(), s.postings.end(), [p](const auto& e) { return e.first == p; });
    if (it == s.postings.end()) {
      out += le64(0);
      continue;
    }
    out += le64(it->second.size());
    for (const PostingEntry& e : it->second) {
      out += le64(e.id) + le32(e.code.size());
      out.append(e.code.begin(), e.code.end());
    }
  }
  out += le64(s.id_map.size());
  // The list number takes eight bytes here, while the id map in the vector SST metadata uses four.
  for (const auto& [id, p] : s.id_map) out += le64(id) + le64(p);
  return out + le64(s.counters.split_count) + le64(s.counters.merge_count) + le64(s.counters.compaction_count);
}

TEST(SpFreshTest, LegacyBytes) {
  EXPECT_EQ(SpFreshIndex::from_bytes("SPF").error(), "invalid SpFreshIndex magic");
  // The number after the magic is present but the config length is not, so the second 32-bit read
  // hits the end.
  EXPECT_EQ(SpFreshIndex::from_bytes("SPFR" + le32(0)).error(), "unexpected EOF reading u32");
  // Announces 50 bytes of config and supplies one.
  EXPECT_EQ(SpFreshIndex::from_bytes("SPFR" + le32(0) + le32(50) + "{").error(), "unexpected EOF reading config");
  const std::string bad_config = "{\"dim\":1}";
  EXPECT_TRUE(SpFreshIndex::from_bytes("SPFR" + le32(0) + le32(bad_config.size()) + bad_config + '\0')
                  .error()
                  .starts_with("config deserialize: "));

  auto idx = make(config_of(4, 10));
  const auto data = testing::clustered(60, 4, 3, 11);
  for (std::uint64_t i = 0; i < 20; ++i) ASSERT_TRUE(idx->insert(i, data[i]));
  SpFreshSnapshot untrained = idx->snapshot_for_persist();
  // Bytes after the last field are ignored.
  auto read = SpFreshIndex::from_bytes(legacy_bytes(untrained) + "trailing");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)->len(), 20u);
  EXPECT_FALSE((*read)->is_trained());

  ASSERT_TRUE(idx->train());
  // With a threshold of 10 the lists have to split, so the legacy form is also read back with
  // split counters and lists added after training.
  for (std::uint64_t i = 20; i < 60; ++i) ASSERT_TRUE(idx->insert(i, data[i]));
  const std::string trained = legacy_bytes(idx->snapshot_for_persist());
  auto back = SpFreshIndex::from_bytes(trained);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE((*back)->is_trained());
  EXPECT_EQ((*back)->counters(), idx->counters());
  EXPECT_EQ(*(*back)->search(data[5], 5, 4), *idx->search(data[5], 5, 4));
  // Every truncation is an error text, never a crash.
  for (std::size_t cut = 0; cut < trained.size(); cut += 7) {
    EXPECT_FALSE(SpFreshIndex::from_bytes(trained.substr(0, cut))) << cut;
  }
}

}  // namespace
}  // namespace zududor::engine::vector
