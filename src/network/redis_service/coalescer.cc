#include "network/redis_service/coalescer.h"

namespace zududor::network::redis_service {

Coalescer::Coalescer(service::KvOps& kv, NowMs now, std::size_t groups_at_once)
    : sets_([&kv](std::span<const std::pair<std::string_view, std::string_view>> pairs) {
                return redis_service::put_clearing_expiry(kv, pairs);
              },
              kMaxGroup, groups_at_once),
      gets_([&kv, now = std::move(now)](std::span<const std::string_view> keys) {
                return redis_service::ttl_get_many(kv, keys, now());
              },
              kMaxGroup, groups_at_once) {}

std::vector<service::KvResult<void>> Coalescer::put_clearing_expiry(
    std::span<const std::pair<std::string_view, std::string_view>> pairs) {
  return sets_.submit(pairs);
}

std::vector<service::KvResult<std::optional<std::string>>> Coalescer::ttl_get_many(
    std::span<const std::string_view> keys) {
  return gets_.submit(keys);
}

}  // namespace zududor::network::redis_service
