// Raft groups over real gRPC on loopback: the transport, the Raft services and the shard
// registry.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "../common/busy_poll_window.h"
#include "db/db_test_util.h"
#include "network/grpc_service/configured_server.h"
#include "network/raft_service/grpc_raft_service.h"
#include "network/raft_service/raft_transport.h"
#include "network/shard_raft_service/grpc_shard_raft_service.h"
#include "raft/node.h"
#include "util/blocking_pool.h"

namespace zududor::raft {
namespace {

using namespace std::chrono_literals;
using db::testing::wait_until;
using network::grpc_service::configured_server;
using network::grpc_service::MetadataRaftServiceServer;
using network::grpc_service::RunningServer;
using network::raft_service::GrpcRaftService;
using network::raft_service::kMetadataRaftServiceName;
using network::raft_service::kRaftServiceName;
using network::raft_service::RaftTransport;
using network::shard_raft_service::GrpcShardRaftService;

// Counts what it applied; safe to read from the test's thread.
class CountingMachine final : public StateMachine {
 public:
  explicit CountingMachine(std::shared_ptr<std::atomic<int>> applied) : applied_(std::move(applied)) {}
  ApplyResult apply(std::string_view data) override {
    applied_->fetch_add(1);
    return std::string(data);
  }

 private:
  std::shared_ptr<std::atomic<int>> applied_;
};

std::unique_ptr<RunningServer> serve(const network::grpc_service::ServiceRoutes& service) {
  auto server = configured_server();
  EXPECT_TRUE(server.add_service(service));
  auto running = server.start("127.0.0.1:0");
  EXPECT_TRUE(running) << running.error();
  return std::move(*running);
}

// Election timeouts of 1 to 2 s (so deadlines of 500 ms): elections and first connections
// succeed on a loaded machine too.
RaftConfig member_config(std::uint64_t id, const std::vector<int>& ports, std::uint64_t shard_id) {
  RaftConfig config;
  config.election_timeout_min_ms = 1000;
  config.election_timeout_max_ms = 2000;
  config.heartbeat_interval_ms = 100;
  config.node_id = id;
  config.peers.clear();
  for (std::size_t i = 0; i < ports.size(); ++i) {
    config.peers.push_back({i + 1, "127.0.0.1:" + std::to_string(ports[i])});
  }
  config.shard_id = shard_id;
  return config;
}

std::string call_vote(RaftTransport& transport, std::uint64_t peer, RequestVoteReq request = {1, 1, 0, 0}) {
  std::promise<std::string> outcome;
  transport.request_vote(peer, request, [&](std::expected<RequestVoteResp, std::string> answer) {
    outcome.set_value(answer ? "term " + std::to_string(answer->term) : answer.error());
  });
  return outcome.get_future().get();
}

// Three members, each behind its own server, replicate through the service the transport
// addresses: shard groups through the shard registry, catalogue groups through
// MetadataRaftService. The servers' queue threads sleep as soon as they run out of work, or
// poll for more first.
TEST(RaftOverGrpcTest, ThreeMembersReplicate) {
  for (const auto [service_name, window] : {std::pair{kRaftServiceName, 0us}, std::pair{kMetadataRaftServiceName, 0us},
                                            std::pair{kRaftServiceName, 1000us}}) {
    const std::string service = service_name;
    test_support::BusyPollWindow polling(window);
    const bool shard = service == kRaftServiceName;
    std::vector<std::shared_ptr<GrpcShardRaftService>> registries;
    std::vector<std::unique_ptr<RunningServer>> servers;
    std::vector<int> ports;
    // Catalogue members are served once their node exists: reserve ports with registries first
    // only for shards; catalogue servers are started after the nodes below.
    std::vector<std::promise<RaftNode>> catalogue_nodes(3);
    for (int i = 0; i < 3; ++i) {
      if (shard) {
        registries.push_back(std::make_shared<GrpcShardRaftService>());
        servers.push_back(serve(GrpcShardRaftService::into_server(registries.back())));
        ports.push_back(servers.back()->port());
      }
    }
    if (!shard) {
      // A catalogue server hands every call to its one group; the group is built once the
      // ports are known, so a call that comes earlier waits for it on a pool thread.
      class Deferred final : public network::grpc_service::RaftHandler {
       public:
        explicit Deferred(std::shared_future<RaftNode> node) : node_(std::move(node)) {}
        void request_vote(network::grpc_service::CallContext&, const RequestVoteRequest& request,
                          network::grpc_service::UnaryCompletion<RequestVoteResponse> done) override {
          util::BlockingPool::shared().spawn([node = node_, request, done = std::move(done)]() mutable {
            network::raft_service::serve_request_vote(node.get(), request, std::move(done));
          });
        }
        void append_entries(network::grpc_service::CallContext&, const AppendEntriesRequest& request,
                            network::grpc_service::UnaryCompletion<AppendEntriesResponse> done) override {
          util::BlockingPool::shared().spawn([node = node_, request, done = std::move(done)]() mutable {
            network::raft_service::serve_append_entries(node.get(), request, std::move(done));
          });
        }
        void install_snapshot(network::grpc_service::CallContext&, const InstallSnapshotRequest& request,
                              network::grpc_service::UnaryCompletion<InstallSnapshotResponse> done) override {
          util::BlockingPool::shared().spawn([node = node_, request, done = std::move(done)]() mutable {
            network::raft_service::serve_install_snapshot(node.get(), request, std::move(done));
          });
        }

       private:
        std::shared_future<RaftNode> node_;
      };
      for (int i = 0; i < 3; ++i) {
        servers.push_back(
            serve(MetadataRaftServiceServer(std::make_shared<Deferred>(catalogue_nodes[i].get_future().share()))));
        ports.push_back(servers.back()->port());
      }
    }
    std::vector<std::shared_ptr<std::atomic<int>>> applied;
    std::vector<RaftNode> nodes;
    for (std::uint64_t id = 1; id <= 3; ++id) {
      RaftConfig config = member_config(id, ports, shard ? 7 : 0);
      auto transport = std::make_shared<RaftTransport>(config, service);
      applied.push_back(std::make_shared<std::atomic<int>>(0));
      auto node =
          RaftNode::start(config, std::make_unique<CountingMachine>(applied.back()), CoreDeps{.transport = transport});
      ASSERT_TRUE(node) << node.error();
      if (shard) {
        registries[id - 1]->register_node(7, node->clone());
      } else {
        catalogue_nodes[id - 1].set_value(node->clone());
      }
      nodes.push_back(std::move(*node));
    }
    ASSERT_TRUE(wait_until([&] {
      return std::any_of(nodes.begin(), nodes.end(), [](const RaftNode& node) { return node.is_leader(); });
    }));
    RaftNode& leader = *std::find_if(nodes.begin(), nodes.end(), [](const RaftNode& node) { return node.is_leader(); });
    for (int i = 0; i < 20; ++i) {
      const ApplyResult result = leader.propose("w" + std::to_string(i));
      ASSERT_TRUE(result) << result.error();
    }
    EXPECT_TRUE(wait_until([&] {
      return std::all_of(applied.begin(), applied.end(), [](const auto& count) { return count->load() == 20; });
    })) << service
        << ", polling for " << window.count() << " us";
    for (RaftNode& node : nodes) node.close();
    for (auto& server : servers) server->shutdown();
  }
}

TEST(RaftOverGrpcTest, TransportErrors) {
  auto registry = std::make_shared<GrpcShardRaftService>();
  auto server = serve(GrpcShardRaftService::into_server(registry));
  RaftConfig config = member_config(1, {1, server->port()}, 9);
  RaftTransport transport(config);
  EXPECT_EQ(call_vote(transport, 5), "unknown peer 5");
  EXPECT_EQ(call_vote(transport, 2), "shard 9 not hosted on this node");

  // A member that serves only the catalogue's service refuses the storage nodes' path.
  auto catalogue_node = RaftNode::start(RaftConfig{}, std::make_unique<CountingMachine>(std::make_shared<std::atomic<int>>()));
  ASSERT_TRUE(catalogue_node);
  auto catalogue = serve(MetadataRaftServiceServer(std::make_shared<GrpcRaftService>(catalogue_node->clone())));
  RaftConfig to_catalogue = member_config(1, {1, catalogue->port()}, 0);
  RaftTransport wrong_path(to_catalogue);
  RaftTransport right_path(to_catalogue, kMetadataRaftServiceName);
  EXPECT_EQ(call_vote(wrong_path, 2), "");  // UNIMPLEMENTED carries no message
  EXPECT_EQ(call_vote(right_path, 2, RequestVoteReq{5, 1, 0, 0}), "term 5");
  catalogue_node->close();
}

TEST(RaftOverGrpcTest, ShardRegistryRoutesByShardId) {
  auto registry = std::make_shared<GrpcShardRaftService>();
  auto server = serve(GrpcShardRaftService::into_server(registry));
  auto start_node = [] {
    auto node = RaftNode::start(RaftConfig{}, std::make_unique<CountingMachine>(std::make_shared<std::atomic<int>>()));
    EXPECT_TRUE(node);
    return std::move(*node);
  };
  RaftNode first = start_node();
  RaftNode second = start_node();
  registry->register_node(1, first.clone());
  RaftConfig config = member_config(1, {1, server->port()}, 1);
  RaftTransport transport(config);
  EXPECT_EQ(call_vote(transport, 2, RequestVoteReq{3, 2, 0, 0}), "term 3");
  registry->unregister(1);
  EXPECT_EQ(call_vote(transport, 2), "shard 1 not hosted on this node");
  registry->register_node(1, first.clone());
  registry->register_node(1, second.clone());  // replaces the first
  first.close();
  EXPECT_EQ(call_vote(transport, 2, RequestVoteReq{4, 2, 0, 0}), "term 4");
  EXPECT_EQ(second.status().current_term, 4u);
  second.close();
  // A closed group answers with the default reply, not an error.
  EXPECT_EQ(call_vote(transport, 2, RequestVoteReq{6, 2, 0, 0}), "term 0");
}

// Records the client address of every AppendEntries and accepts it.
class PeerRecorder final : public network::grpc_service::RaftHandler {
 public:
  void request_vote(network::grpc_service::CallContext&, const RequestVoteRequest&,
                    network::grpc_service::UnaryCompletion<RequestVoteResponse> done) override {
    done(RequestVoteResponse());
  }
  void append_entries(network::grpc_service::CallContext& call, const AppendEntriesRequest&,
                      network::grpc_service::UnaryCompletion<AppendEntriesResponse> done) override {
    {
      std::lock_guard lock(mutex_);
      peers_.push_back(call.peer());
    }
    AppendEntriesResponse response;
    response.set_success(true);
    done(std::move(response));
  }
  void install_snapshot(network::grpc_service::CallContext&, const InstallSnapshotRequest&,
                        network::grpc_service::UnaryCompletion<InstallSnapshotResponse> done) override {
    done(InstallSnapshotResponse());
  }
  std::vector<std::string> peers() {
    std::lock_guard lock(mutex_);
    return peers_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> peers_;
};

// Appends sent back to back must reach the peer in the order they were sent, or the later
// ones find the log short and are refused: a group reaches each peer over one connection of
// its own, which no other group's traffic shares.
TEST(RaftOverGrpcTest, AGroupReachesEachPeerOverOneConnectionOfItsOwn) {
  auto recorder = std::make_shared<PeerRecorder>();
  auto server = serve(network::grpc_service::RaftServiceServer(recorder));
  auto send_appends = [&](RaftTransport& transport, int count) {
    std::vector<std::promise<bool>> answers(count);
    for (int i = 0; i < count; ++i) {
      transport.append_entries(
          2,
          AppendEntriesReq{
              {LogEntry{"x", 1, static_cast<std::uint64_t>(i + 1)}}, 1, 1, static_cast<std::uint64_t>(i), 1, 0},
          [&answers, i](auto outcome) { answers[i].set_value(outcome && outcome->success); });
    }
    for (auto& answer : answers) EXPECT_TRUE(answer.get_future().get());
  };
  RaftTransport first(member_config(1, {1, server->port()}, 1));
  RaftTransport second(member_config(1, {1, server->port()}, 2));
  send_appends(first, 64);
  send_appends(second, 64);
  send_appends(first, 64);
  const std::vector<std::string> peers = recorder->peers();
  ASSERT_EQ(peers.size(), 192u);
  const std::set<std::string> of_first(peers.begin(), peers.begin() + 64);
  const std::set<std::string> of_second(peers.begin() + 64, peers.begin() + 128);
  const std::set<std::string> of_first_again(peers.begin() + 128, peers.end());
  ASSERT_EQ(of_first.size(), 1u);
  ASSERT_EQ(of_second.size(), 1u);
  EXPECT_EQ(of_first_again, of_first);
  EXPECT_NE(of_second, of_first);
}

// A peer that takes a request but never answers (its core is not running) costs the caller
// no more than the deadline; an AppendEntries over the usual 4 MiB receive limit goes through.
// Holds every AppendEntries carrying entries until the test answers it (heartbeats are
// accepted at once); an answer's term is its request's prev_log_index, so each caller can tell
// whose answer it got.
class HeldAppends final : public network::grpc_service::RaftHandler {
 public:
  using Completion = network::grpc_service::UnaryCompletion<AppendEntriesResponse>;

  void request_vote(network::grpc_service::CallContext&, const RequestVoteRequest&,
                    network::grpc_service::UnaryCompletion<RequestVoteResponse> done) override {
    done(RequestVoteResponse());
  }
  void append_entries(network::grpc_service::CallContext& call, const AppendEntriesRequest& request,
                      Completion done) override {
    if (request.entries().empty()) {
      AppendEntriesResponse response;
      response.set_success(true);
      return done(std::move(response));
    }
    std::lock_guard lock(mutex_);
    held_.emplace(request.prev_log_index(), std::move(done));
    calls_.insert(&call);
    arrived_.notify_all();
  }
  void install_snapshot(network::grpc_service::CallContext&, const InstallSnapshotRequest&,
                        network::grpc_service::UnaryCompletion<InstallSnapshotResponse> done) override {
    done(InstallSnapshotResponse());
  }

  // Waits until `count` requests are held; the calls they came on.
  std::size_t wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return held_.size() >= count; });
    return std::exchange(calls_, {}).size();
  }
  // Answers the request sent after `prev_log_index`: accepted, or refused with `failure`.
  void answer(std::uint64_t prev_log_index, std::optional<grpc::Status> failure = std::nullopt) {
    std::optional<Completion> done;
    {
      std::lock_guard lock(mutex_);
      auto held = held_.extract(prev_log_index);
      ASSERT_FALSE(held.empty()) << "no request after " << prev_log_index;
      done.emplace(std::move(held.mapped()));
    }
    if (failure) return (*done)(std::unexpected(*failure));
    AppendEntriesResponse response;
    response.set_term(prev_log_index);
    response.set_success(true);
    (*done)(std::move(response));
  }
  // Drops every request still held: each is answered "handler dropped the call".
  void drop_all() {
    std::lock_guard lock(mutex_);
    held_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::uint64_t, Completion> held_;
  std::set<const network::grpc_service::CallContext*> calls_;
};

using AppendOutcome = std::expected<AppendEntriesResp, std::string>;

// Sends an AppendEntries carrying one entry after `prev_log_index`; the outcome comes later.
std::future<AppendOutcome> send_entry(RaftTransport& transport, std::uint64_t prev_log_index) {
  auto promise = std::make_shared<std::promise<AppendOutcome>>();
  auto future = promise->get_future();
  AppendEntriesReq request{{LogEntry{"x", 1, prev_log_index + 1}}, 1, 1, prev_log_index, 1, 0};
  transport.append_entries(2, request, [promise](AppendOutcome outcome) { promise->set_value(std::move(outcome)); });
  return future;
}

AppendOutcome send_heartbeat(RaftTransport& transport) {
  std::promise<AppendOutcome> outcome;
  transport.append_entries(2, AppendEntriesReq{{}, 1, 1, 0, 0, 0},
                           [&](AppendOutcome answer) { outcome.set_value(std::move(answer)); });
  return outcome.get_future().get();
}

// Appends carrying entries share one stream call to the peer, and each answer reaches the
// request it answers whatever order the peer answers in.
TEST(RaftOverGrpcTest, AppendsShareOneStreamAndAnswersFindTheirRequests) {
  auto held = std::make_shared<HeldAppends>();
  auto server = serve(network::grpc_service::RaftServiceServer(held));
  RaftTransport transport(member_config(1, {1, server->port()}, 1));
  std::vector<std::future<AppendOutcome>> outcomes;
  for (std::uint64_t prev : {10, 11, 12}) outcomes.push_back(send_entry(transport, prev));
  EXPECT_EQ(held->wait_for(3), 1u);  // three requests out at once, on one call
  for (std::uint64_t prev : {12, 10, 11}) held->answer(prev);
  for (std::uint64_t i = 0; i < outcomes.size(); ++i) {
    const AppendOutcome outcome = outcomes[i].get();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->success);
    EXPECT_EQ(outcome->term, 10 + i);
  }
  EXPECT_TRUE(send_heartbeat(transport)) << "heartbeats stay unary calls";
  // The stream stays open for the next requests.
  auto later = send_entry(transport, 13);
  EXPECT_EQ(held->wait_for(1), 1u);
  held->answer(13);
  EXPECT_TRUE(later.get());
}

// A peer that refuses the stream's path (a member without it) fails the request that tried
// it; from then on the transport sends it unary AppendEntries.
TEST(RaftOverGrpcTest, APeerWithoutTheStreamTakesUnaryAppends) {
  auto recorder = std::make_shared<PeerRecorder>();
  network::grpc_service::ServiceRoutes unary_only(network::grpc_service::RaftServiceServer::kServiceName,
                                                  network::grpc_service::raft_server_limits());
  unary_only.async_unary<&network::grpc_service::RaftHandler::append_entries>("AppendEntries", recorder);
  auto server = serve(unary_only);
  RaftTransport transport(member_config(1, {1, server->port()}, 1));
  const AppendOutcome refused = send_entry(transport, 0).get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "");  // UNIMPLEMENTED carries no message
  EXPECT_TRUE(recorder->peers().empty());
  for (std::uint64_t prev : {0, 1}) {
    const AppendOutcome outcome = send_entry(transport, prev).get();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->success);
  }
  EXPECT_EQ(recorder->peers().size(), 2u);
}

// The first failure the peer answers ends the stream: every request out on it fails with that
// status, and the next request opens another stream.
TEST(RaftOverGrpcTest, AFailedStreamFailsWhatIsOutAndTheNextAppendOpensAnother) {
  auto held = std::make_shared<HeldAppends>();
  auto server = serve(network::grpc_service::RaftServiceServer(held));
  RaftTransport transport(member_config(1, {1, server->port()}, 1));
  auto first = send_entry(transport, 1);
  auto second = send_entry(transport, 2);
  EXPECT_EQ(held->wait_for(2), 1u);
  held->answer(1, grpc::Status(grpc::StatusCode::NOT_FOUND, "shard 1 not hosted on this node"));
  held->answer(2);  // answered after the failure: it never goes out
  for (auto* outcome : {&first, &second}) {
    const AppendOutcome failed = outcome->get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "shard 1 not hosted on this node");
  }
  auto third = send_entry(transport, 3);
  EXPECT_EQ(held->wait_for(1), 1u);
  held->answer(3);
  const AppendOutcome outcome = third.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->term, 3u);
}

// A request that gets no answer within the entries deadline ends its stream at the next
// request to the peer (the heartbeats of every tick), and fails with the stream.
TEST(RaftOverGrpcTest, AStreamOutPastTheEntriesDeadlineEnds) {
  auto held = std::make_shared<HeldAppends>();
  auto server = serve(network::grpc_service::RaftServiceServer(held));
  RaftConfig config = member_config(1, {1, server->port()}, 1);
  config.election_timeout_min_ms = 100;
  config.election_timeout_max_ms = 200;  // an entries deadline of 1 s
  RaftTransport transport(config);
  const auto sent = std::chrono::steady_clock::now();
  auto stalled = send_entry(transport, 1);
  held->wait_for(1);
  while (stalled.wait_for(50ms) != std::future_status::ready) ASSERT_TRUE(send_heartbeat(transport));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, transport.entries_deadline());
  EXPECT_FALSE(stalled.get());
  held->drop_all();
}

// A peer's stream never ends on its own: a server that stops cancels the streams to it at once
// instead of waiting its whole grace for them.
TEST(RaftOverGrpcTest, AStoppingServerEndsTheStreamsToItAtOnce) {
  auto held = std::make_shared<HeldAppends>();
  auto server = serve(network::grpc_service::RaftServiceServer(held));
  RaftTransport transport(member_config(1, {1, server->port()}, 1));
  auto answered = send_entry(transport, 1);
  held->wait_for(1);
  held->answer(1);
  ASSERT_TRUE(answered.get());  // the stream is open, and idle
  const auto stopping = std::chrono::steady_clock::now();
  server->shutdown(std::chrono::seconds(60));
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(30));
}

TEST(RaftOverGrpcTest, DeadlinesAndLargeAppends) {
  auto registry = std::make_shared<GrpcShardRaftService>();
  auto server = serve(GrpcShardRaftService::into_server(registry));
  auto stalled = RaftNode::with_state_machine(RaftConfig{}, std::make_unique<CountingMachine>(std::make_shared<std::atomic<int>>()));
  ASSERT_TRUE(stalled);
  registry->register_node(1, stalled->node.clone());
  auto applied = std::make_shared<std::atomic<int>>(0);
  RaftConfig follower_config = member_config(2, {1, 2}, 2);
  follower_config.election_timeout_min_ms = follower_config.election_timeout_max_ms = 600000;  // stays a follower
  auto follower = RaftNode::start(follower_config, std::make_unique<CountingMachine>(applied),
                                  CoreDeps{.transport = std::make_shared<RaftTransport>(follower_config)});
  ASSERT_TRUE(follower);
  registry->register_node(2, follower->clone());

  RaftConfig config = member_config(1, {1, server->port()}, 1);
  RaftTransport transport(config);
  EXPECT_EQ(transport.short_deadline(), 500ms);
  EXPECT_EQ(transport.entries_deadline(), 10000ms);
  EXPECT_EQ(call_vote(transport, 2), "Deadline Exceeded");

  RaftConfig to_follower = member_config(1, {1, server->port()}, 2);
  RaftTransport large(to_follower);
  AppendEntriesReq request{{LogEntry{std::string(kMaxAppendBytes + (1 << 20), 'x'), 1, 1}}, 1, 1, 0, 0, 1};
  std::promise<std::expected<AppendEntriesResp, std::string>> answer;
  large.append_entries(2, request, [&](auto outcome) { answer.set_value(std::move(outcome)); });
  const auto outcome = answer.get_future().get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->success);
  EXPECT_TRUE(wait_until([&] { return applied->load() == 1; }));
  follower->close();
  stalled->core.reset();  // drops the request it never handled
  stalled->node.close();
}

}  // namespace
}  // namespace zududor::raft
