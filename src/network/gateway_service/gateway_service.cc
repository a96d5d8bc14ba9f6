/*
 * Holds the steps that the gateway's operations share: judging a node's refusal by its message,
 * checking the caller's token, waiting for the catalogue, and finding the node to call. Routing
 * goes from family id to family name, through the router to a shard record, and from its leader's
 * node id to an address, and each step that fails ends the chain with its own status. The
 * catalogue replica behind metadata_ feeds all lookups, while hints_ can put a learned leader
 * ahead of the catalogue's. Callers wait for the catalogue before routing, since an empty replica
 * would make existing families look unknown.
 */
#include "network/gateway_service/gateway_service.h"

#include <algorithm>
#include <array>
#include <thread>

#include "util/text.h"

namespace zududor::network::gateway_service {

namespace {
// "not leader" must stay first, because is_not_leader reads front(). New texts must be lower case:
// they are searched for in a message already made small.
constexpr std::array<std::string_view, 5> kRetriableTexts = {"not leader", "shard moved", "shard split",
                                                             "shard recovering", "shard migrating"};

// The status message with ASCII capitals made small.
std::string folded_message(const grpc::Status& status) {
  std::string message = status.error_message();
  for (char& c : message) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return message;
}

}  // namespace

bool is_retriable(const grpc::Status& status) {
  const std::string message = folded_message(status);
  // A search within the message, so a text that a node wraps in a longer one still counts: "write
  // failed: Shard Moved" matches "shard moved".
  return std::any_of(kRetriableTexts.begin(), kRetriableTexts.end(),
                     [&](std::string_view text) { return message.find(text) != std::string::npos; });
}

bool is_not_leader(const grpc::Status& status) {
  return folded_message(status).find(kRetriableTexts.front()) != std::string::npos;
}

bool is_leadership_gone(const grpc::Status& status) {
  // Matches the exact case, unlike the two tests above: "Leadership lost" would not be found.
  const std::string& message = status.error_message();
  return message.find("leadership lost") != std::string::npos || message.find("raft node closed") != std::string::npos;
}

std::string display_status(const grpc::Status& status) {
  // The doubled braces print as {}. Details and metadata are constant text here, whatever the
  // status carries.
  return fmt::format("{}, details: [], metadata: {{}}", grpc_service::status_text(status));
}

GatewayService::GatewayService(std::shared_ptr<metadata_client::MetadataClient> metadata)
    : metadata_(std::move(metadata)), sleep_([](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }) {}

GatewayService& GatewayService::with_auth(auth::JwtAuth auth) {
  // Replaces the pointer without a lock while check_token reads it without one, which is why this
  // has to happen before requests run.
  auth_ = std::make_shared<const auth::VerifiedTokens>(std::move(auth));
  return *this;
}

grpc_service::ZududOrServer GatewayService::into_server(std::shared_ptr<GatewayService> service) {
  grpc_service::ZududOrServer server(service, grpc_service::MessageLimits::unlimited());
  // These four are bound to their *_then forms, so no thread is held while a node answers.
  server.async_unary<&GatewayService::get_then>("Get", service);
  server.async_unary<&GatewayService::put_then>("Put", service);
  server.async_unary<&GatewayService::delete_then>("Delete", service);
  server.async_unary<&GatewayService::merge_then>("Merge", service);
  return server;
}

std::optional<grpc::Status> GatewayService::check_token(const Metadata& metadata) const {
  // An empty result means the call may go on, so without a token checker every call passes.
  if (!auth_) return std::nullopt;
  auto claims = auth_->validate_request(metadata);
  if (!claims) return std::move(claims).error();
  return std::nullopt;
}

GatewayService::Metadata GatewayService::node_metadata(Caller caller, std::string_view key_or_prefix) {
  Metadata metadata;
  // Both conditions are needed: a client's request for such a key carries no grant, nor does a
  // front end's request for an ordinary key. The metadata starts empty, so nothing the client sent
  // is passed on.
  if (caller == Caller::FrontEnd && key_or_prefix.starts_with(service::kFrontEndReservedPrefix)) {
    metadata.emplace(std::string(service::kReservedPrefixGrantHeader), std::string(service::kFrontEndReservedPrefix));
  }
  return metadata;
}

std::optional<std::string> GatewayService::cf_name(std::uint32_t cf) const { return metadata_->get_cf_name(cf); }

std::optional<grpc::Status> GatewayService::await_catalogue() const {
  // Asks first whether a catalogue is there, so the wait, which holds the calling thread for up to
  // catalogue_wait_, is met only before the first one arrives.
  if (metadata_->has_catalogue() || metadata_->wait_for_catalogue(catalogue_wait_)) return std::nullopt;
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the gateway has not received the catalogue yet; try again");
}

grpc_service::RpcResult<metadata::ShardInfo> GatewayService::resolve_shard(std::uint32_t cf, std::string_view key) const {
  const auto name = cf_name(cf);
  // The router works with family names, so the id has to be translated before the key can be
  // routed.
  if (!name) return grpc_service::rpc_error(grpc::StatusCode::NOT_FOUND, fmt::format("unknown column family id {}", cf));
  auto shard = metadata_->router().route(*name, key);
  if (!shard) {
    return grpc_service::rpc_error(grpc::StatusCode::NOT_FOUND,
                                   fmt::format("no shard for cf={} key={}", *name, text::debug_bytes(key)));
  }
  return std::move(*shard);
}

// Uses the catalogue alone and ignores hints_; leader_addr_of is the lookup that prefers a learned
// leader.
grpc_service::RpcResult<LeaderRoute> GatewayService::resolve_leader(std::uint32_t cf, std::string_view key) const {
  const auto shard = resolve_shard(cf, key);
  if (!shard) return std::unexpected(shard.error());
  auto addr = leader_addr_for_shard(shard->leader_node);
  if (!addr) return std::unexpected(std::move(addr).error());
  return LeaderRoute{std::move(*addr), shard->id, shard->epoch};
}

grpc_service::RpcResult<std::string> GatewayService::leader_addr_for_shard(std::uint64_t node_id) const {
  const auto node = metadata_->get_node(node_id);
  if (!node) {
    // A shard record can name a node whose own record is not in the replica. That is UNAVAILABLE
    // rather than NOT_FOUND, as the node may still register.
    return grpc_service::rpc_error(grpc::StatusCode::UNAVAILABLE, fmt::format("leader node {} not yet registered", node_id));
  }
  return normalize_addr(node->data_addr);
}

grpc_service::RpcResult<std::string> GatewayService::leader_addr_of(const metadata::ShardInfo& shard) {
  // The record's epoch goes along because a newer record outranks a hint: a leader learned at
  // epoch 4 gives way once the catalogue shows the shard at epoch 5.
  if (auto learned = hints_.lookup(shard.id, shard.epoch)) return std::move(learned->addr);
  return leader_addr_for_shard(shard.leader_node);
}

std::optional<LearnedLeader> GatewayService::hinted_leader(const grpc::Status& refusal) const {
  const std::string message = refusal.error_message();  // a copy, which the hint views into
  const std::optional<std::string_view> hint = not_leader_hint(message);
  if (!hint) return std::nullopt;
  const std::vector<metadata::NodeInfo> nodes = metadata_->get_all_nodes();
  // Points into `nodes`, so that vector has to stay alive until the result is built. The refusal
  // names a Raft address, while calls go to the data address, hence the detour through the node's
  // record.
  const metadata::NodeInfo* node = node_at_raft_addr(nodes, *hint);
  if (node == nullptr) return std::nullopt;
  return LearnedLeader{node->node_id, normalize_addr(node->data_addr)};
}

grpc_service::RpcResult<std::vector<std::pair<std::uint64_t, std::string>>> GatewayService::all_node_addrs() const {
  const auto nodes = metadata_->get_all_nodes();
  // An error rather than an empty list, so that a fan-out over no nodes cannot pass for a success.
  if (nodes.empty()) return grpc_service::rpc_error(grpc::StatusCode::UNAVAILABLE, "no data nodes registered");
  std::vector<std::pair<std::uint64_t, std::string>> out;
  out.reserve(nodes.size());
  for (const auto& node : nodes) out.emplace_back(node.node_id, normalize_addr(node.data_addr));
  // Gives fan-outs a fixed order, whatever order the replica lists its nodes in.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Touches neither the catalogue nor a node, so the answer shows only that the gateway itself is
// serving.
grpc_service::RpcResult<PingResponse> GatewayService::ping(CallContext&, const PingRequest&) {
  PingResponse response;
  response.set_message("PONG (gateway)");
  return response;
}

grpc_service::RpcResult<GetNodeStatsResponse> GatewayService::get_node_stats(CallContext&, const GetNodeStatsRequest&) {
  return grpc_service::rpc_error(grpc::StatusCode::UNIMPLEMENTED, "use /api/v1/admin/stats on the management API");
}

}  // namespace zududor::network::gateway_service
