// ShardGroups: point calls of different clients to one shard that wait at the same time share
// one node call to its leader.
//
// Each shard has its own util::Combiner with kGroupsAtOnce call slots. A call that finds a slot
// free goes at once, so a lone client waits for nobody; calls that arrive while every slot is
// taken wait together, and the next slot to come free sends them all as one node call. The
// gateway groups puts into one BatchWrite (one Raft entry of the shard's group, proposed,
// replicated and synced once) and gets into one MultiGet (one read barrier): under load each
// client call costs the nodes a share of one call instead of a whole one.
//
// Every call is answered once the node call carrying it is, with its own part of the answer or
// that call's failure. The calls of one group have no order among them, as they came from
// clients that were waiting at the same time.
#pragma once

#include <grpcpp/support/status.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "network/grpc_service/rpc_common.h"
#include "util/call_combiner.h"
#include "zududor.pb.h"

namespace zududor::network::gateway_service {

template <class In, class Out>
class ShardGroups {
 public:
  // Node calls of one shard under way at a time: two lets a second client's call go at once,
  // and makes calls wait together from the third on (one slot held the throughput of two
  // clients to one round trip per call; four left groups small under load).
  static constexpr std::size_t kGroupsAtOnce = 2;
  // Client calls in one node call at most.
  static constexpr std::size_t kMaxGroup = 64;

  using Answer = std::move_only_function<void(Out)>;
  // Sends `inputs` (routed to one shard when they were grouped) and gives one output per
  // input, in order, from any thread. The inputs stay alive until it has answered.
  using CallDone = std::move_only_function<void(std::vector<Out>)>;
  using Call = std::function<void(std::span<const In> inputs, CallDone done)>;

  explicit ShardGroups(Call call) : call_(std::move(call)) {}
  ShardGroups(const ShardGroups&) = delete;
  ShardGroups& operator=(const ShardGroups&) = delete;

  // Hands `input`, routed to shard `shard_id`, to that shard's next node call; `done` gets its
  // output on the thread that finished the call (or on this one).
  void submit(std::uint64_t shard_id, In input, Answer done) {
    std::vector<In> one;
    one.push_back(std::move(input));
    shard(shard_id).submit_async(std::move(one),
                                 [done = std::move(done)](std::vector<Out> outputs, std::exception_ptr) mutable {
                                   // The call never throws, so every input has its output.
                                   done(std::move(outputs.front()));
                                 });
  }

  // Calls handed over and not answered yet, those of node calls under way included.
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    std::size_t total = 0;
    for (const auto& [shard_id, calls] : shards_) total += calls->waiting();
    return total;
  }

 private:
  using ShardCalls = util::Combiner<In, Out>;

  ShardCalls& shard(std::uint64_t shard_id) {
    std::lock_guard lock(mutex_);
    std::unique_ptr<ShardCalls>& calls = shards_[shard_id];
    if (!calls) {
      calls = std::make_unique<ShardCalls>(
          [this](std::span<const In> group, typename ShardCalls::Finish finish) {
            call_(group, [finish = std::move(finish)](std::vector<Out> outputs) mutable {
              finish(std::move(outputs), nullptr);
            });
          },
          kMaxGroup, kGroupsAtOnce);
    }
    return *calls;
  }

  const Call call_;
  std::mutex mutex_;
  // One per shard a call was routed to; declared last, so they are gone (their node calls
  // waited for) before call_ is.
  std::map<std::uint64_t, std::unique_ptr<ShardCalls>> shards_;  // guarded by mutex_
};

// A client's put as the gateway groups it, answered with the status of the write carrying it.
struct GroupedPut {
  std::uint32_t cf = 0;
  std::string key;
  std::string value;
};
using PutGroups = ShardGroups<GroupedPut, grpc::Status>;

// A client's get as the gateway groups it, answered with its value or the read's failure.
struct GroupedGet {
  std::uint32_t cf = 0;
  std::string key;
};
using GetGroups = ShardGroups<GroupedGet, grpc_service::RpcResult<GetResponse>>;

}  // namespace zududor::network::gateway_service
