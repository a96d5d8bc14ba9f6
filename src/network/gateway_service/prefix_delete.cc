// delete_by_prefix: the same prefix delete sent to the leader of every shard of the family at
// once; the answer is the sum of their counts, or the first failure in shard order.
//
// A family with a shard that is splitting, merging, migrating or recovering is refused before
// any node is asked: that shard's keys cannot be deleted now, and answering a count without
// them would report a partial delete as a whole one.
#include "network/gateway_service/fan_out.h"
#include "network/gateway_service/gateway_service.h"

namespace zududor::network::gateway_service {

namespace {

using grpc_service::Metadata;
using grpc_service::ZududOrClient;

struct ShardAsk {
  ZududOrClient client;
  DeleteByPrefixRequest request;
  grpc_service::RpcResult<DeleteByPrefixResponse> answer;
};

}  // namespace

grpc_service::RpcResult<DeleteByPrefixResponse> GatewayService::delete_by_prefix(CallContext& call,
                                                                                const DeleteByPrefixRequest& request) {
  if (auto refused = check_token(call.metadata())) return std::unexpected(std::move(*refused));
  return route_delete_by_prefix(request, Caller::Client);
}

grpc_service::RpcResult<DeleteByPrefixResponse> GatewayService::route_delete_by_prefix(
    const DeleteByPrefixRequest& request, Caller caller) {
  if (auto missing = await_catalogue()) return std::unexpected(std::move(*missing));
  const auto name = cf_name(request.cf());
  if (!name) {
    return grpc_service::rpc_error(grpc::StatusCode::NOT_FOUND, fmt::format("unknown column family id {}", request.cf()));
  }
  const std::vector<metadata::ShardInfo> shards = metadata_->router().all_shards_for_cf(*name);
  for (const metadata::ShardInfo& shard : shards) {
    if (shard.status != metadata::ShardStatus::Normal) {
      return grpc_service::rpc_error(
          grpc::StatusCode::UNAVAILABLE,
          fmt::format("delete_by_prefix: shard {} of cf={} is {}; no key was deleted, try again once it is Normal",
                      shard.id, *name, metadata::name_of(shard.status)));
    }
  }
  std::vector<ShardAsk> asks;
  for (const metadata::ShardInfo& shard : shards) {
    auto addr = leader_addr_of(shard);
    if (!addr) return std::unexpected(std::move(addr).error());
    auto client = pool_.client_for(*addr);
    if (!client) return std::unexpected(std::move(client).error());
    DeleteByPrefixRequest out;
    out.set_cf(request.cf());
    out.set_prefix(request.prefix());
    out.set_shard_id(shard.id);
    out.set_shard_epoch(shard.epoch);
    asks.push_back(ShardAsk{std::move(*client), std::move(out), DeleteByPrefixResponse()});
  }
  const Metadata node_md = node_metadata(caller, request.prefix());
  run_concurrently(asks.size(),
                   [&](std::size_t i) { asks[i].answer = asks[i].client.delete_by_prefix(asks[i].request, nullptr, node_md); });

  std::uint32_t total = 0;  // wraps modulo 2^32
  for (const ShardAsk& ask : asks) {
    if (!ask.answer) return std::unexpected(ask.answer.error());
    total += ask.answer->deleted();
  }
  DeleteByPrefixResponse response;
  response.set_deleted(total);
  return response;
}

}  // namespace zududor::network::gateway_service
