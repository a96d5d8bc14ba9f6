// route_calls: leader-routed node calls with retries, the calls of each attempt sent together
// (see gateway_service.h). Both forms share the attempt's two steps: start_attempt aims and
// sends the calls still due, settle takes their answers and decides which go again.
#include <algorithm>
#include <numeric>

#include "network/gateway_service/gateway_service.h"
#include "util/blocking_pool.h"

namespace zududor::network::gateway_service {

// One attempt of one call: the shard's record it was aimed by, and the node it goes to.
struct GatewayService::RoutingAttempt {
  std::size_t call;
  std::uint64_t shard_id;
  std::uint64_t shard_epoch;
  std::uint64_t catalogue_leader;
  std::uint64_t node;
  std::string addr;
};

// Where the calls of one route_calls stand.
struct GatewayService::Routing {
  using Attempt = RoutingAttempt;

  // What one call found out about its shard's replicas: the nodes that do not lead the shard
  // (they refused and named no other leader) and those it could not reach. Its next attempts
  // go to the others while one is left.
  struct Passed {
    std::vector<std::uint64_t> not_leading;
    std::vector<std::uint64_t> unreachable;

    static bool has(const std::vector<std::uint64_t>& nodes, std::uint64_t node) {
      return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
    }
    bool holds(std::uint64_t node) const { return has(not_leading, node) || has(unreachable, node); }
    void clear() {
      not_leading.clear();
      unreachable.clear();
    }
  };

  explicit Routing(std::span<RoutedCall> routed)
      : calls(routed), statuses(routed.size()), passed(routed.size()), due(routed.size()) {
    std::iota(due.begin(), due.end(), std::size_t{0});
  }

  std::span<RoutedCall> calls;
  std::vector<grpc::Status> statuses;
  std::vector<Passed> passed;  // per call
  std::vector<std::size_t> due;       // the calls the next attempt sends
  std::vector<Attempt> attempts;      // those of the attempt under way, in the order sent
  std::uint64_t attempt = 0;
};

grpc_service::RpcResult<GatewayService::RoutingAttempt> GatewayService::aim(Routing& routing, std::size_t i) {
  const RoutedCall& call = routing.calls[i];
  auto shard = resolve_shard(call.cf, call.key);
  if (!shard) return std::unexpected(std::move(shard).error());
  // The shard's leader as learned from the nodes, the catalogue's, then the other replicas.
  std::vector<std::uint64_t> candidates;
  if (const auto learned = hints_.lookup(shard->id, shard->epoch)) candidates.push_back(learned->node_id);
  candidates.push_back(shard->leader_node);
  candidates.insert(candidates.end(), shard->replicas.begin(), shard->replicas.end());
  std::vector<std::pair<std::uint64_t, std::string>> registered;
  for (const std::uint64_t id : candidates) {
    if (std::any_of(registered.begin(), registered.end(), [&](const auto& seen) { return seen.first == id; })) continue;
    if (const auto node = metadata_->get_node(id)) registered.emplace_back(id, normalize_addr(node->data_addr));
  }
  if (registered.empty()) return std::unexpected(leader_addr_for_shard(shard->leader_node).error());
  Routing::Passed& passed = routing.passed[i];
  auto next = std::find_if(registered.begin(), registered.end(), [&](const auto& node) { return !passed.holds(node.first); });
  if (next == registered.end()) {
    // Every replica refused or could not be reached: an election may have ended meanwhile.
    passed.clear();
    next = registered.begin();
  }
  return Routing::Attempt{i, shard->id, shard->epoch, shard->leader_node, next->first, std::move(next->second)};
}

void GatewayService::start_attempt(Routing& routing, grpc_service::UnaryCalls& sent) {
  routing.attempts.clear();
  routing.attempts.reserve(routing.due.size());
  for (const std::size_t i : routing.due) {
    RoutedCall& call = routing.calls[i];
    auto aimed = aim(routing, i);
    if (!aimed) {
      routing.statuses[i] = std::move(aimed).error();
      continue;
    }
    auto client = pool_.client_for(aimed->addr);
    if (!client) {
      hints_.drop_node(aimed->shard_id, aimed->node);
      routing.statuses[i] = std::move(client).error();
      continue;
    }
    call.address(aimed->shard_id, aimed->shard_epoch);
    call.response->Clear();
    client->start(sent, *call.path, *call.request, *call.response, call.response_metadata, call.node_metadata);
    routing.attempts.push_back(std::move(*aimed));
  }
}

std::optional<std::chrono::milliseconds> GatewayService::settle(Routing& routing, std::vector<grpc::Status> answers) {
  routing.due.clear();
  for (std::size_t k = 0; k < routing.attempts.size(); ++k) {
    const Routing::Attempt& tried = routing.attempts[k];
    const std::string_view label = routing.calls[tried.call].label;
    Routing::Passed& passed = routing.passed[tried.call];
    grpc::Status& answer = answers[k];
    // A read whose connection was lost under it did nothing that going again could repeat: it
    // goes to another replica like a call that never reached its node.
    const bool read_lost = routing.calls[tried.call].reads_only && answer.error_code() == grpc::StatusCode::UNAVAILABLE;
    const bool unreached = grpc_service::never_sent(answer) || read_lost;
    if (answer.ok()) {
      // The node leads the shard: where the catalogue names another, it is the one to ask.
      if (tried.node == tried.catalogue_leader) {
        hints_.drop(tried.shard_id);
      } else {
        hints_.put(tried.shard_id, tried.shard_epoch, LearnedLeader{tried.node, tried.addr});
      }
    } else if (unreached) {
      // Nothing reached the node: another replica may take the call (and name the leader).
      hints_.drop_node(tried.shard_id, tried.node);
      passed.unreachable.push_back(tried.node);
      if (routing.attempt < max_retries_) {
        ZUDUDOR_LOG_AT(logging::Level::Warn, detail::kLogTarget,
                       "[Gateway] {} cannot reach {} (attempt {}), trying another replica of shard {}: {}", label,
                       tried.addr, routing.attempt, tried.shard_id, answer.error_message());
        routing.due.push_back(tried.call);
      }
    } else if (is_retriable(answer) || (routing.calls[tried.call].reads_only && is_leadership_gone(answer))) {
      // A hint naming a node this call could not reach comes from a replica that has not
      // noticed the leader's loss yet.
      const std::optional<LearnedLeader> named = hinted_leader(answer);
      if (named && named->node_id != tried.node && !Routing::Passed::has(passed.unreachable, named->node_id)) {
        ZUDUDOR_LOG_AT(logging::Level::Debug, detail::kLogTarget, "[Gateway] {} shard {}: {} names {} as its leader",
                       label, tried.shard_id, tried.addr, named->addr);
        std::erase(passed.not_leading, named->node_id);
        hints_.put(tried.shard_id, tried.shard_epoch, *named);
      } else {
        hints_.drop_node(tried.shard_id, tried.node);
        // After any other refusal (the placement changed) the catalogue is asked again.
        if (is_not_leader(answer) || is_leadership_gone(answer)) passed.not_leading.push_back(tried.node);
      }
      if (routing.attempt < max_retries_) {
        ZUDUDOR_LOG_AT(logging::Level::Warn, detail::kLogTarget,
                       "[Gateway] {} retriable error (attempt {}), evicting {}: {}", label, routing.attempt,
                       tried.addr, answer.error_message());
        pool_.evict(tried.addr);
        routing.due.push_back(tried.call);
      }
    } else {
      // The call may have been done (a connection lost under it), or the node answered: the
      // answer is the call's. A node lost under a call is not asked first next time.
      if (answer.error_code() == grpc::StatusCode::UNAVAILABLE) hints_.drop_node(tried.shard_id, tried.node);
    }
    routing.statuses[tried.call] = std::move(answer);
  }
  if (routing.due.empty()) return std::nullopt;
  return std::chrono::milliseconds(50 * (++routing.attempt));
}

std::vector<grpc::Status> GatewayService::route_calls(std::span<RoutedCall> calls) {
  if (auto missing = await_catalogue()) return std::vector<grpc::Status>(calls.size(), *missing);
  Routing routing(calls);
  for (;;) {
    grpc_service::UnaryCalls sent;
    start_attempt(routing, sent);
    const auto pause = settle(routing, sent.wait());
    if (!pause) return std::move(routing.statuses);
    sleep_(*pause);
  }
}

void GatewayService::route_calls_async(std::span<RoutedCall> calls, RoutedDone done) {
  next_attempt(std::make_unique<Routing>(calls), std::move(done));
}

void GatewayService::next_attempt(std::unique_ptr<Routing> routing, RoutedDone done) {
  std::call_once(driver_made_, [&] { driver_ = std::make_unique<grpc_service::CallDriver>(kCallDriverThreads); });
  auto sent = std::make_unique<grpc_service::UnaryCalls>(*driver_);
  start_attempt(*routing, *sent);
  grpc_service::UnaryCalls::then(
      std::move(sent), [this, routing = std::move(routing), done = std::move(done)](
                           std::vector<grpc::Status> answers) mutable {
        const auto pause = settle(*routing, std::move(answers));
        if (!pause) {
          done(std::move(routing->statuses));
          return;
        }
        // The pause holds a thread meant for blocking work, never a driver thread.
        util::BlockingPool::shared().spawn(
            [this, routing = std::move(routing), done = std::move(done), pause = *pause]() mutable {
              sleep_(pause);
              next_attempt(std::move(routing), std::move(done));
            });
      });
}

}  // namespace zududor::network::gateway_service
