// FakeCartograph: the catalogue service on loopback as far as the gateway calls it: it
// records proposed operations and training requests, and refuses proposals (all, or those of
// one operation) when told to.
// It applies nothing; tests write the gateway's replica themselves.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "metadata/op.h"
#include "network/grpc_service/cartograph_server.h"
#include "network/grpc_service/configured_server.h"

namespace zududor::network::gateway_service::testing {

// Handler calls and test calls meet in the recorded lists and refusal settings, all guarded by one
// mutex. A test sets refusals first, drives the gateway, and then reads back what was proposed or
// trained.
class FakeCartograph final : public grpc_service::CartographHandler {
 public:
// Expands to an override that ignores its request and answers UNIMPLEMENTED, with the method's
// name turned into the message by the # operator. A call the gateway was not expected to make
// therefore names itself in the error.
#define ZUDUDOR_FAKE_CATALOGUE_UNSERVED(Method, operation, Request, Response)                      \
  grpc_service::RpcResult<Response> operation(grpc_service::CallContext&, const Request&) override { \
    return grpc_service::rpc_error(grpc::StatusCode::UNIMPLEMENTED, #Method);                        \
  }
  ZUDUDOR_FAKE_CATALOGUE_UNSERVED(GetShards, get_shards, GetShardsRequest, GetShardsResponse)
  ZUDUDOR_FAKE_CATALOGUE_UNSERVED(GetColumnFamilies, get_column_families, GetColumnFamiliesRequest, GetColumnFamiliesResponse)
  ZUDUDOR_FAKE_CATALOGUE_UNSERVED(GetShardForKey, get_shard_for_key, GetShardForKeyRequest, GetShardForKeyResponse)
  ZUDUDOR_FAKE_CATALOGUE_UNSERVED(RegisterNode, register_node, RegisterNodeRequest, RegisterNodeResponse)
  ZUDUDOR_FAKE_CATALOGUE_UNSERVED(ReportNodeStats, report_node_stats, ReportNodeStatsRequest, ReportNodeStatsResponse)
  ZUDUDOR_FAKE_CATALOGUE_UNSERVED(TrainCoarseRouting, train_coarse_routing, TrainCoarseRoutingRequest,
                                  TrainCoarseRoutingResponse)
#undef ZUDUDOR_FAKE_CATALOGUE_UNSERVED

  grpc_service::RpcResult<ProposeMetadataOpResponse> propose_op(grpc_service::CallContext&,
                                                                const ProposeMetadataOpRequest& request) override {
    // Text that does not parse is answered with an RPC error and never reaches the recorded
    // proposals.
    auto op = metadata::MetadataOp::deserialize(request.op_json());
    if (!op) return grpc_service::rpc_error(grpc::StatusCode::INVALID_ARGUMENT, op.error());
    std::lock_guard lock(mu_);
    // The general refusal is the starting point; a named rule that still has refusals left
    // replaces its text.
    std::optional<std::string> refusal = refusal_;
    if (auto named = named_refusals_.find(std::string(op->name())); named != named_refusals_.end()) {
      // Bound by reference, so the countdown below changes the stored rule and not a copy.
      auto& [error, remaining] = named->second;
      // Zero means used up, and a negative count never runs down. With times = 2 the count goes 2,
      // 1, 0, and the third proposal falls back to the general refusal, if one is set.
      if (remaining != 0) {
        refusal = error;
        if (remaining > 0) --remaining;
      }
    }
    // Refused operations are recorded as well. The move has to come after the lookup above, which
    // still needs the operation's name.
    proposals_.push_back(std::move(*op));
    ProposeMetadataOpResponse response;
    // A refusal travels inside a successful RPC as success = false plus a text, so the caller must
    // look at the response and not only at the status.
    response.set_success(!refusal);
    if (refusal) response.set_error(*refusal);
    return response;
  }
  grpc_service::RpcResult<TrainVectorIndexResponse> train_vector_index(grpc_service::CallContext&,
                                                                       const TrainVectorIndexRequest& request) override {
    std::lock_guard lock(mu_);
    trained_.push_back(request.index_name());
    return TrainVectorIndexResponse();
  }
  grpc::Status subscribe_shard_events(grpc_service::CallContext&, const SubscribeShardEventsRequest&,
                                      grpc_service::ServerWriter<ShardEventProto>&) override {
    return {grpc::StatusCode::UNIMPLEMENTED, "SubscribeShardEvents"};
  }

  // Passing nothing lifts the general refusal; named rules stay as they are.
  void refuse_proposals(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(error);
  }
  // Refuses the next `times` proposals of the operation named `op_name` with `error` (every
  // one when `times` is negative), before any refusal set by refuse_proposals.
  void refuse_named(std::string op_name, std::string error, int times = -1) {
    std::lock_guard lock(mu_);
    // A second rule for the same operation replaces the text and restarts the count.
    named_refusals_.insert_or_assign(std::move(op_name), std::pair(std::move(error), times));
  }
  // Returns a copy made under the lock, so a test can go through it while further proposals
  // arrive.
  std::vector<metadata::MetadataOp> proposals() const {
    std::lock_guard lock(mu_);
    return proposals_;
  }
  std::vector<std::string> trained() const {
    std::lock_guard lock(mu_);
    return trained_;
  }

 private:
  // Mutable so that the const getters can lock it too.
  mutable std::mutex mu_;
  std::optional<std::string> refusal_;
  std::map<std::string, std::pair<std::string, int>> named_refusals_;
  std::vector<metadata::MetadataOp> proposals_;
  std::vector<std::string> trained_;
};

// The user-declared destructor and the unique_ptr leave this type neither copyable nor movable, so
// it has to be built in place.
struct ServedCartograph {
  // Shared between the server and the test, which reads the records and sets refusals through this
  // pointer.
  std::shared_ptr<FakeCartograph> catalogue = std::make_shared<FakeCartograph>();
  std::unique_ptr<grpc_service::RunningServer> server;

  ServedCartograph() {
    auto configured = grpc_service::configured_server();
    auto running = configured.add_service(grpc_service::CartographServer(catalogue))
                       ? configured.start("127.0.0.1:0")
                       : std::unexpected(std::string("cannot add the service"));
    if (!running) {
      std::fprintf(stderr, "fake catalogue: %s\n", running.error().c_str());
      // A constructor cannot return a failure, and no test could run without the server, so the
      // reason is printed and the process ends.
      std::abort();
    }
    server = std::move(*running);
  }
  ~ServedCartograph() {
    if (server) server->shutdown();
  }
  // The port is the one the system picked for the request for port 0, so it differs between runs.
  std::string url() const { return fmt::format("http://127.0.0.1:{}", server->port()); }
};

}  // namespace zududor::network::gateway_service::testing
