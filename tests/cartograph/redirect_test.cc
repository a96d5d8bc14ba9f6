// MetadataClient over several catalogue members: each call goes to the member believed to
// lead, follows the hint of a member that does not lead, passes over members that cannot be
// reached or that hold it past its deadline, gives up after its attempts, and the change
// stream moves on when its member goes.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "catalogue_fixture.h"
#include "network/metadata_client/metadata_client.h"

namespace zududor::cartograph_testing {
namespace {

using network::grpc_service::CallContext;
using network::grpc_service::CartographHandler;
using network::grpc_service::RpcResult;
using network::metadata_client::ClientOptions;
using network::metadata_client::MetadataClient;
namespace ops = metadata::ops;

constexpr ClientOptions kQuick{std::chrono::milliseconds(20), 6, std::chrono::milliseconds(1)};

// A member whose leadership the test decides: a real one-member catalogue behind a handler
// that, while told it does not lead, refuses changes as such a member does ("not leader,
// hint: {}"); it counts the change calls it gets.
class ScriptedMember final : public CartographHandler {
 public:
  explicit ScriptedMember(bool leads) : leads_(leads) {
    EXPECT_TRUE(catalogue_.wait_leader());
    // The catalogue outlives the handler's use of it: the aliasing pointer owns nothing.
    real_ = std::make_shared<network::cartograph::GrpcCartograph>(
        std::shared_ptr<metadata::MetadataManager>(std::shared_ptr<void>(), &catalogue_.manager()));
  }
  ~ScriptedMember() override {
    hold_changes(false);
    server_.reset();
  }

  // Serves this handler on a port of its own (again, after stop_serving, on the same one).
  void serve(std::shared_ptr<ScriptedMember> self) {
    auto server = network::grpc_service::configured_server();
    EXPECT_TRUE(server.add_service(network::grpc_service::CartographServer(std::move(self))));
    auto running = server.start("127.0.0.1:" + std::to_string(port_));
    if (!running) throw std::runtime_error(running.error());
    server_ = std::move(*running);
    port_ = server_->port();
  }
  void stop_serving() { server_.reset(); }

  void lead(bool leads, std::string hint = "unknown") {
    std::lock_guard lock(mutex_);
    leads_ = leads;
    hint_ = std::move(hint);
  }
  // While holding, changes wait without an answer, as at a leader cut off from its group,
  // until holding ends; then they are refused without being made.
  void hold_changes(bool hold) {
    {
      std::lock_guard lock(mutex_);
      holding_ = hold;
    }
    released_.notify_all();
  }
  int calls() const { return calls_.load(); }
  std::string address() const { return "http://" + authority(); }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  const CatalogueMember& catalogue() const { return catalogue_; }

  RpcResult<GetShardsResponse> get_shards(CallContext& call, const GetShardsRequest& r) override {
    return real_->get_shards(call, r);
  }
  RpcResult<GetColumnFamiliesResponse> get_column_families(CallContext& call, const GetColumnFamiliesRequest& r) override {
    return real_->get_column_families(call, r);
  }
  RpcResult<GetShardForKeyResponse> get_shard_for_key(CallContext& call, const GetShardForKeyRequest& r) override {
    return real_->get_shard_for_key(call, r);
  }
  RpcResult<ReportNodeStatsResponse> report_node_stats(CallContext& call, const ReportNodeStatsRequest& r) override {
    return real_->report_node_stats(call, r);
  }
  RpcResult<TrainCoarseRoutingResponse> train_coarse_routing(CallContext& call,
                                                             const TrainCoarseRoutingRequest& r) override {
    return real_->train_coarse_routing(call, r);
  }
  grpc::Status subscribe_shard_events(CallContext& call, const SubscribeShardEventsRequest& r,
                                      network::grpc_service::ServerWriter<ShardEventProto>& events) override {
    return real_->subscribe_shard_events(call, r, events);
  }

  RpcResult<ProposeMetadataOpResponse> propose_op(CallContext& call, const ProposeMetadataOpRequest& r) override {
    if (auto refusal = refusal_text()) {
      ProposeMetadataOpResponse response;
      response.set_error(*refusal);
      return response;
    }
    return real_->propose_op(call, r);
  }
  RpcResult<RegisterNodeResponse> register_node(CallContext& call, const RegisterNodeRequest& r) override {
    if (auto refusal = refusal_text()) {
      RegisterNodeResponse response;
      response.set_error(*refusal);
      return response;
    }
    return real_->register_node(call, r);
  }
  // Training fails with a status, the group's text inside it.
  RpcResult<TrainVectorIndexResponse> train_vector_index(CallContext& call, const TrainVectorIndexRequest& r) override {
    if (auto refusal = refusal_text()) {
      return network::grpc_service::rpc_error(grpc::StatusCode::INTERNAL, "train_vector_index: " + *refusal);
    }
    return real_->train_vector_index(call, r);
  }

 private:
  std::optional<std::string> refusal_text() {
    ++calls_;
    std::unique_lock lock(mutex_);
    if (holding_) {
      released_.wait(lock, [&] { return !holding_; });
      return "not leader, hint: unknown";
    }
    if (leads_) return std::nullopt;
    return "not leader, hint: " + hint_;
  }

  CatalogueMember catalogue_{{}};
  std::shared_ptr<network::cartograph::GrpcCartograph> real_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool holding_ = false;
  bool leads_;
  std::string hint_ = "unknown";
  std::atomic<int> calls_{0};
  int port_ = 0;
  std::unique_ptr<network::grpc_service::RunningServer> server_;
};

std::shared_ptr<ScriptedMember> member(bool leads) {
  auto m = std::make_shared<ScriptedMember>(leads);
  m->serve(m);
  return m;
}

std::string list(const std::vector<std::string>& addresses) {
  std::string out;
  for (const std::string& a : addresses) out += (out.empty() ? "" : " , ") + a;
  return out;
}

std::vector<int> calls(const std::vector<std::shared_ptr<ScriptedMember>>& members) {
  std::vector<int> out;
  for (const auto& m : members) out.push_back(m->calls());
  return out;
}

TEST(RedirectTest, CallsFollowTheHintAndStayWithTheLeader) {
  auto a = member(false), b = member(false), c = member(true);
  a->lead(false, c->authority());
  const std::vector<std::shared_ptr<ScriptedMember>> all = {a, b, c};
  auto connected = MetadataClient::connect(list({a->address(), b->address(), c->address()}), kQuick).value();
  MetadataClient& client = *connected.client;

  // a names c: b is never asked.
  ASSERT_TRUE(client.register_node(metadata::NodeInfo{1, "d:1", "r:1"}).has_value());
  EXPECT_EQ(calls(all), (std::vector<int>{1, 0, 1}));
  EXPECT_TRUE(c->catalogue().manager().get_node(1).has_value());
  // The leader, once known, is asked first.
  ASSERT_TRUE(client.propose_op(ops::RegisterNode{metadata::NodeInfo{2, "d:2", "r:2"}}).has_value());
  EXPECT_EQ(calls(all), (std::vector<int>{1, 0, 2}));

  // Leadership moves to a; c names it (with a scheme, which does not matter).
  a->lead(true);
  c->lead(false, a->address());
  ASSERT_TRUE(client.propose_op(ops::RegisterNode{metadata::NodeInfo{3, "d:3", "r:3"}}).has_value());
  EXPECT_EQ(calls(all), (std::vector<int>{2, 0, 3}));
  EXPECT_EQ(a->catalogue().manager().get_node(3)->data_addr, "d:3");

  // A refusal inside a failed status is followed too: training reaches the leader c, whose
  // own answer (no such index) is the call's.
  a->lead(false, c->authority());
  c->lead(true);
  auto trained = client.train_vector_index("missing");
  ASSERT_FALSE(trained.has_value());
  EXPECT_EQ(calls(all), (std::vector<int>{3, 0, 4}));
  EXPECT_TRUE(trained.error().starts_with("train_vector_index RPC failed: ")) << trained.error();
  EXPECT_EQ(trained.error().find("not leader"), std::string::npos) << trained.error();
}

// Members that cannot be reached or name no leader are passed over in list order, with
// pauses, and a call that finds no leader within its attempts answers the last refusal.
TEST(RedirectTest, UnreachableAndHintlessMembersArePassedOver) {
  auto b = member(false), c = member(true);
  const std::string dead = "http://127.0.0.1:1";
  auto connected = MetadataClient::connect(list({dead, b->address(), c->address()}), kQuick).value();
  MetadataClient& client = *connected.client;
  // A proposal whose connection was never made goes on to the next member too.
  ASSERT_TRUE(client.propose_op(ops::RegisterNode{metadata::NodeInfo{1, "d", "r"}}).has_value());
  EXPECT_EQ(b->calls(), 1);
  EXPECT_EQ(c->calls(), 1);
  ASSERT_TRUE(client.report_node_stats(1, {}).has_value());

  c->lead(false);
  auto refused = client.register_node(metadata::NodeInfo{2, "d", "r"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "register_node: not leader, hint: unknown");
  // Six attempts from c: c, dead, b, c, dead, b.
  EXPECT_EQ(b->calls(), 3);
  EXPECT_EQ(c->calls(), 3);

  // Real members that do not lead answer the same way.
  CatalogueMember lonely({.peers = {{1, "127.0.0.1:1"}, {2, "127.0.0.1:2"}, {3, "127.0.0.1:3"}}});
  auto alone = MetadataClient::connect(lonely.address(), kQuick).value();
  EXPECT_EQ(alone.client->propose_op(ops::DeleteShard{1}).error(), "propose_op rejected: not leader, hint: unknown");
}

// A member that holds changes (a leader cut off from its group holds them until it learns
// that it no longer leads) costs a call its deadline, not the length of the partition. A
// registration goes on to the next member; a proposal comes back failed, as it may still be
// made, and the next call starts at another member.
TEST(RedirectTest, CallsHeldAtAMemberEndAtTheirDeadline) {
  auto stuck = member(true), next = member(true);
  stuck->hold_changes(true);
  ClientOptions options = kQuick;
  options.call_deadline = std::chrono::milliseconds(300);
  auto connected = MetadataClient::connect(list({stuck->address(), next->address()}), options).value();
  MetadataClient& client = *connected.client;
  // Each call runs aside, so that a call that waits for the held change fails the test
  // instead of hanging it.
  auto bounded = [&](auto run) {
    auto answer = std::async(std::launch::async, run);
    if (answer.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the call waited at the member holding it";
      stuck->hold_changes(false);
    }
    return answer.get();
  };

  auto registered = bounded([&] { return client.register_node(metadata::NodeInfo{1, "d", "r"}); });
  ASSERT_TRUE(registered.has_value()) << registered.error();
  EXPECT_EQ(calls({stuck, next}), (std::vector<int>{1, 1}));
  EXPECT_TRUE(next->catalogue().manager().get_node(1).has_value());

  // next names stuck as the leader; a proposal held there is not made again elsewhere.
  next->lead(false, stuck->authority());
  auto reported = bounded([&] { return client.propose_op(ops::UpdateShardLeader{1, 2}); });
  ASSERT_FALSE(reported.has_value());
  EXPECT_TRUE(reported.error().starts_with("propose_op RPC failed: status: DeadlineExceeded")) << reported.error();
  EXPECT_EQ(calls({stuck, next}), (std::vector<int>{2, 2}));

  // The next call passes stuck over from the start.
  next->lead(true);
  auto again = bounded([&] { return client.propose_op(ops::RegisterNode{metadata::NodeInfo{2, "d", "r"}}); });
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(calls({stuck, next}), (std::vector<int>{2, 3}));
}

TEST(RedirectTest, AddressListsAreChecked) {
  EXPECT_EQ(MetadataClient::connect("http://a:1,,http://b:1").error(),
            "empty address in the catalogue member list \"http://a:1,,http://b:1\"");
  EXPECT_EQ(MetadataClient::connect("http://a:1, http://[::1").error(), "invalid authority");
  EXPECT_TRUE(MetadataClient::connect(" http://a:1 ,http://b:2").has_value());
}

// The stream's member goes away: the subscription moves to the next member and its replica
// becomes that member's catalogue (two separate catalogues here, told apart by their nodes).
TEST(RedirectTest, TheSubscriptionMovesToAnotherMember) {
  auto a = member(true), b = member(true);
  ASSERT_TRUE(a->catalogue().manager().register_node(metadata::NodeInfo{1, "at-a", "r"}).has_value());
  ASSERT_TRUE(b->catalogue().manager().register_node(metadata::NodeInfo{2, "at-b", "r"}).has_value());
  // A long retry delay: moving on to the next member must not wait for it.
  auto connected = MetadataClient::connect(list({a->address(), b->address()}),
                                           ClientOptions{std::chrono::hours(1), 6, std::chrono::milliseconds(1)})
                       .value();
  connected.subscription->start();
  MetadataClient& client = *connected.client;
  ASSERT_TRUE(eventually([&] { return client.get_node(1).has_value(); }));
  EXPECT_FALSE(client.get_node(2).has_value());

  a->stop_serving();
  ASSERT_TRUE(eventually([&] { return client.get_node(2).has_value() && !client.get_node(1).has_value(); }));
  // Calls learnt from the subscription that a is gone: b gets them at once.
  ASSERT_TRUE(client.register_node(metadata::NodeInfo{3, "at-b", "r"}).has_value());
  EXPECT_EQ(a->calls(), 0);
  EXPECT_EQ(b->calls(), 1);
}

}  // namespace
}  // namespace zududor::cartograph_testing
