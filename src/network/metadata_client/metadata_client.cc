/*
 * Answers catalogue reads from a local replica and sends changes to the catalogue's members.
 * connect gives the client and its subscription the same member list, replica and broadcast.
 * Changes go through call, which looks for the leader; the subscription's thread follows a
 * member's stream, writes the replica and then broadcasts what changed. A change that a member has
 * accepted therefore shows in the reads only once the stream has brought it.
 */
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

// Made anew for each attempt, over the member's existing channel. Calls pass a deadline; the
// subscription passes none, as its stream is meant to stay open.
grpc_service::CartographClient catalogue(const std::shared_ptr<grpc_service::ChannelPool>& channel,
                                         std::optional<std::chrono::milliseconds> deadline = std::nullopt) {
  return grpc_service::CartographClient(channel, grpc_service::MessageLimits::unlimited(), deadline);
}

constexpr std::string_view kNotLeader = "not leader, hint: ";
constexpr std::string_view kLeadershipLost = "leadership lost";

// The hint of a member's "not leader, hint: {}" text, when `text` holds one.
std::optional<std::string_view> not_leader_hint(std::string_view text) {
  const std::size_t at = text.find(kNotLeader);
  if (at == std::string_view::npos) return std::nullopt;
  return text.substr(at + kNotLeader.size());
}
// The hint views into `text`, which a temporary string would not outlive.
std::optional<std::string_view> not_leader_hint(std::string&& text) = delete;

bool unreachable(const grpc::Status& status) {
  // UNKNOWN counts only with the text the client itself gives for a channel that was not ready;
  // any other UNKNOWN is taken as the member's answer.
  return status.error_code() == grpc::StatusCode::UNAVAILABLE ||
         (status.error_code() == grpc::StatusCode::UNKNOWN && status.error_message().starts_with("Service was not ready"));
}

// What one attempt's answer says about the member: it does not lead (with its hint; it did
// nothing with the call), it was lost (could not be reached, did not answer within the
// deadline, or stepped down before the change committed: what it did is unknown), or it
// answered.
enum class Outcome { kAnswered, kNotLeader, kLost };

// The hint is a copy: it outlives the answer's texts.
template <class Response>
std::pair<Outcome, std::string> outcome_of(const grpc_service::RpcResult<Response>& answer) {
  if (!answer) {
    // Kept in a named string because the hint views into it; the deleted overload rejects a
    // temporary.
    const std::string message = answer.error().error_message();
    // Looked for before the status code, so a refusal that arrives as UNAVAILABLE is still a
    // refusal, and the call may be made again whatever its Redo.
    if (auto hint = not_leader_hint(message)) return {Outcome::kNotLeader, std::string(*hint)};
    const bool lost = unreachable(answer.error()) || answer.error().error_code() == grpc::StatusCode::DEADLINE_EXCEEDED;
    // Any other error is the member's own answer and goes back to the caller without another
    // attempt.
    return {lost ? Outcome::kLost : Outcome::kAnswered, {}};
  }
  // Responses without success and error fields skip this block: for them an OK status is an
  // answer.
  if constexpr (requires { answer->success(); answer->error(); }) {
    if (!answer->success()) {
      if (auto hint = not_leader_hint(answer->error())) return {Outcome::kNotLeader, std::string(*hint)};
      // This text must match whole, unlike the hint's marker.
      if (answer->error() == kLeadershipLost) return {Outcome::kLost, {}};
    }
  }
  return {Outcome::kAnswered, {}};
}

// Whether a lost attempt may be made again at another member.
template <class Response>
bool worth_another_member(const grpc_service::RpcResult<Response>& answer, MetadataClient::Redo redo) {
  // Asked only about lost attempts. kWhenUnreachable repeats neither after a passed deadline nor
  // after "leadership lost", since the member may have begun the work; kWhenNeverSent also rules
  // out an unreachable member that may have received the request.
  switch (redo) {
    case MetadataClient::Redo::kAlways: return true;
    case MetadataClient::Redo::kWhenUnreachable: return !answer && unreachable(answer.error());
    case MetadataClient::Redo::kWhenNeverSent: return !answer && grpc_service::never_sent(answer.error());
  }
  return false;
}

}  // namespace

std::expected<MetadataClient::Connected, std::string> MetadataClient::connect(std::string_view addresses,
                                                                             ClientOptions options) {
  auto members = CatalogueMembers::parse(addresses);
  if (!members) return std::unexpected(members.error());
  auto state = std::make_shared<metadata::LockedMetadataState>();
  auto event_tx = metadata::OpBroadcast::channel(metadata::kChangeFeedCapacity);
  std::shared_ptr<MetadataClient> client(new MetadataClient(*members, state, event_tx, options));
  std::unique_ptr<Subscription> subscription(new Subscription(*members, state, event_tx, options));
  return Connected{std::move(client), std::move(subscription)};
}

// Tries members one at a time, starting with the believed leader, until one answers, a lost
// attempt may not be repeated, or the attempts run out. The caller gets the last answer as it
// came, so it must check both the status and the success field where there is one.
template <class Attempt>
auto MetadataClient::call(Attempt attempt, Redo redo, std::optional<std::chrono::milliseconds> deadline) const {
  CatalogueMembers& members = *members_;
  std::size_t member = members.believed_leader();
  std::chrono::milliseconds pause = options_.call_backoff;
  bool pause_first = false;
  for (int tries = 1;; ++tries) {
    if (pause_first) {
      std::this_thread::sleep_for(pause);
      // With a call_backoff of 100 ms the pauses are 100, 200, 400, 800 and then 800 ms again. An
      // attempt that follows a hint does not pause and leaves the next pause as it was.
      pause = std::min(pause * 2, options_.call_backoff * 8);
    }
    auto answer = attempt(catalogue(members.channel(member), deadline));
    const auto [outcome, hint] = outcome_of(answer);
    if (outcome == Outcome::kAnswered) {
      // Only a change the member took shows that it leads; any member answers the others.
      if constexpr (requires { answer->success(); }) {
        if (answer && answer->success()) members.leads(member);
      }
      return answer;
    }
    // A member that refused or was lost is no longer believed to lead, even when this call
    // ends here: the next call starts elsewhere.
    members.failed_at(member);
    // A refusal passes this test whatever redo says: the member did nothing with the call, so
    // repeating it cannot make the change twice.
    if (outcome == Outcome::kLost && !worth_another_member(answer, redo)) return answer;
    // Followed hints count as tries too, so two members that name each other cannot keep the call
    // going. At least one attempt is made, even with call_attempts at 0.
    if (tries >= options_.call_attempts) return answer;
    // A hint that matches no listed member, or names the member that just refused, is treated like
    // no hint.
    const std::optional<std::size_t> hinted = outcome == Outcome::kNotLeader ? members.member_at(hint) : std::nullopt;
    if (hinted && *hinted != member) {
      LOG_DEBUG("[MetadataClient] {} does not lead; following its hint to {}", members.address(member),
                members.address(*hinted));
      // Replaces the neighbour that failed_at may just have chosen, so that other calls start at
      // the hinted member as well.
      members.leads(*hinted);
      member = *hinted;
      pause_first = false;
    } else {
      // Steps on from the member just tried, not from the shared guess, which other threads may
      // have moved. With a single member this gives 0 again, and the pause keeps the retries
      // apart.
      member = (member + 1) % members.size();
      pause_first = true;
    }
  }
}

// ---- reads ----

std::vector<metadata::ShardInfo> MetadataClient::get_all_shards() const {
  // The shards are copied out inside the read, so the caller's list stays as it was when the
  // replica changes later. Before the first catalogue arrives it is empty.
  return state_->read([](const MetadataState& s) {
    std::vector<metadata::ShardInfo> out;
    out.reserve(s.shards.size());
    for (const auto& [id, shard] : s.shards) out.push_back(shard);
    return out;
  });
}

bool MetadataClient::shard_deleted(std::uint64_t shard_id) const {
  return state_->read([&](const MetadataState& s) { return s.shard_deleted(shard_id); });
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
  // The result is a copy, not a pointer into the replica, where a later catalogue could replace
  // the record. std::nullopt can also mean that the stream has not brought the node yet.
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
  // A registration may be made again: both its changes (the node's record, the first shards
  // of families without any) are.
  auto answer = call([&](const grpc_service::CartographClient& c) { return c.register_node(request); }, Redo::kAlways,
                     options_.call_deadline);
  // A call that failed and a registration that the member turned down give different texts.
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
  // Serialized once, before the call, so that each attempt sends the same operation.
  request.set_op_json(op.serialize());
  // An operation that may have reached a member is not sent again, as it could be applied twice
  // and be given a second id. An error here therefore does not prove that nothing changed.
  auto answer = call([&](const grpc_service::CartographClient& c) { return c.propose_op(request); },
                     Redo::kWhenNeverSent, options_.call_deadline);
  if (!answer) return std::unexpected("propose_op RPC failed: " + status_text(answer.error()));
  if (!answer->success()) return std::unexpected("propose_op rejected: " + answer->error());
  return answer->assigned_id();
}

std::expected<void, std::string> MetadataClient::train_vector_index(std::string_view index_name) {
  TrainVectorIndexRequest request;
  request.set_index_name(std::string(index_name));
  // Training has its own deadline. When that passes, the call is not made at another member, since
  // the first may still be training.
  auto answer =
      call([&](const grpc_service::CartographClient& c) { return c.train_vector_index(request); },
           Redo::kWhenUnreachable, options_.training_deadline);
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
  // The message holds 32 bits here and for max_iter, so both values must be below 2^32 to arrive
  // unchanged.
  request.set_nlist_coarse(static_cast<std::uint32_t>(nlist_coarse));
  request.set_nprobe_coarse(nprobe_coarse);
  request.set_max_iter(static_cast<std::uint32_t>(max_iter));
  request.set_samples_per_node(samples_per_node);
  auto answer =
      call([&](const grpc_service::CartographClient& c) { return c.train_coarse_routing(request); },
           Redo::kWhenUnreachable, options_.training_deadline);
  if (!answer) return std::unexpected("train_coarse_routing RPC failed: " + status_text(answer.error()));
  return answer->num_centroids();
}

std::expected<void, std::string> MetadataClient::report_node_stats(
    std::uint64_t node_id, const std::vector<std::pair<std::uint64_t, std::vector<db::CfStats>>>& stats) {
  // Built once, outside the lambda, so a repeated report carries the same figures; Redo::kAlways
  // repeats it even after a passed deadline.
  const ReportNodeStatsRequest request = cartograph::stats_request(node_id, stats);
  auto answer =
      call([&](const grpc_service::CartographClient& c) { return c.report_node_stats(request); }, Redo::kAlways,
           options_.call_deadline);
  if (!answer) return std::unexpected("report_node_stats RPC failed: " + status_text(answer.error()));
  return {};
}

// ---- the subscription ----

Subscription::~Subscription() {
  // Joined here, while the fields that run uses still exist. The stop request has to come first:
  // it wakes both the stream's read and the pause between attempts, which join would otherwise
  // wait out.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void Subscription::start() {
  // A second start while the thread is held does nothing, so the replica keeps a single writer.
  if (thread_.joinable()) return;
  // The thread holds this, so the object must stay at its address until the destructor has joined
  // it.
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void Subscription::run(std::stop_token stop) {
  // Guards no data; the condition variable needs a lock, and is used only for a pause that a stop
  // can cut short.
  std::mutex mutex;
  std::condition_variable_any stopped;
  std::size_t member = members_->believed_leader();
  std::size_t failures = 0;  // in a row, since the last stream that brought a catalogue
  while (!stop.stop_requested()) {
    bool delivered = false;
    auto attempt = try_subscribe(member, delivered, stop);
    // Checked before the result, because try_subscribe also returns success when it was stopped.
    if (stop.stop_requested()) return;
    if (attempt) {
      LOG_INFO("[MetadataClient] subscription stream ended cleanly, reconnecting…");
      failures = 0;
      // A clean end says nothing against the member, so the same one is asked again at once.
      continue;
    }
    if (delivered) failures = 0;  // the member served for a while
    // Calls share this guess, so they too stop starting at this member if it was the one believed
    // to lead.
    members_->failed_at(member);
    member = (member + 1) % members_->size();
    // With three members, failures 1 and 2 go straight to the next member and failure 3 pauses
    // first, so a round of the list comes before each pause. With one member each failure pauses.
    if (++failures % members_->size() != 0) {
      LOG_WARN("[MetadataClient] subscription error: {}, trying {}…", attempt.error(), members_->address(member));
      continue;
    }
    LOG_WARN("[MetadataClient] subscription error: {}, retrying in 1 s…", attempt.error());
    std::unique_lock lock(mutex);
    // The predicate is never true, so a spurious wake-up does not shorten the pause; only the
    // delay or a stop ends it.
    stopped.wait_for(lock, stop, options_.retry_delay, [] { return false; });
  }
}

// Follows one member's stream: a whole catalogue first, then single operations in order of
// position. Success means a clean end or a stop, an error that run should turn to another member.
// delivered is set once a catalogue is in place, so run can tell a member that served from one
// that never did.
std::expected<void, std::string> Subscription::try_subscribe(std::size_t member, bool& delivered,
                                                             std::stop_token stop) {
  auto stream = catalogue(members_->channel(member)).subscribe_shard_events(SubscribeShardEventsRequest());
  if (!stream) return std::unexpected("subscribe_shard_events call failed: " + status_text(stream.error()));
  bool have_catalogue = false;
  for (;;) {
    // An error, the end of the stream and an event are told apart below. The stop is looked at
    // first, so that a read it broke off is not reported as a failure.
    auto item = stream->next(stop);
    if (stop.stop_requested()) return {};
    if (!item) return std::unexpected("stream recv error: " + status_text(item.error()));
    if (!*item) return {};
    const ShardEventProto& event = **item;
    // A filled catalogue field marks a whole catalogue. It may come again later in the stream and
    // then replaces the replica once more.
    if (!event.catalogue().empty()) {
      // The whole catalogue, decoded aside and swapped in at once.
      auto catalogue = metadata::decode_state(event.catalogue());
      if (!catalogue) return std::unexpected("decode catalogue: " + catalogue.error());
      // Done on the copy set aside, before any reader can see it.
      catalogue->rebuild_shard_index();
      // This task is the replica's only writer: nothing changes it between the two steps.
      auto changes = state_->read([&](const MetadataState& before) { return metadata::changes_between(before, *catalogue); });
      state_->replace(std::move(*catalogue), event.position());
      // Sent after the swap, so a consumer that reads the replica on receiving an operation finds
      // the new state. After a reconnect only the differences are sent, not the whole catalogue.
      for (metadata::MetadataOp& op : changes) event_tx_.send(std::move(op));
      have_catalogue = true;
      delivered = true;
      continue;
    }
    // Without a catalogue from this stream, operations between the old position and this one could
    // be missing unnoticed.
    if (!have_catalogue) return std::unexpected(std::string("the stream sent an operation before the catalogue"));
    // With a catalogue at position 40, operations up to 40 are skipped and 41 is the first one
    // applied.
    if (event.position() <= state_->position()) continue;  // covered already
    auto op = metadata::MetadataOp::deserialize(event.op_json());
    // Skipping an unreadable operation would leave the replica different from the catalogue;
    // ending the stream makes the next one begin with a whole catalogue.
    if (!op) return std::unexpected("decode MetadataOp: " + op.error());
    // The catalogue sends the operations it refused too, and the replica refuses them the
    // same way: they changed nothing, so consumers get none of them.
    const bool applied = state_->write_at(event.position(), [&](MetadataState& s) { return s.apply_op(*op).has_value(); });
    // Sent only once the write is done, in the same order as after a catalogue; op may be moved
    // from here because apply_op has finished with it.
    if (applied) event_tx_.send(std::move(*op));
  }
}

}  // namespace zududor::network::metadata_client
