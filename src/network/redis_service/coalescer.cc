/*
 * Turns each group of SETs or GETs that a combiner has gathered into one cluster call. The
 * combiners sets_ and gets_ hold the waiting runs and call the function given to them here when a
 * group may go; that function wraps the matching cluster call and passes it to start_group, which
 * picks the thread. The outcome travels back through the group's finish callback, as results or as
 * an exception, and the combiner hands it on to the runs.
 */
#include "network/redis_service/coalescer.h"

#include "util/blocking_pool.h"

namespace zududor::network::redis_service {

namespace {

template <class Out>
using Finish = std::move_only_function<void(std::vector<Out>, std::exception_ptr)>;

// Runs `start` (which starts a group's first cluster call) here when `kv` does not block, and
// on a thread of `spawn` otherwise. An exception finishes the group with it.
template <class Out>
void start_group(service::KvOps& kv, const Coalescer::Spawn& spawn,
                 std::move_only_function<void(std::move_only_function<void(std::vector<Out>)>)> start,
                 Finish<Out> finish) {
  // Good for one call only, as running it moves finish out.
  auto go = [start = std::move(start), finish = std::move(finish)]() mutable {
    // Shared by the group's callback and the failure of its start.
    auto shared = std::make_shared<Finish<Out>>(std::move(finish));
    try {
      start([shared](std::vector<Out> outputs) { (*shared)(std::move(outputs), nullptr); });
    } catch (...) {
      (*shared)({}, std::current_exception());
    }
  };
  if (kv.starts_without_blocking()) {
    go();
  } else if (spawn) {
    spawn(std::move(go));
  } else {
    util::BlockingPool::shared().spawn(std::move(go));
  }
}

}  // namespace

// `kv` is held by reference and must outlive the coalescer.
Coalescer::Coalescer(service::KvOps& kv, NowMs now, CoalescerGroups groups, Spawn spawn)
    : sets_(
          [&kv, spawn](std::span<const std::pair<std::string_view, std::string_view>> pairs,
                       Finish<service::KvResult<void>> finish) {
            // Only the span is copied, not the pairs: on a spawned thread it is read after this
            // function has returned, so the array behind it must still be there.
            start_group<service::KvResult<void>>(
                kv, spawn, [&kv, pairs](auto done) { start_put_clearing_expiry(kv, pairs, std::move(done)); },
                std::move(finish));
          },
          kMaxGroup, groups.sets),
      gets_(
          [&kv, spawn, now = std::move(now)](std::span<const std::string_view> keys,
                                             Finish<service::KvResult<std::optional<std::string>>> finish) {
            // now() runs when the group starts, not when it is queued, so every key of the group
            // is checked against the same instant. `now` is a reference into the function gets_
            // keeps, which must therefore outlive a start still waiting for its thread.
            start_group<service::KvResult<std::optional<std::string>>>(
                kv, spawn, [&kv, keys, &now](auto done) { start_ttl_get_many(kv, keys, now(), std::move(done)); },
                std::move(finish));
          },
          kMaxGroup, groups.gets) {}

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
