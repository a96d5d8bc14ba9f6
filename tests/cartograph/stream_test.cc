// The change stream over real gRPC: the whole catalogue first, then every later operation
// once, in order, with its position; lagging subscribers and replaced catalogues.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>

#include "catalogue_fixture.h"
#include "network/grpc_service/endpoint.h"

namespace zududor::cartograph_testing {
namespace {

using metadata::MetadataOp;
using metadata::MetadataState;
using metadata::ShardInfo;
using metadata::ShardStatus;
namespace ops = metadata::ops;
using network::grpc_service::ClientStream;

// A subscriber that rebuilds the catalogue from everything the stream sends, with no
// filtering of its own: what it holds shows exactly what the stream delivered.
class Subscriber {
 public:
  explicit Subscriber(const CatalogueMember& member)
      : stream_(member.client().subscribe_shard_events(SubscribeShardEventsRequest()).value()) {
    auto first = stream_.next().value();
    EXPECT_TRUE(first.has_value());
    EXPECT_TRUE(first->op_json().empty());
    state_ = metadata::decode_state(first->catalogue()).value();
    state_.rebuild_shard_index();
    position_ = first->position();
  }

  // Applies the next item; false at the end of the stream.
  bool step() {
    auto item = stream_.next();
    EXPECT_TRUE(item.has_value()) << item.error().error_message();
    if (!item || !*item) return false;
    EXPECT_TRUE((*item)->catalogue().empty());
    EXPECT_GT((*item)->position(), position_.load()) << "an operation came twice or out of order";
    auto op = MetadataOp::deserialize((*item)->op_json());
    EXPECT_TRUE(op.has_value());
    if (op) (void)state_.apply_op(*op);
    position_ = (*item)->position();
    last_op_ = op.value_or(MetadataOp());
    return true;
  }
  // Applies items until the subscriber has reached `position`.
  void catch_up(std::uint64_t position) {
    while (position_ < position && step()) {
    }
  }

  const MetadataState& state() const { return state_; }
  std::uint64_t position() const { return position_.load(); }
  const MetadataOp& last_op() const { return last_op_; }
  ClientStream<ShardEventProto>& stream() { return stream_; }

 private:
  ClientStream<ShardEventProto> stream_;
  MetadataState state_;
  std::atomic<std::uint64_t> position_ = 0;  // read by other threads
  MetadataOp last_op_;
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(member_.wait_leader()); }
  void propose_ok(MetadataOp op) {
    auto proposed = member_.manager().propose(std::move(op));
    ASSERT_TRUE(proposed.has_value()) << proposed.error();
  }

  CatalogueMember member_{{}};
};

// The stream starts with everything the catalogue holds: graph indexes, branches, watches,
// id counters and creation times included.
TEST_F(StreamTest, TheWholeCatalogueFirstThenEachOperation) {
  propose_ok(ops::RegisterNode{metadata::NodeInfo{1, "a:1", "a:2"}});
  propose_ok(ops::CreateColumnFamily{"logs", 2, {}, 1});
  propose_ok(ops::CreateShard{ShardInfo{40, "logs", "", "", 1, {1}, ShardStatus::Normal, 0}});
  propose_ok(ops::DeleteShard{40});  // next_shard_id stays past it
  metadata::GraphIndexMeta graph;
  graph.index_name = "g";
  propose_ok(ops::CreateGraphIndex{graph});
  propose_ok(ops::CreateBranch{agent::BranchMeta{0, 0, 0, 5, {}, "b1"}});
  propose_ok(ops::CreateBranch{agent::BranchMeta{0, 0, 0, 6, {}, "b2"}});
  propose_ok(ops::DeleteBranch{1});
  propose_ok(ops::RegisterWatch{metadata::WatchMeta{0, "agent", "k", 1, "t", {}}});

  Subscriber subscriber(member_);
  const auto [bytes, position] = member_.encoded();
  EXPECT_TRUE(same_catalogue(metadata::encode_state(subscriber.state()), bytes));
  EXPECT_EQ(subscriber.position(), position);
  EXPECT_EQ(subscriber.state().next_shard_id, 41u);
  EXPECT_EQ(subscriber.state().next_branch_id, 3u);

  // A registration's first shards arrive as the CreateShard operations they became.
  ASSERT_TRUE(member_.manager().register_node(metadata::NodeInfo{2, "b:1", "b:2"}));
  subscriber.catch_up(member_.encoded().second);
  EXPECT_TRUE(same_catalogue(metadata::encode_state(subscriber.state()), member_.encoded().first));
  EXPECT_EQ(subscriber.last_op(),
            MetadataOp(ops::CreateShard{ShardInfo{43, "logs", "", "", 2, {1, 2}, ShardStatus::Normal, 0}}));
}

// Subscriptions opened while operations are being applied neither repeat nor miss one: every
// subscriber ends with the catalogue's very bytes, shard epochs included.
TEST_F(StreamTest, SubscribingWhileOperationsApplyNeitherRepeatsNorLoses) {
  propose_ok(ops::CreateShard{ShardInfo{1, "cf_user", "", "", 1, {1}, ShardStatus::Normal, 0}});
  std::mutex mutex;
  std::vector<std::unique_ptr<Subscriber>> subscribers;  // guarded by mutex
  // The catalogue's position when the subscription being opened started, while one is.
  std::optional<std::uint64_t> opening;  // guarded by mutex
  // Whether every subscriber, the one being opened included, is within `distance` positions
  // of the catalogue.
  const auto all_within = [&](std::uint64_t distance) {
    const std::uint64_t head = member_.encoded().second;
    std::lock_guard lock(mutex);
    if (opening && head - *opening > distance) return false;
    for (const auto& subscriber : subscribers) {
      if (head - subscriber->position() > distance) return false;
    }
    return true;
  };
  // The proposer keeps applying operations for as long as subscriptions open, but never so
  // far ahead of a reader that it would lag.
  std::atomic<bool> stop = false;
  std::atomic<std::uint64_t> updates = 0;
  std::thread proposer([&] {
    while (!stop) {
      ASSERT_TRUE(eventually([&] { return all_within(32); }));
      EXPECT_TRUE(member_.manager().propose(ops::UpdateShardLeader{1, updates % 3}));
      if (++updates % 7 == 0) {
        EXPECT_TRUE(member_.manager().propose(ops::CreateBranch{agent::BranchMeta{}}));
      }
    }
  });
  // Each subscriber reads on a thread of its own until it reaches the final position.
  std::atomic<std::uint64_t> final_position = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 40; ++i) {
    {
      std::lock_guard lock(mutex);
      opening = member_.encoded().second;
    }
    auto subscriber = std::make_unique<Subscriber>(member_);
    Subscriber* reading = subscriber.get();
    {
      std::lock_guard lock(mutex);
      subscribers.push_back(std::move(subscriber));
      opening.reset();
    }
    readers.emplace_back([&final_position, reading] {
      while (final_position == 0 || reading->position() < final_position) {
        if (!reading->step()) return;
      }
    });
  }
  stop = true;
  proposer.join();
  final_position = member_.encoded().second;
  // One more operation wakes the readers that wait at the final position already.
  propose_ok(ops::RegisterNode{metadata::NodeInfo{9, "", ""}});
  for (auto& reader : readers) reader.join();
  const auto [bytes, position] = member_.encoded();
  for (auto& subscriber : subscribers) {
    subscriber->catch_up(position);
    EXPECT_EQ(subscriber->position(), position);
    EXPECT_TRUE(same_catalogue(metadata::encode_state(subscriber->state()), bytes));
  }
  EXPECT_GT(updates.load(), 40u);
  EXPECT_EQ(member_.manager().get_all_shards().at(0).epoch, updates.load());
}

// A subscriber that stops reading is ended with DATA_LOSS once the feed has moved on by more
// than it keeps, after the items already on their way.
TEST_F(StreamTest, ALaggingSubscriberIsEndedWithDataLoss) {
  // Its own connection with fixed flow-control windows, so that the transport buffers only a
  // bounded amount for it.
  auto endpoint = network::grpc_service::Endpoint::direct(member_.address()).value();
  network::grpc_service::CartographClient client(std::make_shared<network::grpc_service::EndpointChannel>(endpoint),
                                                 network::grpc_service::MessageLimits::unlimited());
  auto stream = client.subscribe_shard_events({}).value();
  ASSERT_TRUE(stream.next().value().has_value());  // the catalogue

  metadata::VectorIndexMeta index;
  index.index_name = "wide";
  index.coarse_centroids.assign(10000, 1.5f);  // about 40 KB of JSON per operation
  for (int i = 0; i < 500; ++i) {
    index.dim = static_cast<std::uint32_t>(i);
    propose_ok(ops::UpdateVectorIndex{index});
  }
  std::size_t received = 0;
  std::uint64_t last = 0;
  for (;;) {
    auto item = stream.next();
    if (!item) {
      EXPECT_EQ(item.error().error_code(), grpc::StatusCode::DATA_LOSS);
      EXPECT_TRUE(item.error().error_message().starts_with("lagged ")) << item.error().error_message();
      EXPECT_TRUE(item.error().error_message().ends_with(" events, please reconnect"));
      break;
    }
    ASSERT_TRUE(item->has_value()) << "the stream ended cleanly";
    EXPECT_GT((*item)->position(), last);
    last = (*item)->position();
    ++received;
  }
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, 500u);
}

// A catalogue replaced as a whole (InstallSnapshot) ends every stream cleanly; a new one
// starts from the new catalogue.
TEST_F(StreamTest, ARestoredCatalogueEndsEveryStream) {
  propose_ok(ops::RegisterNode{metadata::NodeInfo{1, "a", "b"}});
  Subscriber subscriber(member_);
  MetadataState other;
  ASSERT_TRUE(other.apply_op(ops::RegisterNode{metadata::NodeInfo{9, "x", "y"}}));
  const raft::RaftStatus status = member_.node().status();
  const raft::InstallSnapshotResp answer = member_.node().install_snapshot(
      raft::InstallSnapshotReq{metadata::encode_state(other), status.current_term + 1, 1, status.last_index + 10, status.current_term});
  EXPECT_EQ(answer.term, status.current_term + 1);
  EXPECT_FALSE(subscriber.step()) << "the stream went on with the replaced catalogue";
  EXPECT_TRUE(subscriber.stream().next().value() == std::nullopt);  // a clean end

  Subscriber next(member_);
  EXPECT_TRUE(same_catalogue(metadata::encode_state(next.state()), metadata::encode_state(other)));
}

}  // namespace
}  // namespace zududor::cartograph_testing
