// Vector point and batch operations through the gateway against fake vector nodes: where each
// vector goes, how broadcast reads and deletes treat failing nodes, that a batch places every
// vector where the single operations look for it, and that versions decide which copy of an
// id stays when puts move it between nodes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "gateway/vector_fixture.h"

namespace zududor::network::gateway_service::testing {
namespace {

using metadata::VectorIndexType;

const grpc::Status kDown(grpc::StatusCode::UNAVAILABLE, "node down");

class VectorOpsTest : public VectorFixture {
 protected:
  // An IvfPq index of dim 2 on nodes 1, 2, 3 whose centroids (0,0), (10,10), (20,20) are
  // assigned to nodes 1, 2, 3.
  void ivf_on_three() {
    for (std::uint64_t id : {1, 2, 3}) add_vector_node(id);
    set_index(index("ivf", {1, 2, 3}, VectorIndexType::IvfPq, 2, {0, 0, 10, 10, 20, 20}, {1, 2, 3}));
  }
  RpcResult<VectorGetResponse> get(const std::string& name, std::uint64_t id, CallContext* call = nullptr) {
    VectorGetRequest r;
    r.set_index_name(name);
    r.set_vector_id(id);
    CallContext local = context();
    return gateway_->vector_get(call ? *call : local, r);
  }
  RpcResult<VectorPutResponse> put(const std::string& name, std::uint64_t id, std::vector<float> v) {
    VectorPutRequest r;
    r.set_index_name(name);
    r.set_vector_id(id);
    for (float x : v) r.add_vector(x);
    auto call = context();
    return gateway_->vector_put(call, r);
  }
  RpcResult<VectorDeleteResponse> del(const std::string& name, std::uint64_t id) {
    VectorDeleteRequest r;
    r.set_index_name(name);
    r.set_vector_id(id);
    auto call = context();
    return gateway_->vector_delete(call, r);
  }
};

// Polls `holds` until it is true; false when it still is not after a generous deadline.
template <class Condition>
bool eventually(Condition holds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(VectorOpsTest, IdPlacedIndexUsesOneNodeForEveryOperation) {
  for (std::uint64_t id : {3, 1, 2}) add_vector_node(id);
  set_index(index("emb", {3, 1, 2}));
  ASSERT_TRUE(put("emb", 5, {1, 2}).has_value());
  EXPECT_TRUE(vnode(3).holds("emb", 5));  // 5 mod 3 = 2: the third node by id
  auto got = get("emb", 5);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->found());
  EXPECT_EQ(got->vector_size(), 2);
  ASSERT_TRUE(del("emb", 5).has_value());
  EXPECT_FALSE(vnode(3).holds("emb", 5));
  for (std::uint64_t id : {1, 2}) EXPECT_TRUE(vnode(id).received().empty()) << id;

  // A node's failure is the answer, unchanged.
  vnode(3).fail_all(kDown);
  auto failed = get("emb", 5);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error_message(), "node down");
}

// A vector of a centroid-placed index may be on any node, and a node not reached may hold a
// newer copy than the others: a read answers only when every node answered, and names a node
// not reached instead.
TEST_F(VectorOpsTest, BroadcastGetAnswersOnlyWithEveryNode) {
  ivf_on_three();
  ASSERT_TRUE(put("ivf", 42, {11, 9}).has_value());
  ASSERT_TRUE(vnode(2).holds("ivf", 42));

  // Node 1 fails, node 2 has it: node 1 might hold a newer copy.
  vnode(1).fail_all(kDown);
  auto unsure = get("ivf", 42);
  ASSERT_FALSE(unsure.has_value());
  EXPECT_EQ(unsure.error().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(unsure.error().error_message(), "vector_get: node 1 did not answer: node down");

  // Node 2 is down and the others do not hold it: the vector may be on node 2.
  vnode(1).fail_with(nullptr);
  vnode(2).fail_all(kDown);
  auto missing = get("ivf", 42);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(missing.error().error_message(), "vector_get: node 2 did not answer: node down");

  // Nodes that answer with a refusal: the first one's, unchanged.
  vnode(1).fail_all(grpc::Status(grpc::StatusCode::INTERNAL, "one"));
  vnode(2).fail_all(grpc::Status(grpc::StatusCode::INTERNAL, "two"));
  auto failed = get("ivf", 42);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error_message(), "one");

  for (std::uint64_t id : {1, 2, 3}) vnode(id).fail_with(nullptr);
  auto absent = get("ivf", 7);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->found());
}

TEST_F(VectorOpsTest, BroadcastDeleteAsksEveryNodeAndAnswersTheFirstError) {
  ivf_on_three();
  vnode(2).fail_all(kDown);
  auto deleted = del("ivf", 9);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().error_message(), "vector_delete: node 2 did not answer: node down");
  for (std::uint64_t id : {1, 2, 3}) EXPECT_EQ(vnode(id).received("vector_delete").size(), 1u) << id;

  // An IVF index that lists no nodes: a read has nowhere to look, a delete nothing to do.
  set_index(index("bare", {}, VectorIndexType::IvfPq, 2, {0, 0}, {1}));
  EXPECT_EQ(get("bare", 1).error().error_message(), "no nodes available");
  EXPECT_TRUE(del("bare", 1).has_value());
}

// A vector written again nearer another node's centroid moves there: the copy it leaves behind
// must not answer a read or a search. When the old copy cannot be removed, the put is not
// answered as done, and writing it again finishes the move.
TEST_F(VectorOpsTest, PutMovingAVectorToAnotherNodeLeavesNoOldCopy) {
  ivf_on_three();
  ASSERT_TRUE(put("ivf", 42, {1, 1}).has_value());
  ASSERT_TRUE(vnode(1).holds("ivf", 42));

  ASSERT_TRUE(put("ivf", 42, {19, 21}).has_value());
  EXPECT_TRUE(vnode(3).holds("ivf", 42));
  EXPECT_FALSE(vnode(1).holds("ivf", 42));
  auto got = get("ivf", 42);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->found());
  ASSERT_EQ(got->vector_size(), 2);
  EXPECT_EQ(got->vector(0), 19);

  // Moving back while node 3 cannot delete: the new copy is written, the answer is node 3's
  // error, and a second put once node 3 is back removes the old copy.
  vnode(3).fail_with([](const VectorReceived& r) {
    return r.operation == "vector_delete" ? std::optional(kDown) : std::nullopt;
  });
  auto moved = put("ivf", 42, {0, 1});
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().error_message(), "vector_put: node 3 did not answer: node down");
  EXPECT_TRUE(vnode(1).holds("ivf", 42));
  vnode(3).fail_with(nullptr);
  ASSERT_TRUE(put("ivf", 42, {0, 1}).has_value());
  EXPECT_FALSE(vnode(3).holds("ivf", 42));
  EXPECT_TRUE(vnode(1).holds("ivf", 42));
}

// Two copies of one id (a move whose delete failed): a read answers the newer one, although
// the older is on a node asked earlier.
TEST_F(VectorOpsTest, BroadcastGetAnswersTheNewestCopy) {
  ivf_on_three();
  ASSERT_TRUE(put("ivf", 42, {1, 1}).has_value());
  vnode(1).fail_with([](const VectorReceived& r) {
    return r.operation == "vector_delete" ? std::optional(kDown) : std::nullopt;
  });
  ASSERT_FALSE(put("ivf", 42, {19, 21}).has_value());
  ASSERT_TRUE(vnode(1).holds("ivf", 42) && vnode(3).holds("ivf", 42));
  auto got = get("ivf", 42);
  ASSERT_TRUE(got.has_value() && got->found());
  EXPECT_EQ(got->vector(0), 19);

  // With the newer copy's node out of reach, the older copy is not answered: the read above
  // already returned the newer one.
  vnode(3).fail_all(kDown);
  auto later = get("ivf", 42);
  ASSERT_FALSE(later.has_value()) << "went back to " << later->vector(0);
  EXPECT_EQ(later.error().error_code(), grpc::StatusCode::UNAVAILABLE);
}

// Two puts of one id race to different nodes: each is written before either deletes the
// other's copy (the deletes wait until both nodes hold the id). The put with the higher
// version (the one written later) must survive; unbounded deletes removed both copies.
TEST_F(VectorOpsTest, RacingPutsToDifferentNodesKeepTheNewerCopy) {
  ivf_on_three();
  std::atomic<bool> both_written = false;
  for (std::uint64_t id : {1, 2, 3}) {
    vnode(id).fail_with([&](const VectorReceived& r) -> std::optional<grpc::Status> {
      if (r.operation != "vector_delete") return std::nullopt;
      if (!eventually([&] { return both_written || (vnode(1).holds("ivf", 42) && vnode(3).holds("ivf", 42)); })) {
        return kDown;
      }
      both_written = true;
      return std::nullopt;
    });
  }
  RpcResult<VectorPutResponse> first = VectorPutResponse();
  std::thread racing([&] { first = put("ivf", 42, {1, 1}); });  // node 1
  ASSERT_TRUE(eventually([&] { return vnode(1).holds("ivf", 42); }));
  auto second = put("ivf", 42, {19, 21});  // node 3, written after node 1's copy
  racing.join();
  ASSERT_TRUE(first.has_value()) << first.error().error_message();
  ASSERT_TRUE(second.has_value()) << second.error().error_message();
  EXPECT_GT(second->version(), first->version());
  EXPECT_FALSE(vnode(1).holds("ivf", 42));
  EXPECT_EQ(vnode(3).first_of("ivf", 42), 19.0f);
  auto got = get("ivf", 42);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->found()) << "both copies were deleted";
  EXPECT_EQ(got->vector(0), 19);
}

TEST_F(VectorOpsTest, ClientTokenNeverReachesNodes) {
  ivf_on_three();
  VectorGetRequest r;
  r.set_index_name("ivf");
  auto call = context({{"authorization", "Bearer secret"}});
  ASSERT_TRUE(gateway_->vector_get(call, r).has_value());
  for (std::uint64_t id : {1, 2, 3}) {
    for (const auto& received : vnode(id).received()) EXPECT_FALSE(received.metadata.contains("authorization"));
  }
}

// A batch places every vector where the single operations look for it, also where the
// nearest centroid has no node (centroid 3 below) and where the assigned node is outside the
// index's list (node 4 of centroid 2).
TEST_F(VectorOpsTest, BatchPlacementEqualsSinglePlacement) {
  for (std::uint64_t id : {1, 2, 3, 4}) add_vector_node(id);
  set_index(index("ivf", {1, 2, 3}, VectorIndexType::IvfSq, 2, {0, 0, 10, 10, 20, 20, 30, 30}, {2, 3, 4}));
  set_index(index("emb", {3, 1, 2}));
  for (const std::string name : {"ivf", "emb"}) {
    VectorBatchPutRequest batch;
    batch.set_index_name(name);
    for (std::uint64_t id = 0; id < 40; ++id) {
      auto* e = batch.add_vectors();
      e->set_vector_id(id);
      e->add_vector(static_cast<float>(id));
      e->add_vector(static_cast<float>(id));
    }
    auto call = context();
    auto written = gateway_->vector_batch_put(call, batch);
    ASSERT_TRUE(written.has_value()) << written.error().error_message();
    EXPECT_EQ(written->inserted(), 40u);
    for (const auto& e : batch.vectors()) {
      const std::vector<float> v(e.vector().begin(), e.vector().end());
      auto node = gateway_->node_for_vector(name, e.vector_id(), std::span<const float>(v));
      ASSERT_TRUE(node.has_value());
      EXPECT_TRUE(vnode(node->first).holds(name, e.vector_id())) << name << " " << e.vector_id();
      auto got = get(name, e.vector_id());
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(got->found()) << name << " " << e.vector_id();
    }
  }
  // Vectors 32..39 are nearest to centroid 3, which has no node: placed by id over 1, 2, 3.
  EXPECT_TRUE(vnode(3).holds("ivf", 35));  // 35 mod 3 = 2
  EXPECT_TRUE(vnode(3).holds("ivf", 15));  // centroid 1's node
  // Vectors 16..25 are nearest to centroid 2, whose node 4 is not one of the index's nodes
  // (reads never ask it): placed by id too.
  EXPECT_TRUE(vnode(3).holds("ivf", 20));  // 20 mod 3 = 2
  EXPECT_EQ(vnode(4).size("ivf"), 0u);

  // The other way round: a vector put alone is where a batch would have put it, and a batch
  // delete removes it.
  ASSERT_TRUE(put("ivf", 100, {31, 31}).has_value());
  EXPECT_TRUE(vnode(2).holds("ivf", 100));  // 100 mod 3 = 1: node 2
  ASSERT_TRUE(put("emb", 100, {1, 1}).has_value());
  for (const std::string name : {"ivf", "emb"}) {
    VectorBatchDeleteRequest r;
    r.set_index_name(name);
    r.add_vector_ids(100);
    r.add_vector_ids(7);
    auto call = context();
    auto deleted = gateway_->vector_batch_delete(call, r);
    ASSERT_TRUE(deleted.has_value());
    EXPECT_EQ(deleted->deleted(), 2u) << name;
    EXPECT_FALSE(get(name, 100)->found());
  }
  // Deletes on the centroid-placed index went to every node of its list, whole.
  for (std::uint64_t id : {1, 2, 3}) {
    const auto deletes = vnode(id).received("vector_batch_delete");
    ASSERT_FALSE(deletes.empty());
    EXPECT_EQ(deletes.back().ids, (std::vector<std::uint64_t>{100, 7})) << id;
  }
}

// A batch moves vectors like single puts do: no old copy stays behind, also when one batch
// writes an id twice towards different nodes (its last vector is the one kept).
TEST_F(VectorOpsTest, BatchPutMovingVectorsLeavesNoOldCopy) {
  ivf_on_three();
  ASSERT_TRUE(put("ivf", 42, {1, 1}).has_value());
  VectorBatchPutRequest batch;
  batch.set_index_name("ivf");
  for (const auto& [id, x] : {std::pair{42u, 19.0f}, std::pair{8u, 1.0f}, std::pair{8u, 11.0f}}) {
    auto* e = batch.add_vectors();
    e->set_vector_id(id);
    e->add_vector(x);
    e->add_vector(x);
  }
  auto call = context();
  auto written = gateway_->vector_batch_put(call, batch);
  ASSERT_TRUE(written.has_value()) << written.error().error_message();
  EXPECT_EQ(written->inserted(), 3u);
  for (const auto& [id, holder] : {std::pair{42u, 3u}, std::pair{8u, 2u}}) {
    for (std::uint64_t node : {1, 2, 3}) EXPECT_EQ(vnode(node).holds("ivf", id), node == holder) << id << " on " << node;
  }
  // Both entries of id 8 went to the node of its last one, in order: no copy of it anywhere
  // else could outrank the last entry.
  EXPECT_EQ(vnode(2).received("vector_batch_put").back().ids, (std::vector<std::uint64_t>{8, 8}));
  EXPECT_EQ(vnode(2).first_of("ivf", 8), 11.0f);
  auto got = get("ivf", 42);
  ASSERT_TRUE(got.has_value() && got->found());
  EXPECT_EQ(got->vector(0), 19);

  // An old copy that cannot be removed fails the batch.
  vnode(1).fail_with([](const VectorReceived& r) {
    return r.operation == "vector_batch_delete" ? std::optional(kDown) : std::nullopt;
  });
  auto failed = gateway_->vector_batch_put(call, batch);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error_message(), "vector_batch_put: node 1 did not answer: node down");
}

TEST_F(VectorOpsTest, BatchGroupsByNodeAndFailsWithANodesStatus) {
  for (std::uint64_t id : {3, 7, 9}) add_vector_node(id);
  set_index(index("emb", {9, 3, 7}));
  VectorBatchPutRequest batch;
  batch.set_index_name("emb");
  for (std::uint64_t id : {10, 11, 12, 13}) batch.add_vectors()->set_vector_id(id);
  auto call = context();
  ASSERT_EQ(gateway_->vector_batch_put(call, batch)->inserted(), 4u);
  EXPECT_EQ(vnode(3).received("vector_batch_put").at(0).ids, (std::vector<std::uint64_t>{12}));
  EXPECT_EQ(vnode(7).received("vector_batch_put").at(0).ids, (std::vector<std::uint64_t>{10, 13}));
  EXPECT_EQ(vnode(9).received("vector_batch_put").at(0).ids, (std::vector<std::uint64_t>{11}));

  vnode(7).fail_all(kDown);
  auto failed = gateway_->vector_batch_put(call, batch);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error_message(), "vector_batch_put: node 7 did not answer: node down");
  EXPECT_EQ(vnode(9).received("vector_batch_put").size(), 2u);  // the others were written

  // An empty batch asks no node; an index without nodes refuses a non-empty one.
  VectorBatchPutRequest empty;
  empty.set_index_name("emb");
  EXPECT_EQ(gateway_->vector_batch_put(call, empty)->inserted(), 0u);
  set_index(index("bare", {}));
  batch.set_index_name("bare");
  auto refused = gateway_->vector_batch_put(call, batch);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(vnode(3).received("vector_batch_put").size(), 2u);
}

// A node's sub-batch is weighed as the node weighs its Raft entry: one too large refuses the
// whole batch before any node is asked; sub-batches are weighed each alone.
TEST_F(VectorOpsTest, ASubBatchTooLargeForOneRaftEntryRefusesTheBatchBeforeAnyNodeIsAsked) {
  for (std::uint64_t id : {3, 7, 9}) add_vector_node(id);
  set_index(index("emb", {9, 3, 7}));
  const std::vector<float> wide(1 << 20, 0.5f);
  // `copies` entries of id 10 (placed on node 7) and of id 11 (node 9), in turn.
  const auto batch = [&](int copies_of_10, int copies_of_11) {
    VectorBatchPutRequest request;
    request.set_index_name("emb");
    request.add_vectors()->set_vector_id(12);  // node 3
    for (int i = 0; i < std::max(copies_of_10, copies_of_11); ++i) {
      for (const auto& [id, copies] : {std::pair{10, copies_of_10}, std::pair{11, copies_of_11}}) {
        if (i >= copies) continue;
        auto* entry = request.add_vectors();
        entry->set_vector_id(id);
        entry->mutable_vector()->Add(wide.begin(), wide.end());
      }
    }
    return request;
  };
  auto call = context();
  auto refused = gateway_->vector_batch_put(call, batch(8, 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // Eight inserts of 1 + 2 + 3 + 8 + 8 + 4 + 4 * 2^20 bytes behind the kind byte and the count.
  EXPECT_EQ(refused.error().error_message(),
            fmt::format("vector write: the operations for one node take {} bytes as one write, more than the limit "
                        "of 33554432 bytes; split the batch",
                        1 + 4 + 8 * (26 + 4 * (1 << 20))));
  for (std::uint64_t id : {3, 7, 9}) EXPECT_TRUE(vnode(id).received("vector_batch_put").empty()) << id;

  auto written = gateway_->vector_batch_put(call, batch(5, 5));
  ASSERT_TRUE(written.has_value()) << written.error().error_message();
  EXPECT_EQ(vnode(7).received("vector_batch_put").at(0).ids.size(), 5u);
  EXPECT_EQ(vnode(9).received("vector_batch_put").at(0).ids.size(), 5u);
}

}  // namespace
}  // namespace zududor::network::gateway_service::testing
