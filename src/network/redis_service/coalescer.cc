#include "network/redis_service/coalescer.h"

#include "util/blocking_pool.h"

namespace zududor::network::redis_service {

namespace {

Coalescer::Spawn or_shared_pool(Coalescer::Spawn spawn) {
  if (spawn) return spawn;
  return [](std::move_only_function<void()> job) { util::BlockingPool::shared().spawn(std::move(job)); };
}

}  // namespace

Coalescer::Coalescer(service::KvOps& kv, NowMs now, std::size_t groups_at_once, Spawn spawn)
    : sets_([&kv](std::span<const std::pair<std::string_view, std::string_view>> pairs) {
                return redis_service::put_clearing_expiry(kv, pairs);
              },
              or_shared_pool(spawn), kMaxGroup, groups_at_once),
      gets_([&kv, now = std::move(now)](std::span<const std::string_view> keys) {
                return redis_service::ttl_get_many(kv, keys, now());
              },
              or_shared_pool(spawn), kMaxGroup, groups_at_once) {}

Coalescer::SetResults Coalescer::put_clearing_expiry(
    std::span<const std::pair<std::string_view, std::string_view>> pairs) {
  return sets_.submit(pairs);
}

Coalescer::GetResults Coalescer::ttl_get_many(std::span<const std::string_view> keys) { return gets_.submit(keys); }

void Coalescer::put_clearing_expiry_async(std::vector<std::pair<std::string_view, std::string_view>> pairs,
                                          std::move_only_function<void(SetResults, std::exception_ptr)> done) {
  sets_.submit_async(std::move(pairs), std::move(done));
}

void Coalescer::ttl_get_many_async(std::vector<std::string_view> keys,
                                   std::move_only_function<void(GetResults, std::exception_ptr)> done) {
  gets_.submit_async(std::move(keys), std::move(done));
}

}  // namespace zududor::network::redis_service
