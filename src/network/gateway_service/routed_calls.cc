// route_calls: leader-routed node calls with retries, the calls of each attempt sent together
// (see gateway_service.h). Both forms share the attempt's two steps: start_attempt routes and
// sends the calls still due, settle takes their answers and decides which go again.
#include <numeric>

#include "network/gateway_service/gateway_service.h"
#include "util/blocking_pool.h"

namespace zududor::network::gateway_service {

// Where the calls of one route_calls stand.
struct GatewayService::Routing {
  // One attempt of one call: where it went, and the hint it followed.
  struct Attempt {
    std::size_t call;
    std::uint64_t shard_id;
    std::uint64_t shard_epoch;
    std::string addr;
    bool hinted;
  };

  explicit Routing(std::span<RoutedCall> routed) : calls(routed), statuses(routed.size()), due(routed.size()) {
    std::iota(due.begin(), due.end(), std::size_t{0});
  }

  std::span<RoutedCall> calls;
  std::vector<grpc::Status> statuses;
  std::vector<std::size_t> due;       // the calls the next attempt sends
  std::vector<Attempt> attempts;      // those of the attempt under way, in the order sent
  std::uint64_t attempt = 0;
};

void GatewayService::start_attempt(Routing& routing, grpc_service::UnaryCalls& sent) {
  routing.attempts.clear();
  routing.attempts.reserve(routing.due.size());
  for (const std::size_t i : routing.due) {
    RoutedCall& call = routing.calls[i];
    auto leader = resolve_leader(call.cf, call.key);
    if (!leader) {
      routing.statuses[i] = std::move(leader).error();
      continue;
    }
    std::optional<std::string> hinted = hints_.lookup(leader->shard_id, leader->shard_epoch);
    std::string addr = hinted ? std::move(*hinted) : std::move(leader->addr);
    auto client = pool_.client_for(addr);
    if (!client) {
      if (hinted) hints_.drop(leader->shard_id);
      routing.statuses[i] = std::move(client).error();
      continue;
    }
    call.address(leader->shard_id, leader->shard_epoch);
    call.response->Clear();
    client->start(sent, *call.path, *call.request, *call.response, call.response_metadata, call.node_metadata);
    routing.attempts.push_back(
        Routing::Attempt{i, leader->shard_id, leader->shard_epoch, std::move(addr), hinted.has_value()});
  }
}

std::optional<std::chrono::milliseconds> GatewayService::settle(Routing& routing, std::vector<grpc::Status> answers) {
  routing.due.clear();
  for (std::size_t k = 0; k < routing.attempts.size(); ++k) {
    const Routing::Attempt& tried = routing.attempts[k];
    grpc::Status& answer = answers[k];
    if (!answer.ok() && !is_retriable(answer)) {
      if (tried.hinted && answer.error_code() == grpc::StatusCode::UNAVAILABLE) hints_.drop(tried.shard_id);
    } else if (!answer.ok()) {
      // The refusal's hint, when it names a registered node, serves this shard's next
      // attempts (and other calls) until the catalogue's record of the shard changes.
      if (std::optional<std::string> next = hinted_leader_addr(answer); next && *next != tried.addr) {
        ZUDUDOR_LOG_AT(logging::Level::Debug, detail::kLogTarget, "[Gateway] {} shard {}: {} names {} as its leader",
                       routing.calls[tried.call].label, tried.shard_id, tried.addr, *next);
        hints_.put(tried.shard_id, tried.shard_epoch, std::move(*next));
      } else {
        hints_.drop(tried.shard_id);
      }
      if (routing.attempt < max_retries_) {
        ZUDUDOR_LOG_AT(logging::Level::Warn, detail::kLogTarget,
                       "[Gateway] {} retriable error (attempt {}), evicting {}: {}", routing.calls[tried.call].label,
                       routing.attempt, tried.addr, answer.error_message());
        pool_.evict(tried.addr);
        routing.due.push_back(tried.call);
      }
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
