// route_calls: leader-routed node calls with retries, the calls of each attempt sent together
// from the calling thread (see gateway_service.h).
#include <numeric>

#include "network/gateway_service/gateway_service.h"

namespace zududor::network::gateway_service {

std::vector<grpc::Status> GatewayService::route_calls(std::span<RoutedCall> calls) {
  // One attempt of one call: where it went, and the hint it followed.
  struct Attempt {
    std::size_t call;
    std::uint64_t shard_id;
    std::uint64_t shard_epoch;
    std::string addr;
    bool hinted;
  };
  std::vector<grpc::Status> statuses(calls.size());
  std::vector<std::size_t> due(calls.size());
  std::iota(due.begin(), due.end(), std::size_t{0});
  for (std::uint64_t attempt = 0;; ++attempt) {
    std::vector<Attempt> attempts;
    attempts.reserve(due.size());
    grpc_service::UnaryCalls sent;
    for (const std::size_t i : due) {
      RoutedCall& call = calls[i];
      auto leader = resolve_leader(call.cf, call.key);
      if (!leader) {
        statuses[i] = std::move(leader).error();
        continue;
      }
      std::optional<std::string> hinted = hints_.lookup(leader->shard_id, leader->shard_epoch);
      std::string addr = hinted ? std::move(*hinted) : std::move(leader->addr);
      auto client = pool_.client_for(addr);
      if (!client) {
        if (hinted) hints_.drop(leader->shard_id);
        statuses[i] = std::move(client).error();
        continue;
      }
      call.address(leader->shard_id, leader->shard_epoch);
      call.response->Clear();
      client->start(sent, *call.path, *call.request, *call.response, call.response_metadata, call.node_metadata);
      attempts.push_back(Attempt{i, leader->shard_id, leader->shard_epoch, std::move(addr), hinted.has_value()});
    }
    std::vector<grpc::Status> answers = sent.wait();
    due.clear();
    for (std::size_t k = 0; k < attempts.size(); ++k) {
      const Attempt& tried = attempts[k];
      grpc::Status& answer = answers[k];
      if (!answer.ok() && !is_retriable(answer)) {
        if (tried.hinted && answer.error_code() == grpc::StatusCode::UNAVAILABLE) hints_.drop(tried.shard_id);
      } else if (!answer.ok()) {
        // The refusal's hint, when it names a registered node, serves this shard's next
        // attempts (and other calls) until the catalogue's record of the shard changes.
        if (std::optional<std::string> next = hinted_leader_addr(answer); next && *next != tried.addr) {
          ZUDUDOR_LOG_AT(logging::Level::Debug, detail::kLogTarget, "[Gateway] {} shard {}: {} names {} as its leader",
                         calls[tried.call].label, tried.shard_id, tried.addr, *next);
          hints_.put(tried.shard_id, tried.shard_epoch, std::move(*next));
        } else {
          hints_.drop(tried.shard_id);
        }
        if (attempt < max_retries_) {
          ZUDUDOR_LOG_AT(logging::Level::Warn, detail::kLogTarget,
                         "[Gateway] {} retriable error (attempt {}), evicting {}: {}", calls[tried.call].label, attempt,
                         tried.addr, answer.error_message());
          pool_.evict(tried.addr);
          due.push_back(tried.call);
        }
      }
      statuses[tried.call] = std::move(answer);
    }
    if (due.empty()) return statuses;
    sleep_(std::chrono::milliseconds(50 * (attempt + 1)));
  }
}

}  // namespace zududor::network::gateway_service
