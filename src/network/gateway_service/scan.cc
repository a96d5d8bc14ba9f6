// scan: a family of one shard is forwarded to its leader, with the retries of a get; otherwise
// every unfinished shard is asked at once, the answers merged in key order and cut, and the
// client gets a CompositeCursor to go on.
//
// A page is cut at the request's limit and at the byte budget of a page (service/scan_page.h):
// entries join while the encoded response, with the cursor it would carry, stays within
// kScanPageBytes, and the first entry joins however large, so that a client with default gRPC
// settings reads every page and every page moves on.
//
// Rules that keep a listing exact and in key order:
// - A shard whose answer says it has more gave its entries up to some key only: no entry of
//   another shard beyond that key joins the page, or it would come before the keys the shard
//   has not given yet. (Nodes cut their pages by bytes too, so an answer may hold fewer
//   entries than the limit and still have more.)
// - A plain key as cursor (the next cursor of a page made while the family had one shard)
//   means every key up to it was delivered: every shard resumes strictly after it.
// - The empty key is a key like any other: a shard whose last delivered key is the empty key
//   resumes after it, not from its start. A node's page that ends at the empty key cannot say
//   whether more follow (its cursor would be empty, which means "no more"): the shard is read
//   again after it, and a one-shard family answers a composite cursor then.
// - A shard that is splitting, merging, migrating or recovering cannot be read: the page is
//   partial (partial_failure and has_more set) and the shard is read once it is Normal again,
//   instead of its keys going missing silently.
#include <algorithm>
#include <map>
#include <optional>
#include <span>

#include "network/gateway_service/composite_cursor.h"
#include "network/gateway_service/fan_out.h"
#include "network/gateway_service/gateway_service.h"
#include "network/service/scan_page.h"

namespace zududor::network::gateway_service {

namespace {

using grpc_service::Metadata;
using grpc_service::ZududOrClient;

// The smallest key after the empty key.
const std::string kZeroKey(1, '\0');

struct ShardAsk {
  std::uint64_t shard_id = 0;
  ZududOrClient client;
  ScanRequest request;
  // The shard resumes after the empty key, which a node cursor cannot say (an empty cursor
  // means "from the start"). The keys after it are kZeroKey and the keys after kZeroKey: the
  // request asks for the latter, and this read for kZeroKey itself when the shard holds it.
  std::optional<GetRequest> zero_key;
  grpc_service::RpcResult<ScanResponse> answer;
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

// Whether the shard may have more than `answer`: it says so, or the answer ends at the empty
// key, whose cursor a node cannot give.
bool may_have_more(const ScanResponse& answer) {
  return answer.has_more() || (answer.entries_size() > 0 && answer.entries(answer.entries_size() - 1).key().empty());
}

bool is_one_normal_shard(const std::vector<metadata::ShardInfo>& shards) {
  return shards.size() == 1 && shards.front().status == metadata::ShardStatus::Normal;
}

bool same_range(const metadata::ShardInfo& a, const metadata::ShardInfo& b) {
  return a.id == b.id && a.start_key == b.start_key && a.end_key == b.end_key;
}

bool holds(const metadata::ShardInfo& shard, std::string_view key) {
  return shard.start_key <= key && (shard.end_key.empty() || key < shard.end_key);
}

void send(ShardAsk& ask, const Metadata& node_md) {
  if (!ask.zero_key) {
    ask.answer = ask.client.scan(ask.request, nullptr, node_md);
    return;
  }
  auto zero = ask.client.get(*ask.zero_key, nullptr, node_md);
  if (!zero) {
    ask.answer = std::unexpected(std::move(zero).error());
    return;
  }
  ask.answer = ask.client.scan(ask.request, nullptr, node_md);
  if (!ask.answer || !zero->found()) return;
  ScanResponse joined = std::move(*ask.answer);
  auto& entries = *joined.mutable_entries();
  ScanEntry* first = entries.Add();
  first->set_key(kZeroKey);
  first->set_value(std::move(*zero->mutable_value()));
  std::rotate(entries.pointer_begin(), entries.pointer_end() - 1, entries.pointer_end());
  ask.answer = std::move(joined);
}

// The size of the page's next cursor as entries join, never below the real one: every shard
// asked is counted as exhausted, as any of them may end up.
class CursorSize {
 public:
  CursorSize(CompositeCursor cursor, const std::vector<ShardAsk>& asks) {
    for (const ShardAsk& ask : asks) cursor.exhausted.insert(ask.shard_id);
    size_ = cursor.encoded_size();
    for (const auto& [id, key] : cursor.shard_cursors) positions_[id] = CompositeCursor::position_size(id, key);
  }
  // The size once `shard` has delivered up to `key`.
  std::size_t after(std::uint64_t shard, std::string_view key) const {
    const std::size_t position = CompositeCursor::position_size(shard, key);
    const auto it = positions_.find(shard);
    if (it != positions_.end()) return size_ - it->second + position;
    return size_ + position + (positions_.empty() ? 0 : 1);  // and a comma
  }
  void move(std::uint64_t shard, std::string_view key) {
    size_ = after(shard, key);
    positions_[shard] = CompositeCursor::position_size(shard, key);
  }

 private:
  std::size_t size_ = 0;
  std::map<std::uint64_t, std::size_t> positions_;
};

// The merged entries, each with the index of the ask that gave it, in key order.
using Merged = std::vector<std::pair<std::size_t, const ScanEntry*>>;

// How many of the merged entries the page keeps: at most `limit`, none beyond `frontier`, and
// past the first only while the response, with the cursor they leave, has_more and
// partial_failure, stays within the page budget.
std::size_t entries_to_keep(const Merged& merged, const std::vector<ShardAsk>& asks, const CompositeCursor& cursor,
                            std::optional<std::string_view> frontier, std::uint32_t limit) {
  CursorSize cursor_size(cursor, asks);
  std::size_t page_bytes = 2 * service::kBoolFieldBytes;
  std::size_t kept = 0;
  for (const auto& [i, entry] : merged) {
    if (kept == limit || (frontier && entry->key() > *frontier)) break;
    const std::size_t entry_bytes = service::scan_entry_bytes(entry->key(), entry->value());
    const std::size_t cursor_bytes = service::bytes_field_bytes(cursor_size.after(asks[i].shard_id, entry->key()));
    if (kept > 0 && page_bytes + entry_bytes + cursor_bytes > service::kScanPageBytes) break;
    page_bytes += entry_bytes;
    cursor_size.move(asks[i].shard_id, entry->key());
    ++kept;
  }
  return kept;
}

}  // namespace

grpc_service::RpcResult<ScanResponse> GatewayService::scan(CallContext& call, const ScanRequest& request) {
  if (auto refused = check_token(call.metadata())) return std::unexpected(std::move(*refused));
  return route_scan(request, Caller::Client);
}

grpc_service::RpcResult<ScanResponse> GatewayService::route_scan(const ScanRequest& request, Caller caller) {
  const std::uint32_t limit = request.limit() == 0 ? kDefaultScanLimit : request.limit();
  if (auto missing = await_catalogue()) return std::unexpected(std::move(*missing));
  const auto name = cf_name(request.cf());
  if (!name) {
    return grpc_service::rpc_error(grpc::StatusCode::NOT_FOUND, fmt::format("unknown column family id {}", request.cf()));
  }
  std::vector<metadata::ShardInfo> shards = metadata_->router().all_shards_for_cf(*name);
  if (shards.empty()) return ScanResponse();
  const Metadata node_md = node_metadata(caller, request.prefix());
  const std::string& client_cursor = request.cursor();
  const bool composite = !client_cursor.empty() && client_cursor.front() == CompositeCursor::kTag;

  if (!composite && is_one_normal_shard(shards)) {
    const metadata::ShardInfo shard = shards.front();
    // A leader that is not registered, or a client that cannot be made, is answered as it is.
    auto addr = leader_addr_of(shard);
    if (!addr) return std::unexpected(std::move(addr).error());
    if (auto client = pool_.client_for(*addr); !client) return std::unexpected(std::move(client).error());
    // A read: sent again, as a get is, when the shard's leader moved under it.
    static const std::string path = ZududOrClient::path("Scan");
    auto answer = with_retry<ScanResponse>("scan", path, request.cf(), shard.start_key, node_md,
                                           node_scan_request(request, client_cursor, limit, shard));
    // Each attempt is routed by the shard's first key as the catalogue stands then: once the
    // family has changed (its shard split, say), the answer may hold part of its keys only,
    // or another shard's, and the page is made as for many shards instead.
    shards = metadata_->router().all_shards_for_cf(*name);
    if (is_one_normal_shard(shards) && same_range(shards.front(), shard)) {
      if (!answer) {
        return grpc_service::rpc_error(grpc::StatusCode::INTERNAL,
                                       fmt::format("shard {} scan: {}", shard.id, display_status(answer.error())));
      }
      if (!answer->has_more() && may_have_more(*answer)) {
        CompositeCursor after_empty_key;
        after_empty_key.cf = request.cf();
        after_empty_key.prefix = request.prefix();
        after_empty_key.shard_cursors[shard.id] = "";
        answer->set_next_cursor(after_empty_key.encode());
        answer->set_has_more(true);
      }
      return answer;
    }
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
    auto addr = leader_addr_of(shard);
    if (!addr) return std::unexpected(std::move(addr).error());
    auto client = pool_.client_for(*addr);
    if (!client) return std::unexpected(std::move(client).error());
    const auto position = cursor.shard_cursors.find(shard.id);
    std::string start = position != cursor.shard_cursors.end() ? position->second : std::string();
    std::optional<GetRequest> zero_key;
    // After the empty key: without a prefix, after kZeroKey, which is read apart; with one,
    // every key with the prefix comes after the empty key, so the shard starts at the prefix.
    if (position != cursor.shard_cursors.end() && start.empty() && request.prefix().empty()) {
      start = kZeroKey;
      if (holds(shard, kZeroKey)) {
        zero_key.emplace();
        zero_key->set_cf(request.cf());
        zero_key->set_key(kZeroKey);
        zero_key->set_shard_id(shard.id);
        zero_key->set_shard_epoch(shard.epoch);
      }
    }
    asks.push_back(ShardAsk{shard.id, std::move(*client), node_scan_request(request, std::move(start), limit, shard),
                            std::move(zero_key), ScanResponse()});
  }

  run_concurrently(asks.size(), [&](std::size_t i) { send(asks[i], node_md); });

  // Merge in key order; equal keys keep the earlier shard first. No entry beyond the last key
  // of a shard that has more joins the page.
  bool more_on_nodes = false;
  std::optional<std::string_view> frontier;
  Merged merged;
  for (std::size_t i = 0; i < asks.size(); ++i) {
    const auto& answer = asks[i].answer;
    if (!answer) {
      ZUDUDOR_LOG_AT(logging::Level::Warn, detail::kLogTarget, "[Gateway] scan: shard {} failed: {}, returning partial results",
                     asks[i].shard_id, display_status(answer.error()));
      partial = true;
      continue;
    }
    if (may_have_more(*answer)) {
      more_on_nodes = true;
      if (answer->entries_size() > 0) {
        const std::string_view last = answer->entries(answer->entries_size() - 1).key();
        if (!frontier || last < *frontier) frontier = last;
      }
    }
    for (const ScanEntry& entry : answer->entries()) merged.emplace_back(i, &entry);
  }
  std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) { return a.second->key() < b.second->key(); });
  const std::size_t kept_count = entries_to_keep(merged, asks, cursor, frontier, limit);

  ScanResponse response;
  std::vector<std::size_t> kept(asks.size(), 0);
  for (const auto& [i, entry] : std::span(merged).first(kept_count)) {
    ++kept[i];
    cursor.shard_cursors[asks[i].shard_id] = entry->key();
    *response.add_entries() = *entry;
  }
  for (std::size_t i = 0; i < asks.size(); ++i) {
    const auto& answer = asks[i].answer;
    const bool all_kept = answer && kept[i] == static_cast<std::size_t>(answer->entries_size());
    if (answer && !may_have_more(*answer) && all_kept) cursor.exhausted.insert(asks[i].shard_id);
  }
  const bool has_more = more_on_nodes || merged.size() > kept_count || partial;
  if (has_more) response.set_next_cursor(cursor.encode());
  response.set_has_more(has_more);
  response.set_partial_failure(partial);
  return response;
}

}  // namespace zududor::network::gateway_service
