// Coalescer: shares the cluster calls of plain SETs and GETs between connections.
//
// Each connection hands its run of plain SETs (or GETs) to the coalescer and waits for the
// results. A few groups of each kind may be at the cluster at a time (CoalescerGroups); runs
// that arrive while all of them are out wait together and then go out as one group: one
// put_clearing_expiry (one write batch, so one request per shard, which the shard's leader
// replicates and syncs as one log entry), or one ttl_get_many (one multi-get, which reads a
// key asked by several connections once). A run that finds a free slot goes at once, so a
// lone connection waits for nobody. Sharing the calls is what lets many connections of single
// commands be served: each cluster call costs the gateway and the node far more than the
// command it carries.
//
// Every run gets the results of exactly its own commands, in its order: a write the cluster
// refused fails the SETs it carried and no others. A connection's next command is run only
// after its run has returned, so the order within one connection is kept; runs of different
// connections in one group have no order among them, as their commands had none (a key set by
// two of them ends with one of the two values).
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "network/redis_service/expiry.h"
#include "network/service/kv_ops.h"
#include "util/call_combiner.h"

namespace zududor::network::redis_service {

// Groups of each kind at the cluster at a time. SETs go in fewer, larger groups than GETs:
// the gateway sends at most a couple of write batches to a shard at once anyway, so more SET
// groups only cost more calls to split and merge again (with 50 connections of single SETs,
// four groups serve 11-15% more than eight; fewer GET groups serve fewer GETs).
struct CoalescerGroups {
  std::size_t sets = 4;
  std::size_t gets = 8;
};

class Coalescer {
 public:
  // Inputs taken into one group at most (a connection's run can exceed it alone).
  static constexpr std::size_t kMaxGroup = 4096;

  using SetResults = redis_service::SetResults;
  using GetResults = redis_service::GetResults;
  using Spawn = std::function<void(std::move_only_function<void()>)>;

  // `now` is read once per group of GETs. A group's cluster calls start on the thread that
  // starts the group when `kv` starts them without blocking (KvOps::starts_without_blocking);
  // otherwise the group runs on a thread `spawn` gives (empty: util::BlockingPool::shared()).
  Coalescer(service::KvOps& kv, NowMs now, CoalescerGroups groups = {}, Spawn spawn = {});

  // put_clearing_expiry of `pairs`, in a group with other connections' SETs.
  SetResults put_clearing_expiry(std::span<const std::pair<std::string_view, std::string_view>> pairs);
  // ttl_get_many of `keys`, in a group with other connections' GETs.
  GetResults ttl_get_many(std::span<const std::string_view> keys);

  // The same without blocking: `done` gets the results, or the exception that ended the
  // group, on the thread that finished the group. The viewed bytes must stay alive and
  // unchanged until then.
  void put_clearing_expiry_async(std::vector<std::pair<std::string_view, std::string_view>> pairs,
                                 std::move_only_function<void(SetResults, std::exception_ptr)> done);
  void ttl_get_many_async(std::vector<std::string_view> keys,
                          std::move_only_function<void(GetResults, std::exception_ptr)> done);

  // Connections whose SETs (GETs) wait or run.
  std::size_t waiting_sets() const { return sets_.waiting(); }
  std::size_t waiting_gets() const { return gets_.waiting(); }

 private:
  util::Combiner<std::pair<std::string_view, std::string_view>, service::KvResult<void>> sets_;
  util::Combiner<std::string_view, service::KvResult<std::optional<std::string>>> gets_;
};

}  // namespace zududor::network::redis_service
