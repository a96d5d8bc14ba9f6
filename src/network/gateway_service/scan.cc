// scan: a family of one shard is forwarded to its leader; otherwise every unfinished shard is
// asked at once, the answers merged in key order and cut to the limit, and the client gets a
// CompositeCursor to go on.
//
// Two rules keep a listing exact while the family's shards change:
// - A plain key as cursor (the next cursor of a page made while the family had one shard)
//   means every key up to it was delivered: every shard resumes strictly after it.
// - The empty key is a key like any other: a shard whose last delivered key is the empty key
//   resumes after it, not from its start.
// - A shard that is splitting, merging, migrating or recovering cannot be read: the page is
//   partial (partial_failure and has_more set) and the shard is read once it is Normal again,
//   instead of its keys going missing silently.
#include <algorithm>

#include "network/gateway_service/composite_cursor.h"
#include "network/gateway_service/fan_out.h"
#include "network/gateway_service/gateway_service.h"

namespace zududor::network::gateway_service {

namespace {

using grpc_service::Metadata;
using grpc_service::ZududOrClient;

struct ShardAsk {
  std::uint64_t shard_id = 0;
  ZududOrClient client;
  ScanRequest request;
  grpc_service::RpcResult<ScanResponse> answer;
  // The shard resumes after the empty key, which a node cursor cannot say (an empty cursor
  // means "from the start"): the node is asked from the start for one entry more, and the
  // empty key it returns first, already delivered, is dropped.
  bool after_empty_key = false;
};

ScanRequest node_scan_request(const ScanRequest& request, std::string cursor, std::uint32_t limit,
                              const metadata::ShardInfo& shard) {
  ScanRequest out;
  out.set_cf(request.cf());
  out.set_prefix(request.prefix());
  out.set_cursor(std::move(cursor));
  out.set_limit(limit);
  out.set_shard_id(shard.id);
  out.set_shard_epoch(shard.epoch);
  return out;
}

}  // namespace

grpc_service::RpcResult<ScanResponse> GatewayService::scan(CallContext& call, const ScanRequest& request) {
  if (auto refused = check_token(call.metadata())) return std::unexpected(std::move(*refused));
  return route_scan(request, Caller::Client);
}

grpc_service::RpcResult<ScanResponse> GatewayService::route_scan(const ScanRequest& request, Caller caller) {
  const std::uint32_t limit = request.limit() == 0 ? kDefaultScanLimit : request.limit();
  const auto name = cf_name(request.cf());
  if (!name) {
    return grpc_service::rpc_error(grpc::StatusCode::NOT_FOUND, fmt::format("unknown column family id {}", request.cf()));
  }
  const std::vector<metadata::ShardInfo> shards = metadata_->router().all_shards_for_cf(*name);
  if (shards.empty()) return ScanResponse();
  const Metadata node_md = node_metadata(caller, request.prefix());
  const std::string& client_cursor = request.cursor();
  const bool composite = !client_cursor.empty() && client_cursor.front() == CompositeCursor::kTag;

  if (shards.size() == 1 && shards.front().status == metadata::ShardStatus::Normal && !composite) {
    const metadata::ShardInfo& shard = shards.front();
    auto addr = leader_addr_for_shard(shard.leader_node);
    if (!addr) return std::unexpected(std::move(addr).error());
    auto client = pool_.client_for(*addr);
    if (!client) return std::unexpected(std::move(client).error());
    auto answer = client->scan(node_scan_request(request, client_cursor, limit, shard), nullptr, node_md);
    if (!answer) {
      return grpc_service::rpc_error(grpc::StatusCode::INTERNAL,
                                     fmt::format("shard {} scan: {}", shard.id, display_status(answer.error())));
    }
    return answer;
  }

  CompositeCursor cursor;
  if (composite) {
    auto decoded = CompositeCursor::decode(client_cursor);
    if (!decoded) return std::unexpected(std::move(decoded).error());
    cursor = std::move(*decoded);
  } else {
    cursor.cf = request.cf();
    cursor.prefix = request.prefix();
    if (!client_cursor.empty()) {
      for (const metadata::ShardInfo& shard : shards) cursor.shard_cursors[shard.id] = client_cursor;
    }
  }

  bool partial = false;
  std::vector<ShardAsk> asks;
  for (const metadata::ShardInfo& shard : shards) {
    if (cursor.exhausted.contains(shard.id)) continue;
    if (shard.status != metadata::ShardStatus::Normal) {
      partial = true;
      continue;
    }
    auto addr = leader_addr_for_shard(shard.leader_node);
    if (!addr) return std::unexpected(std::move(addr).error());
    auto client = pool_.client_for(*addr);
    if (!client) return std::unexpected(std::move(client).error());
    const auto position = cursor.shard_cursors.find(shard.id);
    const bool resumes = position != cursor.shard_cursors.end();
    std::string start = resumes ? position->second : std::string();
    const bool after_empty_key = resumes && start.empty();
    const std::uint32_t ask_limit = after_empty_key && limit < UINT32_MAX ? limit + 1 : limit;
    asks.push_back(ShardAsk{shard.id, std::move(*client), node_scan_request(request, std::move(start), ask_limit, shard),
                            ScanResponse(), after_empty_key});
  }

  run_concurrently(asks.size(), [&](std::size_t i) {
    ShardAsk& ask = asks[i];
    ask.answer = ask.client.scan(ask.request, nullptr, node_md);
    if (ask.after_empty_key && ask.answer && ask.answer->entries_size() > 0 && ask.answer->entries(0).key().empty()) {
      ask.answer->mutable_entries()->erase(ask.answer->mutable_entries()->begin());
    }
  });

  // Merge in key order; equal keys keep the earlier shard first.
  bool more_on_nodes = false;
  std::vector<std::pair<std::size_t, const ScanEntry*>> merged;
  for (std::size_t i = 0; i < asks.size(); ++i) {
    const auto& answer = asks[i].answer;
    if (!answer) {
      ZUDUDOR_LOG_AT(logging::Level::Warn, detail::kLogTarget, "[Gateway] scan: shard {} failed: {}, returning partial results",
                     asks[i].shard_id, display_status(answer.error()));
      partial = true;
      continue;
    }
    more_on_nodes = more_on_nodes || answer->has_more();
    for (const ScanEntry& entry : answer->entries()) merged.emplace_back(i, &entry);
  }
  std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) { return a.second->key() < b.second->key(); });
  const std::size_t before_cut = merged.size();
  if (merged.size() > limit) merged.resize(limit);

  ScanResponse response;
  std::vector<std::size_t> kept(asks.size(), 0);
  for (const auto& [i, entry] : merged) {
    ++kept[i];
    cursor.shard_cursors[asks[i].shard_id] = entry->key();
    *response.add_entries() = *entry;
  }
  for (std::size_t i = 0; i < asks.size(); ++i) {
    const auto& answer = asks[i].answer;
    const bool all_kept = answer && kept[i] == static_cast<std::size_t>(answer->entries_size());
    if (answer && !answer->has_more() && all_kept) cursor.exhausted.insert(asks[i].shard_id);
  }
  const bool has_more = more_on_nodes || before_cut > limit || partial;
  if (has_more) response.set_next_cursor(cursor.encode());
  response.set_has_more(has_more);
  response.set_partial_failure(partial);
  return response;
}

}  // namespace zududor::network::gateway_service
