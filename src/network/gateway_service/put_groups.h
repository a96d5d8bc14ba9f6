// PutGroups: plain puts of different clients to one shard share one write to its leader.
//
// Each shard has its own util::Combiner with kGroupsAtOnce call slots. A put that finds a slot
// free goes at once, so a lone client waits for nobody; puts that arrive while every slot is
// taken wait together, and the next slot to come free sends them all as one write: one node
// call, one Raft entry of the shard's group, proposed, replicated and synced once. That is the
// gateway's group commit: under load each put costs the nodes a share of one call and one log
// entry instead of a whole one.
//
// Every put is answered once the write carrying it is: OK, or that write's failure (a put
// whose write failed gets what a put sent alone would have got: the write refused or lost as
// a whole, never in part). The puts of one group have no order among them, as they came from
// clients that were waiting at the same time.
#pragma once

#include <grpcpp/support/status.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "util/call_combiner.h"

namespace zududor::network::gateway_service {

struct GroupedPut {
  std::uint32_t cf = 0;
  std::string key;
  std::string value;
};

class PutGroups {
 public:
  // Writes of one shard under way at a time.
  static constexpr std::size_t kGroupsAtOnce = 4;
  // Puts in one write at most.
  static constexpr std::size_t kMaxGroup = 64;
  // A put of more key and value bytes goes alone, so that a group stays far below the size of
  // one Raft entry.
  static constexpr std::size_t kMaxGroupedBytes = 16 * 1024;

  using Answer = std::move_only_function<void(grpc::Status)>;
  // Writes `puts` (routed to one shard when they were grouped) and gives one status per put,
  // in order, from any thread. The puts stay alive until it has answered.
  using WriteDone = std::move_only_function<void(std::vector<grpc::Status>)>;
  using Write = std::function<void(std::span<const GroupedPut> puts, WriteDone done)>;

  explicit PutGroups(Write write) : write_(std::move(write)) {}
  // Waits for the writes under way.
  ~PutGroups() = default;
  PutGroups(const PutGroups&) = delete;
  PutGroups& operator=(const PutGroups&) = delete;

  static bool takes(std::size_t key_and_value_bytes) { return key_and_value_bytes <= kMaxGroupedBytes; }

  // Hands `put`, routed to shard `shard_id`, to that shard's next write; `done` gets its status
  // on the thread that finished the write (or on this one).
  void submit(std::uint64_t shard_id, GroupedPut put, Answer done);

  // Puts handed over and not answered yet, those of writes under way included.
  std::size_t waiting();

 private:
  using ShardPuts = util::Combiner<GroupedPut, grpc::Status>;
  ShardPuts& shard(std::uint64_t shard_id);

  const Write write_;
  std::mutex mutex_;
  // One per shard a put was routed to; declared last, so they are gone (their writes waited
  // for) before write_ is.
  std::map<std::uint64_t, std::unique_ptr<ShardPuts>> shards_;  // guarded by mutex_
};

}  // namespace zududor::network::gateway_service
