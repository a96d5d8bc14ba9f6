// MetadataClient: the catalogue client of storage nodes and the gateway. It keeps a replica
// of the catalogue, current through one change stream from the catalogue service, and
// answers the catalogue reads of MetadataProvider from it; changes, node statistics and
// training go to the catalogue as calls.
//
//   auto connected = MetadataClient::connect("http://10.0.0.1:8379,http://10.0.0.2:8379");  // no I/O yet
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
// effect, and one the replica refused (as the catalogue did) is not sent; when a stream's
// catalogue replaces the replica, the changes between the two (metadata/state_diff.h) are
// sent in its place, so consumers learn what was created, changed or removed while the
// client was away and nothing else.
//
// The members (catalogue_members.h). The client knows every member of the catalogue group
// it is given and sends each call to the one it believes leads. Every call but training has
// a deadline (`call_deadline`): a member cut off from its group may hold a proposal until it
// learns that it no longer leads, which can take as long as the partition lasts. An attempt
// ends in one of three ways:
//   - the member answers that it does not lead ("not leader, hint: {}"): it did nothing with
//     the call, which goes on to the member the hint names when it is one of the list, else
//     to the next one;
//   - the attempt is lost: the member cannot be reached (UNAVAILABLE), does not answer
//     within the deadline (DEADLINE_EXCEEDED), or answers that it stepped down before the
//     change committed ("leadership lost"). What it did is then unknown: the change may
//     still commit. The call goes on to the next member only when making it again is
//     harmless: register_node and report_node_stats always, training when the member could
//     not be reached, and a proposal only when its connection was never made. A proposal
//     made again could create a second record or split twice, and even one that sets a
//     field (a shard's leader) could land after a newer change of that field and undo it;
//     its caller, which knows what is current, decides whether to propose anew. So the
//     lost attempt's answer is the call's, and the caller must take the change as maybe
//     made;
//   - the member answers otherwise: that is the call's answer.
// A pause of `call_backoff`, doubled after each (at most 8 times as long), comes before every
// further attempt except one that follows a hint to another member; at most `call_attempts`
// attempts are made. Whatever the last attempt answered is the call's answer, so the texts
// below stay those of one attempt. A member that takes a change (a registration or proposal
// that succeeds), or that a hint names, is believed to lead until an attempt at it is
// refused or lost, even by a call that ends there.
//
// The subscription task follows one member at a time (first the one believed to lead) and
// retries forever: after a failure ("subscribe_shard_events call failed: {}", "stream recv
// error: {}", "decode ...: {}") it moves to the next member and logs "[MetadataClient]
// subscription error: {}, trying {}…" with that member's address, at once while untried
// members remain, and after a round of failures at every member logs "[MetadataClient]
// subscription error: {}, retrying in 1 s…" and waits the retry delay first. After a clean
// end of the stream (the catalogue member stops or replaced its catalogue) it logs
// "[MetadataClient] subscription stream ended cleanly, reconnecting…" and reconnects to the
// same member at once. The replica keeps its contents meanwhile; a stream from another
// member replaces it as any first message does.
//
// Calls have no message-size limit. A client is shared by reference counting; every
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

#include <grpcpp/support/status.h>

#include "db/db_impl.h"
#include "metadata/provider.h"
#include "metadata/state.h"
#include "network/metadata_client/catalogue_members.h"

namespace zududor::network::metadata_client {

class Subscription;

struct ClientOptions {
  // The pause after a round of failed subscription attempts.
  std::chrono::milliseconds retry_delay{1000};
  // Attempts of one call over the members, and the first pause between two of them.
  int call_attempts = 8;
  std::chrono::milliseconds call_backoff{50};
  // How long one attempt of a call may take at a member: long enough for a leader to commit
  // under load, short enough that a call stuck at a cut-off member moves on soon.
  std::chrono::milliseconds call_deadline{4000};
  // Training runs k-means over the nodes' samples; it gets far longer.
  std::chrono::milliseconds training_deadline{std::chrono::minutes(10)};
};

class MetadataClient final : public metadata::MetadataProvider {
 public:
  // When a lost attempt of a call is made again at another member (see above).
  enum class Redo { kAlways, kWhenUnreachable, kWhenNeverSent };

  struct Connected {
    std::shared_ptr<MetadataClient> client;
    // Not started: a client that only makes calls drops it, and its replica keeps the
    // initial catalogue.
    std::unique_ptr<Subscription> subscription;
  };

  // Makes the channels for `addresses`, the catalogue members' "http://host:port" addresses
  // separated by commas (one address alone is a list of one), without connecting. Fails with
  // CatalogueMembers::parse's text.
  static std::expected<Connected, std::string> connect(std::string_view addresses, ClientOptions options = {});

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
  bool shard_deleted(std::uint64_t shard_id) const override;
  metadata::ShardRouter router() const override { return metadata::ShardRouter(state_); }
  // "propose_op RPC failed: {}" or "propose_op rejected: {}" (with the catalogue's text, such
  // as "not leader, hint: {}"). The replica learns of the change from the stream. After
  // "propose_op RPC failed: {}" (unless the connection was never made) and "propose_op
  // rejected: leadership lost" the change may still be made: callers must not take it as
  // refused.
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

  // Whether the replica holds a catalogue that a member sent. Until the subscription's first
  // stream has brought one, the replica is the initial catalogue, which knows no shard and no
  // node: an answer from it that something is missing means nothing yet.
  bool has_catalogue() const { return state_->replaced(); }
  // Waits at most `limit` for has_catalogue(); its value then.
  bool wait_for_catalogue(std::chrono::milliseconds limit) const {
    return state_->wait_replaced(std::chrono::steady_clock::now() + limit);
  }

  // The replica and its position (tests, diagnostics).
  const metadata::MetadataStateHandle& replica() const { return state_; }

 private:
  MetadataClient(std::shared_ptr<CatalogueMembers> members, metadata::MetadataStateHandle state,
                 metadata::OpBroadcast::Sender event_tx, ClientOptions options)
      : members_(std::move(members)), state_(std::move(state)), event_tx_(std::move(event_tx)), options_(options) {}

  // Runs `attempt(CartographClient)` at the members as the header says, each attempt within
  // `deadline`; `redo` says when a lost attempt is made again elsewhere.
  template <class Attempt>
  auto call(Attempt attempt, Redo redo, std::optional<std::chrono::milliseconds> deadline) const;

  std::shared_ptr<CatalogueMembers> members_;
  metadata::MetadataStateHandle state_;
  metadata::OpBroadcast::Sender event_tx_;
  ClientOptions options_;
};

// The subscription task of one client: it holds its own handles of the client's members,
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
  Subscription(std::shared_ptr<CatalogueMembers> members, metadata::MetadataStateHandle state,
               metadata::OpBroadcast::Sender event_tx, ClientOptions options)
      : members_(std::move(members)), state_(std::move(state)), event_tx_(std::move(event_tx)), options_(options) {}

  void run(std::stop_token stop);
  // One attempt at `member`: an error text, or success when the stream ended cleanly (or
  // `stop` fired). `delivered` is set once the member's catalogue arrived.
  std::expected<void, std::string> try_subscribe(std::size_t member, bool& delivered, std::stop_token stop);

  std::shared_ptr<CatalogueMembers> members_;
  metadata::MetadataStateHandle state_;
  metadata::OpBroadcast::Sender event_tx_;
  ClientOptions options_;
  std::jthread thread_;
};

}  // namespace zududor::network::metadata_client
