// FakeCatalogue: a catalogue service on loopback that only takes proposals. It records every
// operation proposed to it and accepts it, or refuses it with the text the test sets; every
// other method is UNIMPLEMENTED. The gateway's replica is not fed from it (the gateway fixture
// writes the replica itself).
#pragma once

#include <cstdio>
#include <cstdlib>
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

// The server's calls append to the list of operations while the test sets the refusal and reads
// the list, so each access goes through the mutex. Training a vector index is among the unserved
// methods here, and a refusal applies to every operation alike.
class FakeCatalogue final : public grpc_service::CartographHandler {
 public:
// Generates one override per method, each ignoring its arguments and returning the method's name
// as the error message. The macro is undefined again after its last use, so another header can
// define the same name in its own way.
#define ZUDUDOR_FAKE_CATALOGUE_UNSERVED(Method, operation, Request, Response)                          \
  grpc_service::RpcResult<Response> operation(grpc_service::CallContext&, const Request&) override {   \
    return grpc_service::rpc_error(grpc::StatusCode::UNIMPLEMENTED, #Method);                          \
  }
  ZUDUDOR_FAKE_CATALOGUE_UNSERVED(GetShards, get_shards, GetShardsRequest, GetShardsResponse)
  ZUDUDOR_FAKE_CATALOGUE_UNSERVED(GetColumnFamilies, get_column_families, GetColumnFamiliesRequest,
                                  GetColumnFamiliesResponse)
  ZUDUDOR_FAKE_CATALOGUE_UNSERVED(GetShardForKey, get_shard_for_key, GetShardForKeyRequest, GetShardForKeyResponse)
  ZUDUDOR_FAKE_CATALOGUE_UNSERVED(RegisterNode, register_node, RegisterNodeRequest, RegisterNodeResponse)
  ZUDUDOR_FAKE_CATALOGUE_UNSERVED(ReportNodeStats, report_node_stats, ReportNodeStatsRequest, ReportNodeStatsResponse)
  ZUDUDOR_FAKE_CATALOGUE_UNSERVED(TrainVectorIndex, train_vector_index, TrainVectorIndexRequest,
                                  TrainVectorIndexResponse)
  ZUDUDOR_FAKE_CATALOGUE_UNSERVED(TrainCoarseRouting, train_coarse_routing, TrainCoarseRoutingRequest,
                                  TrainCoarseRoutingResponse)
#undef ZUDUDOR_FAKE_CATALOGUE_UNSERVED

  grpc::Status subscribe_shard_events(grpc_service::CallContext&, const SubscribeShardEventsRequest&,
                                      grpc_service::ServerWriter<ShardEventProto>&) override {
    return {grpc::StatusCode::UNIMPLEMENTED, "SubscribeShardEvents"};
  }

  grpc_service::RpcResult<ProposeMetadataOpResponse> propose_op(grpc_service::CallContext&,
                                                                const ProposeMetadataOpRequest& request) override {
    auto op = metadata::MetadataOp::deserialize(request.op_json());
    // Parsing happens before the lock is taken, and an operation that cannot be read is neither
    // recorded nor counted as refused.
    if (!op) return grpc_service::rpc_error(grpc::StatusCode::INVALID_ARGUMENT, op.error());
    std::lock_guard lock(mu_);
    // Recorded before the refusal is looked at, so a test also sees the operations that were
    // turned down.
    proposed_.push_back(std::move(*op));
    ProposeMetadataOpResponse response;
    // The RPC itself succeeds either way: acceptance or refusal is carried by success, and the
    // text is set only for a refusal.
    response.set_success(!refusal_);
    if (refusal_) response.set_error(*refusal_);
    return response;
  }

  // From now on proposals are refused with `text`.
  void refuse_with(std::string text) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(text);
  }
  // Hands out a copy taken under the lock, which stays valid and unchanged while new proposals
  // come in.
  std::vector<metadata::MetadataOp> proposed() const {
    std::lock_guard lock(mu_);
    return proposed_;
  }

 private:
  // Guards both fields below; mutable because the const getter locks it as well.
  mutable std::mutex mu_;
  std::optional<std::string> refusal_;
  std::vector<metadata::MetadataOp> proposed_;
};

// A FakeCatalogue served on a free loopback port.
struct ServedCatalogue {
  // The test keeps this pointer to set refusals and read operations on the same object the server
  // calls.
  std::shared_ptr<FakeCatalogue> catalogue = std::make_shared<FakeCatalogue>();
  std::unique_ptr<grpc_service::RunningServer> server;

  ServedCatalogue() {
    auto configured = grpc_service::configured_server();
    // Both branches have to give the same expected type, so a service that cannot be added takes
    // the same error path as a failed start.
    auto running = configured.add_service(grpc_service::CartographServer(catalogue))
                       ? configured.start("127.0.0.1:0")
                       : std::unexpected(std::string("cannot add the service"));
    if (!running) {
      std::fprintf(stderr, "fake catalogue: %s\n", running.error().c_str());
      // Without a running server the fixture is useless and a constructor has no return value, so
      // the process stops after printing the reason.
      std::abort();
    }
    server = std::move(*running);
  }
  ~ServedCatalogue() {
    // Shutting down before the members are destroyed ends serving while the catalogue still
    // exists.
    if (server) server->shutdown();
  }
  // Valid once construction is done, since the port is known only after the start on port 0.
  std::string address() const { return fmt::format("http://127.0.0.1:{}", server->port()); }
};

}  // namespace zududor::network::gateway_service::testing
