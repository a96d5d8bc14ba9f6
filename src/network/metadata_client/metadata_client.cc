#include "network/metadata_client/metadata_client.h"

#include <condition_variable>
#include <mutex>

#include "metadata/state_codec.h"
#include "metadata/state_diff.h"
#include "network/cartograph/catalogue_messages.h"
#include "network/grpc_service/cartograph_client.h"
#include "util/logging/logging.h"

namespace zududor::network::metadata_client {

namespace {

constexpr std::string_view kLogTarget = "zududor::network::metadata_client";

using grpc_service::status_text;
using metadata::MetadataState;

grpc_service::CartographClient catalogue(const std::shared_ptr<grpc_service::ChannelPool>& channel) {
  return grpc_service::CartographClient(channel, grpc_service::MessageLimits::unlimited());
}

}  // namespace

std::expected<MetadataClient::Connected, std::string> MetadataClient::connect(std::string_view address,
                                                                             ClientOptions options) {
  auto channel = grpc_service::channel_pool(address);
  if (!channel) return std::unexpected(channel.error());
  auto state = std::make_shared<metadata::LockedMetadataState>();
  auto event_tx = metadata::OpBroadcast::channel(metadata::kChangeFeedCapacity);
  std::shared_ptr<MetadataClient> client(new MetadataClient(*channel, state, event_tx));
  std::unique_ptr<Subscription> subscription(new Subscription(*channel, state, event_tx, options));
  return Connected{std::move(client), std::move(subscription)};
}

// ---- reads ----

std::vector<metadata::ShardInfo> MetadataClient::get_all_shards() const {
  return state_->read([](const MetadataState& s) {
    std::vector<metadata::ShardInfo> out;
    out.reserve(s.shards.size());
    for (const auto& [id, shard] : s.shards) out.push_back(shard);
    return out;
  });
}

std::vector<metadata::NodeInfo> MetadataClient::get_all_nodes() const {
  return state_->read([](const MetadataState& s) {
    std::vector<metadata::NodeInfo> out;
    out.reserve(s.nodes.size());
    for (const auto& [id, node] : s.nodes) out.push_back(node);
    return out;
  });
}

std::optional<metadata::NodeInfo> MetadataClient::get_node(std::uint64_t node_id) const {
  return state_->read([&](const MetadataState& s) -> std::optional<metadata::NodeInfo> {
    auto it = s.nodes.find(node_id);
    if (it == s.nodes.end()) return std::nullopt;
    return it->second;
  });
}

std::optional<std::string> MetadataClient::get_cf_name(std::uint32_t cf_id) const {
  return state_->read([&](const MetadataState& s) -> std::optional<std::string> {
    auto it = s.cf_names.find(cf_id);
    if (it == s.cf_names.end()) return std::nullopt;
    return it->second;
  });
}

std::optional<metadata::VectorIndexMeta> MetadataClient::get_vector_index(std::string_view index_name) const {
  return state_->read([&](const MetadataState& s) -> std::optional<metadata::VectorIndexMeta> {
    auto it = s.vector_indexes.find(std::string(index_name));
    if (it == s.vector_indexes.end()) return std::nullopt;
    return it->second;
  });
}

std::vector<metadata::VectorIndexMeta> MetadataClient::get_all_vector_indexes() const {
  return state_->read([](const MetadataState& s) {
    std::vector<metadata::VectorIndexMeta> out;
    out.reserve(s.vector_indexes.size());
    for (const auto& [name, index] : s.vector_indexes) out.push_back(index);
    return out;
  });
}

std::optional<metadata::GraphIndexMeta> MetadataClient::get_graph_index(std::string_view index_name) const {
  return state_->read([&](const MetadataState& s) -> std::optional<metadata::GraphIndexMeta> {
    auto it = s.graph_indexes.find(std::string(index_name));
    if (it == s.graph_indexes.end()) return std::nullopt;
    return it->second;
  });
}

// ---- calls ----

std::expected<void, std::string> MetadataClient::register_node(const metadata::NodeInfo& node) {
  RegisterNodeRequest request;
  *request.mutable_node() = cartograph::node_to_proto(node);
  auto answer = catalogue(channel_).register_node(request);
  if (!answer) return std::unexpected("register_node RPC failed: " + status_text(answer.error()));
  if (!answer->success()) return std::unexpected("register_node: " + answer->error());
  return {};
}

std::expected<void, std::string> MetadataClient::propose_op(const metadata::MetadataOp& op) {
  auto proposed = propose_op_assigning_id(op);
  if (!proposed) return std::unexpected(std::move(proposed).error());
  return {};
}

std::expected<std::uint64_t, std::string> MetadataClient::propose_op_assigning_id(const metadata::MetadataOp& op) {
  ProposeMetadataOpRequest request;
  request.set_op_json(op.serialize());
  auto answer = catalogue(channel_).propose_op(request);
  if (!answer) return std::unexpected("propose_op RPC failed: " + status_text(answer.error()));
  if (!answer->success()) return std::unexpected("propose_op rejected: " + answer->error());
  return answer->assigned_id();
}

std::expected<void, std::string> MetadataClient::train_vector_index(std::string_view index_name) {
  TrainVectorIndexRequest request;
  request.set_index_name(std::string(index_name));
  auto answer = catalogue(channel_).train_vector_index(request);
  if (!answer) return std::unexpected("train_vector_index RPC failed: " + status_text(answer.error()));
  return {};
}

std::expected<std::uint32_t, std::string> MetadataClient::train_coarse_routing(std::string_view index_name,
                                                                               std::size_t nlist_coarse,
                                                                               std::uint32_t nprobe_coarse,
                                                                               std::size_t max_iter,
                                                                               std::uint32_t samples_per_node) {
  TrainCoarseRoutingRequest request;
  request.set_index_name(std::string(index_name));
  request.set_nlist_coarse(static_cast<std::uint32_t>(nlist_coarse));
  request.set_nprobe_coarse(nprobe_coarse);
  request.set_max_iter(static_cast<std::uint32_t>(max_iter));
  request.set_samples_per_node(samples_per_node);
  auto answer = catalogue(channel_).train_coarse_routing(request);
  if (!answer) return std::unexpected("train_coarse_routing RPC failed: " + status_text(answer.error()));
  return answer->num_centroids();
}

std::expected<void, std::string> MetadataClient::report_node_stats(
    std::uint64_t node_id, const std::vector<std::pair<std::uint64_t, std::vector<db::CfStats>>>& stats) {
  auto answer = catalogue(channel_).report_node_stats(cartograph::stats_request(node_id, stats));
  if (!answer) return std::unexpected("report_node_stats RPC failed: " + status_text(answer.error()));
  return {};
}

// ---- the subscription ----

Subscription::~Subscription() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void Subscription::start() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void Subscription::run(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any stopped;
  while (!stop.stop_requested()) {
    auto attempt = try_subscribe(stop);
    if (stop.stop_requested()) return;
    if (attempt) {
      LOG_INFO("[MetadataClient] subscription stream ended cleanly, reconnecting…");
      continue;
    }
    LOG_WARN("[MetadataClient] subscription error: {}, retrying in 1 s…", attempt.error());
    std::unique_lock lock(mutex);
    stopped.wait_for(lock, stop, options_.retry_delay, [] { return false; });
  }
}

std::expected<void, std::string> Subscription::try_subscribe(std::stop_token stop) {
  auto stream = catalogue(channel_).subscribe_shard_events(SubscribeShardEventsRequest());
  if (!stream) return std::unexpected("subscribe_shard_events call failed: " + status_text(stream.error()));
  bool have_catalogue = false;
  for (;;) {
    auto item = stream->next(stop);
    if (stop.stop_requested()) return {};
    if (!item) return std::unexpected("stream recv error: " + status_text(item.error()));
    if (!*item) return {};
    const ShardEventProto& event = **item;
    if (!event.catalogue().empty()) {
      // The whole catalogue, decoded aside and swapped in at once.
      auto catalogue = metadata::decode_state(event.catalogue());
      if (!catalogue) return std::unexpected("decode catalogue: " + catalogue.error());
      catalogue->rebuild_shard_index();
      // This task is the replica's only writer: nothing changes it between the two steps.
      auto changes = state_->read([&](const MetadataState& before) { return metadata::changes_between(before, *catalogue); });
      state_->replace(std::move(*catalogue), event.position());
      for (metadata::MetadataOp& op : changes) event_tx_.send(std::move(op));
      have_catalogue = true;
      continue;
    }
    if (!have_catalogue) return std::unexpected(std::string("the stream sent an operation before the catalogue"));
    if (event.position() <= state_->position()) continue;  // covered already
    auto op = metadata::MetadataOp::deserialize(event.op_json());
    if (!op) return std::unexpected("decode MetadataOp: " + op.error());
    state_->write_at(event.position(), [&](MetadataState& s) { (void)s.apply_op(*op); });
    event_tx_.send(std::move(*op));
  }
}

}  // namespace zududor::network::metadata_client
