/*
 * Creates a combiner for a shard on its first put and passes each put to it as a group of one. The
 * combiner merges waiting puts, calls write_, and hands every put its own status.
 */
#include "network/gateway_service/put_groups.h"

#include <utility>

namespace zududor::network::gateway_service {

PutGroups::ShardPuts& PutGroups::shard(std::uint64_t shard_id) {
  std::lock_guard lock(mutex_);
  // Finding and filling the slot under one lock gives two simultaneous first puts the same
  // combiner.
  std::unique_ptr<ShardPuts>& puts = shards_[shard_id];
  if (!puts) {
    puts = std::make_unique<ShardPuts>(
        [this](std::span<const GroupedPut> group, ShardPuts::Finish finish) {
          write_(group, [finish = std::move(finish)](std::vector<grpc::Status> statuses) mutable {
            finish(std::move(statuses), nullptr);
          });
        },
        kMaxGroup, kGroupsAtOnce);
  }
  // Usable after the lock is released, since entries are never erased and each combiner sits on
  // the heap.
  return *puts;
}

void PutGroups::submit(std::uint64_t shard_id, GroupedPut put, Answer done) {
  std::vector<GroupedPut> one;
  one.push_back(std::move(put));
  shard(shard_id).submit_async(
      std::move(one), [done = std::move(done)](std::vector<grpc::Status> statuses, std::exception_ptr) mutable {
        // The write never throws, so every put has its status.
        done(std::move(statuses.front()));
      });
}

std::size_t PutGroups::waiting() {
  std::lock_guard lock(mutex_);
  std::size_t total = 0;
  for (const auto& [shard_id, puts] : shards_) total += puts->waiting();
  return total;
}

}  // namespace zududor::network::gateway_service
