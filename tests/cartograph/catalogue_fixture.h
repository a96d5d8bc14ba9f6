// Catalogue members served over gRPC on loopback ports, and what the tests check them with.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metadata/manager.h"
#include "metadata/state_codec.h"
#include "network/cartograph/grpc_cartograph.h"
#include "network/cartograph/grpc_metadata_raft_service.h"
#include "network/grpc_service/cartograph_client.h"
#include "network/grpc_service/channel_pool.h"
#include "network/grpc_service/configured_server.h"
#include "raft/transport.h"

namespace zududor::cartograph_testing {

inline constexpr auto kPatience = std::chrono::seconds(60);

// Polls `condition` until it holds or kPatience passes; true when it held.
template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A transport whose every call fails: the member of a larger group that uses it never hears
// from its peers, so it never leads.
class DeadTransport final : public raft::Transport {
 public:
  void request_vote(std::uint64_t, const raft::RequestVoteReq&, Callback<raft::RequestVoteResp> done) override {
    done(std::unexpected(std::string("unreachable")));
  }
  void append_entries(std::uint64_t, raft::AppendEntriesReq, Callback<raft::AppendEntriesResp> done) override {
    done(std::unexpected(std::string("unreachable")));
  }
};

// The one member of a one-member catalogue group (or, with `peers`, a member that cannot
// reach the others), with its catalogue services on a loopback port.
class CatalogueMember {
 public:
  struct Options {
    std::optional<std::filesystem::path> data_dir;
    std::vector<raft::PeerInfo> peers;  // empty: this member alone
    std::shared_ptr<metadata::TrainingBackend> training;
    int port = 0;  // 0: a free one
  };

  explicit CatalogueMember(Options options) : options_(std::move(options)) {
    raft::RaftConfig config;
    config.node_id = 1;
    config.peers = options_.peers.empty() ? std::vector<raft::PeerInfo>{{1, "127.0.0.1:1"}} : options_.peers;
    raft::CoreDeps deps;
    if (config.peers.size() > 1) deps.transport = std::make_shared<DeadTransport>();
    auto group = metadata::MetadataManager::with_raft_group(config, options_.data_dir, deps);
    if (!group) throw std::runtime_error(group.error());
    manager_ = group->manager;
    node_.emplace(group->node);
    node_->spawn(std::move(group->core));
    serve();
  }
  ~CatalogueMember() {
    server_.reset();
    node_->close();
  }

  // Stops serving (the catalogue and its group go on) and serves again on the same port.
  void stop_serving() { server_.reset(); }
  void serve() {
    auto server = network::grpc_service::configured_server();
    EXPECT_TRUE(server.add_service(network::cartograph::GrpcCartograph::into_server(manager_, options_.training)));
    EXPECT_TRUE(server.add_service(network::cartograph::GrpcMetadataRaftService::into_server(*node_)));
    auto running = server.start("127.0.0.1:" + std::to_string(options_.port));
    if (!running) throw std::runtime_error(running.error());
    server_ = std::move(*running);
    options_.port = server_->port();
  }

  // Waits until the member leads its group (a one-member group does at once).
  bool wait_leader() const {
    return eventually([&] { return node_->is_leader(); });
  }

  metadata::MetadataManager& manager() const { return *manager_; }
  const raft::RaftNode& node() const { return *node_; }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(options_.port); }
  int port() const { return options_.port; }

  // A client of the member's catalogue service without message-size limits.
  network::grpc_service::CartographClient client() const {
    return network::grpc_service::CartographClient(*network::grpc_service::channel_pool(address()),
                                                   network::grpc_service::MessageLimits::unlimited());
  }

  // The catalogue as its snapshot encoding, and its position.
  std::pair<std::string, std::uint64_t> encoded() const {
    return manager_->state()->read_at(
        [](const metadata::MetadataState& s, std::uint64_t position) { return std::pair(metadata::encode_state(s), position); });
  }

 private:
  Options options_;
  std::shared_ptr<metadata::MetadataManager> manager_;
  std::optional<raft::RaftNode> node_;
  std::unique_ptr<network::grpc_service::RunningServer> server_;
};

inline std::string encoded(const metadata::MetadataStateHandle& state) {
  return state->read([](const metadata::MetadataState& s) { return metadata::encode_state(s); });
}

}  // namespace zududor::cartograph_testing
