// StatsNode: a storage node for gateway administration tests that answers GetNodeStats with
// figures a test sets and serves the point key-value calls, BatchWrite (the gateway sends
// clients' puts that way) and MultiGet through a FakeNode
// (gateway/fake_node.h); served on a free loopback port.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

#include "gateway/fake_node.h"

namespace zududor::network::gateway_admin::testing {

class StatsNode : public gateway_service::testing::UnservedNode {
 public:
  using CallContext = grpc_service::CallContext;
  template <class M>
  using RpcResult = grpc_service::RpcResult<M>;

  gateway_service::testing::FakeNode& kv() { return kv_; }
  RpcResult<GetResponse> get(CallContext& c, const GetRequest& r) override { return kv_.get(c, r); }
  RpcResult<PutResponse> put(CallContext& c, const PutRequest& r) override { return kv_.put(c, r); }
  RpcResult<DeleteResponse> delete_(CallContext& c, const DeleteRequest& r) override { return kv_.delete_(c, r); }
  RpcResult<MergeResponse> merge(CallContext& c, const MergeRequest& r) override { return kv_.merge(c, r); }
  RpcResult<BatchWriteResponse> batch_write(CallContext& c, const BatchWriteRequest& r) override {
    return kv_.batch_write(c, r);
  }
  RpcResult<MultiGetResponse> multi_get(CallContext& c, const MultiGetRequest& r) override {
    return kv_.multi_get(c, r);
  }

  void set_stats(GetNodeStatsResponse stats) {
    std::lock_guard lock(stats_mu_);
    stats_ = std::move(stats);
  }
  // A stalled node holds every GetNodeStats call until the caller gives up on it.
  void stall() { stalled_ = true; }
  grpc_service::RpcResult<GetNodeStatsResponse> get_node_stats(grpc_service::CallContext& call,
                                                               const GetNodeStatsRequest&) override {
    if (stalled_) {
      std::mutex idle;
      std::condition_variable_any never;
      std::unique_lock lock(idle);
      never.wait(lock, call.stop_token(), [] { return false; });
      return grpc_service::rpc_error(grpc::StatusCode::CANCELLED, "caller gone");
    }
    std::lock_guard lock(stats_mu_);
    return stats_;
  }

 private:
  gateway_service::testing::FakeNode kv_;
  std::atomic<bool> stalled_ = false;
  std::mutex stats_mu_;
  GetNodeStatsResponse stats_;
};

struct ServedStatsNode {
  std::shared_ptr<StatsNode> node = std::make_shared<StatsNode>();
  std::unique_ptr<grpc_service::RunningServer> server;

  ServedStatsNode() {
    auto configured = grpc_service::configured_server();
    if (!configured.add_service(grpc_service::ZududOrServer(node, grpc_service::MessageLimits::unlimited()))) {
      std::abort();
    }
    server = std::move(configured.start("127.0.0.1:0").value());
  }
  ~ServedStatsNode() {
    if (server) server->shutdown();
  }
  std::string address() const { return fmt::format("127.0.0.1:{}", server->port()); }
};

// Node statistics with the six storage counters set to base * 1 ... base * 6.
inline GetNodeStatsResponse counters(std::uint64_t node_id, double base) {
  GetNodeStatsResponse r;
  r.set_node_id(node_id);
  r.set_wal_bytes_written_total(base * 1);
  r.set_block_cache_hits_total(base * 2);
  r.set_block_cache_misses_total(base * 3);
  r.set_block_cache_evictions_total(base * 4);
  r.set_memtable_freeze_total(base * 5);
  r.set_memtable_flush_total(base * 6);
  return r;
}

}  // namespace zududor::network::gateway_admin::testing
