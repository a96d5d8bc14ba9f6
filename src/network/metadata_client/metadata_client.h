// MetadataClient: the catalogue client of storage nodes and the gateway. It keeps a replica
// of the catalogue, current through one change stream from the catalogue service, and
// answers the catalogue reads of MetadataProvider from it; changes, node statistics and
// training go to the catalogue as calls.
//
//   auto connected = MetadataClient::connect("http://10.0.0.1:8379");   // no I/O yet
//   connected->subscription->start();        // a client that reads the catalogue
//   connected->client->get_all_shards();
//
// The replica. It starts as the initial catalogue (MetadataState()). Each accepted stream
// first brings the whole catalogue, which is decoded aside and then swapped in at once, so
// readers never see a partly rebuilt catalogue; then each operation, applied in order, once:
// an operation at or below the replica's position (one the catalogue sent already covers)
// is ignored. So every replica converges to its catalogue member's catalogue, graph
// indexes, branches, watches and id counters included.
//
// The broadcast (subscribe()). Every operation applied to the replica is sent after it took
// effect; when a stream's catalogue replaces the replica, the changes between the two
// (metadata/state_diff.h) are sent in its place, so consumers learn what was created,
// changed or removed while the client was away and nothing else.
//
// The subscription task retries forever: after a failure ("subscribe_shard_events call
// failed: {}", "stream recv error: {}", "decode ...: {}") it logs "[MetadataClient]
// subscription error: {}, retrying in 1 s…" and waits the retry delay; after a clean end of
// the stream (the catalogue member stops or replaced its catalogue) it logs "[MetadataClient]
// subscription stream ended cleanly, reconnecting…" and reconnects at once. The replica keeps
// its contents meanwhile.
//
// Calls make one attempt each, with no deadline and no message-size limit, and are not
// redirected to the catalogue's leader. A client is shared by reference counting; every
// operation may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "db/db_impl.h"
#include "metadata/provider.h"
#include "metadata/state.h"
#include "network/grpc_service/channel_pool.h"

namespace zududor::network::metadata_client {

class Subscription;

struct ClientOptions {
  // The pause after a failed subscription attempt.
  std::chrono::milliseconds retry_delay{1000};
};

class MetadataClient final : public metadata::MetadataProvider {
 public:
  struct Connected {
    std::shared_ptr<MetadataClient> client;
    // Not started: a client that only makes calls drops it, and its replica keeps the
    // initial catalogue.
    std::unique_ptr<Subscription> subscription;
  };

  // Makes the channel for `address` ("http://host:port", handed to channel_pool unchanged)
  // without connecting. Fails with the address parser's text.
  static std::expected<Connected, std::string> connect(std::string_view address, ClientOptions options = {});

  // ---- MetadataProvider ----
  // "register_node RPC failed: {}" (the call failed) or "register_node: {}" (refused).
  std::expected<void, std::string> register_node(const metadata::NodeInfo& node) override;
  metadata::OpBroadcast::Receiver subscribe() override { return event_tx_.subscribe(); }
  std::vector<metadata::ShardInfo> get_all_shards() const override;
  std::vector<metadata::NodeInfo> get_all_nodes() const override;
  std::optional<metadata::NodeInfo> get_node(std::uint64_t node_id) const override;
  std::optional<std::string> get_cf_name(std::uint32_t cf_id) const override;
  std::optional<metadata::VectorIndexMeta> get_vector_index(std::string_view index_name) const override;
  std::vector<metadata::VectorIndexMeta> get_all_vector_indexes() const override;
  std::optional<metadata::GraphIndexMeta> get_graph_index(std::string_view index_name) const override;
  metadata::ShardRouter router() const override { return metadata::ShardRouter(state_); }
  // "propose_op RPC failed: {}" or "propose_op rejected: {}" (with the catalogue's text, such
  // as "not leader, hint: {}"). The replica learns of the change from the stream.
  std::expected<void, std::string> propose_op(const metadata::MetadataOp& op) override;
  // As propose_op; answers the id the catalogue gave the record the operation created (0
  // when it created none).
  std::expected<std::uint64_t, std::string> propose_op_assigning_id(const metadata::MetadataOp& op);
  // "train_vector_index RPC failed: {}".
  std::expected<void, std::string> train_vector_index(std::string_view index_name) override;
  // "train_coarse_routing RPC failed: {}"; nlist_coarse and max_iter are sent as their low
  // 32 bits.
  std::expected<std::uint32_t, std::string> train_coarse_routing(std::string_view index_name, std::size_t nlist_coarse,
                                                                 std::uint32_t nprobe_coarse, std::size_t max_iter,
                                                                 std::uint32_t samples_per_node) override;

  // Reports a node's statistics: (shard id, its column families' statistics) pairs, in
  // order. "report_node_stats RPC failed: {}".
  std::expected<void, std::string> report_node_stats(
      std::uint64_t node_id, const std::vector<std::pair<std::uint64_t, std::vector<db::CfStats>>>& stats);

  // The replica and its position (tests, diagnostics).
  const metadata::MetadataStateHandle& replica() const { return state_; }

 private:
  MetadataClient(std::shared_ptr<grpc_service::ChannelPool> channel, metadata::MetadataStateHandle state,
                 metadata::OpBroadcast::Sender event_tx)
      : channel_(std::move(channel)), state_(std::move(state)), event_tx_(std::move(event_tx)) {}

  std::shared_ptr<grpc_service::ChannelPool> channel_;
  metadata::MetadataStateHandle state_;
  metadata::OpBroadcast::Sender event_tx_;
};

// The subscription task of one client: it holds its own handles of the client's channel,
// replica and broadcast, so that the broadcast stays open while the task lives.
class Subscription {
 public:
  ~Subscription();  // stops the task (cancelling its stream) and waits for it
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Runs the task on a thread of its own; once.
  void start();

 private:
  friend class MetadataClient;
  Subscription(std::shared_ptr<grpc_service::ChannelPool> channel, metadata::MetadataStateHandle state,
               metadata::OpBroadcast::Sender event_tx, ClientOptions options)
      : channel_(std::move(channel)), state_(std::move(state)), event_tx_(std::move(event_tx)), options_(options) {}

  void run(std::stop_token stop);
  // One attempt: an error text, or success when the stream ended cleanly (or `stop` fired).
  std::expected<void, std::string> try_subscribe(std::stop_token stop);

  std::shared_ptr<grpc_service::ChannelPool> channel_;
  metadata::MetadataStateHandle state_;
  metadata::OpBroadcast::Sender event_tx_;
  ClientOptions options_;
  std::jthread thread_;
};

}  // namespace zududor::network::metadata_client
