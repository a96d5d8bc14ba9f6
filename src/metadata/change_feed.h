// ChangeFeed: the catalogue member's feed of applied operations, from which every change
// stream (SubscribeShardEvents) relays.
//
// Each operation is published with its position (the Raft index of the entry that carried
// it; LockedMetadataState), after it took effect in the catalogue. A subscriber takes its
// receiver first and reads the catalogue with its position second; then every operation it
// receives either is covered by what it read (position at or below) or follows it, in order,
// with no gap: replay and live operations form one ordered feed.
//
// The feed keeps the latest kChangeFeedCapacity operations per receiver; one that falls
// further behind is told how many it lost (util/broadcast.h). restart() ends every
// subscription at once (after what it has received) while later subscribers are served on,
// for a catalogue that was replaced as a whole: its subscribers must read it anew.
//
// Shared by reference counting between the state machine (the publisher) and the catalogue
// service; every operation may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "metadata/op.h"
#include "util/broadcast.h"

namespace zududor::metadata {

inline constexpr std::size_t kChangeFeedCapacity = 256;

struct AppliedOp {
  std::uint64_t position = 0;
  MetadataOp op;
  friend bool operator==(const AppliedOp&, const AppliedOp&) = default;
};

class ChangeFeed {
 public:
  using Channel = util::Broadcast<AppliedOp>;

  explicit ChangeFeed(std::size_t capacity = kChangeFeedCapacity)
      : capacity_(capacity), sender_(Channel::channel(capacity)) {}

  // A receiver of everything published from now on.
  Channel::Receiver subscribe() {
    std::lock_guard lock(mutex_);
    return sender_.subscribe();
  }

  // Hands the operation to every current receiver; dropped when there is none.
  void publish(AppliedOp applied) {
    std::lock_guard lock(mutex_);
    sender_.send(std::move(applied));
  }

  // Closes every current receiver's channel (each sees Closed once it has taken what it
  // holds) and serves later subscribers on a new one.
  void restart() {
    std::lock_guard lock(mutex_);
    sender_.close();
    sender_ = Channel::channel(capacity_);
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  Channel::Sender sender_;
};

}  // namespace zududor::metadata
