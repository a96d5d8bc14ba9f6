// A three-member Raft group in this process on loopback, for benchmarks: each member with
// its own gRPC server (RaftService), the gRPC transport, a Raft WAL synced before every
// acknowledgement, and a DbStateMachine over its own database under `root`.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/free_port.h"
#include "db/db_impl.h"
#include "network/grpc_service/configured_server.h"
#include "network/raft_service/grpc_raft_service.h"
#include "network/raft_service/raft_transport.h"
#include "raft/node.h"

namespace zududor::bench {

class LoopbackRaftGroup {
 public:
  explicit LoopbackRaftGroup(const std::filesystem::path& root) {
    std::string peers;
    for (int i = 1; i <= 3; ++i) {
      peers += fmt::format("{}{}@127.0.0.1:{}", i == 1 ? "" : ",", i, test_support::free_port());
    }
    for (std::uint64_t id = 1; id <= 3; ++id) {
      const std::filesystem::path dir = root / fmt::format("raft{}", id);
      std::filesystem::create_directories(dir);
      raft::RaftConfig config;
      config.node_id = id;
      config.peers = *raft::RaftConfig::parse_peers(peers, id);
      config.wal_path = raft::wal_path_in(dir);
      auto db = db::DBImpl::open_internal(dir / "db", {}, util::OpenOptions{});
      if (!db) throw std::runtime_error(db.error().to_string());
      auto built = raft::RaftNode::create(
          config, *db, raft::CoreDeps{.transport = std::make_shared<network::raft_service::RaftTransport>(config)});
      if (!built) throw std::runtime_error(built.error());
      auto server = network::grpc_service::configured_server();
      (void)server.add_service(network::raft_service::GrpcRaftService::into_server(built->node.clone()));
      auto running = server.start(*config.peer_addr(id));
      if (!running) throw std::runtime_error(running.error());
      built->node.spawn(std::move(built->core));
      nodes_.push_back(built->node);
      servers_.push_back(std::move(*running));
      dbs_.push_back(*db);
    }
  }
  ~LoopbackRaftGroup() {
    for (auto& node : nodes_) node.close();
    for (auto& server : servers_) server->shutdown();
    for (auto& db : dbs_) db->close();
  }
  LoopbackRaftGroup(const LoopbackRaftGroup&) = delete;
  LoopbackRaftGroup& operator=(const LoopbackRaftGroup&) = delete;

  // The member that leads now, waiting up to ten seconds for one; null when none does.
  raft::RaftNode* leader() {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      for (auto& node : nodes_) {
        if (node.is_leader()) return &node;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  }
  // A member that does not lead now, or null.
  raft::RaftNode* follower() {
    for (auto& node : nodes_) {
      if (!node.is_leader()) return &node;
    }
    return nullptr;
  }

 private:
  std::vector<raft::RaftNode> nodes_;
  std::vector<std::unique_ptr<network::grpc_service::RunningServer>> servers_;
  std::vector<std::shared_ptr<db::DBImpl>> dbs_;
};

}  // namespace zududor::bench
