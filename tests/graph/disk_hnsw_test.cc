// The disk HNSW index, its memory layer and its backend: the writes an insert or remove
// returns, exact search whatever the walk holds, quantized walks, and entry-point election.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engine/graph/edge_merge.h"
#include "engine/vector/disk_hnsw/backend_hnsw.h"
#include "engine/vector/disk_hnsw/index.h"
#include "engine/vector/disk_hnsw/memory_layer.h"
#include "util/coding.h"
#include "util/random.h"
#include "vector/test_data.h"

namespace zududor::engine::vector::disk_hnsw {
namespace {

// Node keys are the id as eight big-endian bytes, so comparing keys byte by byte orders them by
// id: id 1 is seven zero bytes and then a 1.
std::string be(std::uint64_t id) {
  std::string key;
  coding::put_fixed64_be(key, id);
  return key;
}

// A merge operand for a neighbour list is nine bytes, a tag and then the id it concerns. The tests
// below use tag 1 to add the id to the list and tag 2 to take it out.
std::string edit(std::uint8_t tag, std::uint64_t id) {
  std::string operand(1, static_cast<char>(tag));
  coding::put_fixed64(operand, id);
  return operand;
}

// m_max0 caps how many neighbours an insert lists. The small default lets a test work out the
// expected lists by hand.
DiskHnswConfig config_2d(std::uint64_t m_max0 = 2, DistanceMetric metric = DistanceMetric::L2) {
  return {.dim = 2, .m = 4, .m_max0 = m_max0, .ef_construction = 10, .ef_search = 4, .metric = metric};
}

std::vector<std::uint64_t> ids_of(const std::vector<Neighbor>& hits) {
  std::vector<std::uint64_t> ids;
  for (const Neighbor& hit : hits) ids.push_back(hit.id);
  return ids;
}

TEST(DiskHnswIndex, InsertWritesNeighbourListVectorAndOneAddMergePerNeighbourNearestFirst) {
  DiskHnswIndex index(config_2d(2));
  auto first = index.insert(1, {0.0f, 0.0f});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->adj_puts.size(), 1u);
  // The length is passed because a string built from the bare literal would stop at its first zero
  // byte and come out empty.
  EXPECT_EQ(first->adj_puts[0], (KeyValue{be(1), std::string("\0\0\0\0", 4)})) << "no neighbours: count 0";
  EXPECT_TRUE(first->adj_merges.empty());
  ASSERT_EQ(first->vec_puts.size(), 1u);
  EXPECT_EQ(first->vec_puts[0].first, be(1));
  // Two zero floats of four bytes each.
  EXPECT_EQ(first->vec_puts[0].second, std::string(8, '\0'));
  EXPECT_TRUE(first->sq_puts.empty());

  ASSERT_TRUE(index.insert(2, {10.0f, 0.0f}));
  ASSERT_TRUE(index.insert(3, {3.0f, 0.0f}));
  // Node 4 at x = 2 is 1 away from node 3, 2 away from node 1 and 8 away from node 2, so node 2
  // falls outside the cap.
  auto fourth = index.insert(4, {2.0f, 0.0f});
  ASSERT_TRUE(fourth);
  // Three stored, m_max0 2: the two nearest, nearest first.
  const std::uint64_t expected[] = {3, 1};
  EXPECT_EQ(fourth->adj_puts[0].second, graph::encode_neighbor_list(expected));
  ASSERT_EQ(fourth->adj_merges.size(), 2u);
  // The key is the neighbour whose list changes and the operand names the new node, which makes
  // the link two-way. Merges follow the order of the new node's own list.
  EXPECT_EQ(fourth->adj_merges[0], (KeyValue{be(3), edit(1, 4)}));
  EXPECT_EQ(fourth->adj_merges[1], (KeyValue{be(1), edit(1, 4)}));
  float x = 2.0f;
  // Only the first four bytes are filled; the second coordinate is 0.0, whose bytes are the zeros
  // already there.
  std::string vec(8, '\0');
  std::memcpy(vec.data(), &x, 4);
  EXPECT_EQ(fourth->vec_puts[0].second, vec) << "floats little-endian";
  EXPECT_EQ(index.pending_count(), 4u);
}

TEST(DiskHnswIndex, ReinsertReplacesTheVectorAndMayListItsOldSelf) {
  DiskHnswIndex index(config_2d(1));
  ASSERT_TRUE(index.insert(1, {0.0f, 0.0f}));
  ASSERT_TRUE(index.insert(2, {9.0f, 9.0f}));
  // Neighbours are looked up before the new vector replaces the old one. The old node 1 at the
  // origin is 0.5 away and node 2 at (9, 9) is much farther, so with a cap of one the list is node
  // 1 itself.
  auto again = index.insert(1, {0.5f, 0.0f});
  ASSERT_TRUE(again);
  const std::uint64_t self[] = {1};
  EXPECT_EQ(again->adj_puts[0].second, graph::encode_neighbor_list(self));
  EXPECT_EQ(index.get_vector(1), (std::vector<float>{0.5f, 0.0f}));
  // Two distinct ids are stored; the second insert of id 1 replaced an entry and did not add one.
  EXPECT_EQ(index.pending_count(), 2u);
}

TEST(DiskHnswIndex, RemoveWritesThreeDeletesAndARemoveMergePerFormerNeighbour) {
  DiskHnswIndex index(config_2d(2));
  ASSERT_TRUE(index.insert(1, {0.0f, 0.0f}));
  ASSERT_TRUE(index.insert(2, {1.0f, 0.0f}));
  ASSERT_TRUE(index.insert(3, {2.0f, 0.0f}));
  // Node 3 at x = 2 listed node 2 (1 away) and then node 1 (2 away), and the remove merges follow
  // that order. The sq delete is returned even though this index was never trained and wrote no
  // code.
  const DiskHnswOps ops = index.remove(3);
  EXPECT_EQ(ops.adj_deletes, std::vector<std::string>{be(3)});
  EXPECT_EQ(ops.vec_deletes, std::vector<std::string>{be(3)});
  EXPECT_EQ(ops.sq_deletes, std::vector<std::string>{be(3)});
  ASSERT_EQ(ops.adj_merges.size(), 2u);
  EXPECT_EQ(ops.adj_merges[0], (KeyValue{be(2), edit(2, 3)}));
  EXPECT_EQ(ops.adj_merges[1], (KeyValue{be(1), edit(2, 3)}));
  // The query is the removed node's own vector, so node 3 would rank first if it were still
  // returned. Asking for 10 yields the two nodes left.
  EXPECT_EQ(ids_of(*index.search(std::vector<float>{2.0f, 0.0f}, 10, std::nullopt)), (std::vector<std::uint64_t>{2, 1}))
      << "gone from results at once; other lists still name it and the walk skips it";

  // An id that was never inserted still gets its deletes, but it has no list and so no neighbours
  // to edit.
  const DiskHnswOps unknown = index.remove(99);
  EXPECT_EQ(unknown.vec_deletes.size(), 1u);
  EXPECT_TRUE(unknown.adj_merges.empty());
}

TEST(DiskHnswIndex, RefusesWrongDimensionsAndSearchesAnEmptyIndex) {
  DiskHnswIndex index(config_2d());
  EXPECT_EQ(index.insert(1, {1.0f}).error(), "vector dimension mismatch");
  EXPECT_EQ(index.pending_count(), 0u);
  // The dimension is checked before emptiness: three floats are an error even with nothing stored,
  // while two floats give an empty result.
  EXPECT_EQ(index.search(std::vector<float>{1.0f, 2.0f, 3.0f}, 1, std::nullopt).error(), "query dimension mismatch");
  EXPECT_TRUE(index.search(std::vector<float>{1.0f, 2.0f}, 5, std::nullopt)->empty());
  index.train_sq();
  EXPECT_FALSE(index.is_sq_trained()) << "nothing to train on";
}

// Exact answers for every metric, whatever k, before and after quantizing the walk.
TEST(DiskHnswIndex, SearchIsExactUnderEveryMetricAndStaysExactAfterTraining) {
  // Fixes this thread's random engine, so what draws from it here repeats from run to run.
  random::thread_engine().seed(7);
  const auto data = vector::testing::clustered(300, 8, 6, 5);
  const auto queries = vector::testing::clustered(10, 8, 6, 6);
  for (const DistanceMetric metric : {DistanceMetric::L2, DistanceMetric::Cosine, DistanceMetric::InnerProduct}) {
    // ef_search 8 is less than two of the k values asked for below, so a walk that holds eight
    // candidates could not fill those answers alone.
    DiskHnswIndex index({.dim = 8, .m = 4, .m_max0 = 6, .ef_construction = 10, .ef_search = 8, .metric = metric});
    for (std::size_t i = 0; i < data.size(); ++i) ASSERT_TRUE(index.insert(i, data[i]));
    // The untrained pass has to come first, because both passes share one index and training is
    // not undone.
    for (const bool trained : {false, true}) {
      if (trained) index.train_sq();
      EXPECT_EQ(index.is_sq_trained(), trained);
      for (const auto& q : queries) {
        for (const std::uint64_t k : {1u, 10u, 400u}) {
          const auto hits = index.search(q, k, std::nullopt);
          ASSERT_TRUE(hits);
          // k = 400 exceeds the 300 stored vectors, so the truth is cut to 300 and the search must
          // return that many too.
          const auto truth = vector::testing::exact_top_k(data, q, std::min<std::size_t>(k, data.size()), metric);
          ASSERT_EQ(hits->size(), truth.size());
          EXPECT_TRUE(vector::testing::sorted_by_distance(*hits));
          for (std::size_t i = 0; i < truth.size(); ++i) {
            // Distances are compared and not ids, so vectors at equal distance may come in either
            // order. Exact equality holds only if hits are scored on the full vectors and not on
            // their quantized codes.
            EXPECT_EQ((*hits)[i].distance, metric.distance(q, data[truth[i]])) << "exact distances, rank " << i;
          }
        }
      }
    }
    // Inserts after training also write their code.
    auto later = index.insert(1000, data[0]);
    ASSERT_TRUE(later);
    ASSERT_EQ(later->sq_puts.size(), 1u);
    EXPECT_EQ(later->sq_puts[0].first, be(1000));
    // One byte per dimension, against four for a float.
    EXPECT_EQ(later->sq_puts[0].second.size(), 8u);
  }
}

TEST(DiskHnswIndex, RestoreBringsNodesBackWithoutWrites) {
  DiskHnswIndex index(config_2d());
  // Neighbours 7 and 8 are not stored. The restore is accepted anyway, and the search below must
  // pass over them and return node 5 alone.
  ASSERT_TRUE(index.restore(5, {1.0f, 1.0f}, {7, 8}));
  EXPECT_EQ(index.restore(6, {1.0f}, {}).error(), "vector dimension mismatch");
  EXPECT_EQ(index.pending_count(), 1u);
  EXPECT_EQ(ids_of(*index.search(std::vector<float>{0.0f, 0.0f}, 3, std::nullopt)), std::vector<std::uint64_t>{5});
}

TEST(MemoryLayer, EntryPointIsTheHighestLevelAndRemovalElectsTheNodeWithMostLists) {
  MemoryLayer layer;
  EXPECT_FALSE(layer.greedy_descent(std::vector<float>{0.0f}, DistanceMetric::L2));
  layer.insert(1, 0, {0.0f}, {});
  EXPECT_FALSE(layer.entry_point()) << "level 0 is not kept";
  // Level 2 comes with two lists, the first for level 1 and the second for level 2.
  layer.insert(1, 2, {0.0f}, {{}, {}});
  layer.insert(2, 2, {5.0f}, {{}, {}});
  EXPECT_EQ(layer.entry_point(), 1u) << "a tie keeps the earlier entry point";
  layer.insert(3, 3, {9.0f}, {{1}, {}, {}});
  EXPECT_EQ(layer.entry_point(), 3u);
  EXPECT_EQ(layer.max_level(), 3u);
  // From 3, level 1 leads to 1 (nearer to the query); 3's upper lists are empty.
  const auto end = layer.greedy_descent(std::vector<float>{1.0f}, DistanceMetric::L2);
  ASSERT_TRUE(end);
  // Node 1 at 0 is 1 away from the query and node 3 at 9 is 8 away. Node 2 is also nearer than
  // node 3, but no list names it, so the descent cannot reach it.
  EXPECT_EQ(end->first, 1u);
  EXPECT_EQ(end->second, 1.0f);

  layer.remove(3);
  // Nodes 1 and 2 hold two lists each, so the election is a tie and either may win.
  EXPECT_TRUE(layer.entry_point() == 1u || layer.entry_point() == 2u);
  EXPECT_EQ(layer.max_level(), 2u);
  layer.remove(1);
  layer.remove(2);
  EXPECT_FALSE(layer.entry_point());
  // Removing the last node returns the layer to its empty state, with no entry point and level 0.
  EXPECT_EQ(layer.max_level(), 0u);
}

TEST(DiskHnswBackend, ForwardsEveryOperationToItsIndex) {
  // The backend and a bare index get the same configuration and the same calls in the same order,
  // so their writes can be compared one for one.
  DiskHnswBackend backend(config_2d(2));
  DiskHnswIndex index(config_2d(2));
  EXPECT_EQ(backend.backend_type(), GraphVectorBackend::kDiskHnsw);
  backend.train();
  // Training an empty backend leaves it untrained; the same call succeeds at the end, once vectors
  // are stored.
  EXPECT_FALSE(backend.is_trained());
  for (std::uint64_t id = 1; id <= 4; ++id) {
    const std::vector<float> v{static_cast<float>(id), 0.0f};
    auto through_backend = backend.insert(id, v);
    auto direct = index.insert(id, v);
    ASSERT_TRUE(through_backend && direct);
    EXPECT_EQ(*through_backend, to_graph_ops(std::move(*direct)));
  }
  EXPECT_EQ(backend.remove(2), to_graph_ops(index.remove(2)));
  EXPECT_EQ(backend.pending_count(), 3u);
  EXPECT_EQ(backend.get_vector(3), (std::vector<float>{3.0f, 0.0f}));
  EXPECT_EQ(backend.insert(9, {1.0f}).error(), "vector dimension mismatch");
  EXPECT_EQ(backend.search(std::vector<float>{1.0f}, 1, std::nullopt).error(), "query dimension mismatch");
  backend.train();
  EXPECT_TRUE(backend.is_trained());
  EXPECT_EQ(backend.backend_type(), GraphVectorBackend::kDiskHnsw);
}

// An unknown name falls back to 0 and raises no error, so "dot" gives L2 and not inner product,
// whose accepted names here are "inner_product" and "ip".
TEST(GraphMetricByte, NamesCompareInLowerCaseAndAnythingElseIsL2) {
  EXPECT_EQ(graph_metric_byte("COSINE"), 1);
  EXPECT_EQ(graph_metric_byte("Inner_Product"), 2);
  EXPECT_EQ(graph_metric_byte("ip"), 2);
  EXPECT_EQ(graph_metric_byte(""), 0);
  EXPECT_EQ(graph_metric_byte("l2"), 0);
  EXPECT_EQ(graph_metric_byte("dot"), 0);
}

}  // namespace
}  // namespace zududor::engine::vector::disk_hnsw
