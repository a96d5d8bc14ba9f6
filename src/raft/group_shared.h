// What a group's handles (RaftNode) share with its core: the inbox, the leadership state the
// core publishes, its status, and the thread that runs it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "raft/config.h"
#include "raft/messages.h"
#include "raft/state.h"
#include "util/mpsc_queue.h"
#include "util/watch.h"

namespace zududor::raft {

// A picture of the core taken after every event it handled.
struct RaftStatus {
  std::uint64_t node_id = 0;
  Role role = Role::Follower;
  std::uint64_t current_term = 0;
  std::optional<std::uint64_t> leader_id;
  std::uint64_t commit_index = 0;
  std::uint64_t last_applied = 0;
  std::uint64_t first_index = 0;  // the log's snapshot index
  std::uint64_t last_index = 0;
  bool running = false;               // the core's loop has started and not ended
  std::optional<std::string> failure;  // why the group stopped on its own
};

// A leadership this member holds: its id and the term it won it in. Reports of the shard's
// leader carry the term, so that whoever takes them can tell a newer leadership from an older
// one.
struct Leadership {
  std::uint64_t node_id = 0;
  std::uint64_t term = 0;
  friend bool operator==(const Leadership&, const Leadership&) = default;
};

using LeaderWatch = util::Watch<std::optional<Leadership>>;

struct GroupShared {
  explicit GroupShared(std::shared_ptr<const RaftConfig> config)
      : config(std::move(config)), leader_watch(LeaderWatch::channel(std::nullopt).first) {}

  const std::shared_ptr<const RaftConfig> config;
  util::MpscQueue<RaftMsg> inbox;
  std::atomic<bool> is_leader{false};

  std::optional<std::uint64_t> leader_hint() const {
    std::lock_guard lock(mutex);
    return hint;
  }
  void set_leader_hint(std::optional<std::uint64_t> leader) {
    std::lock_guard lock(mutex);
    hint = leader;
  }
  RaftStatus status() const {
    std::lock_guard lock(mutex);
    return current_status;
  }
  void set_status(RaftStatus status) {
    std::lock_guard lock(mutex);
    current_status = std::move(status);
  }

  // This member's own leadership while it leads, else nothing. Written by the core.
  LeaderWatch::Sender leader_watch;

  mutable std::mutex mutex;
  std::optional<std::uint64_t> hint;  // guarded by mutex
  RaftStatus current_status;          // guarded by mutex

  // The thread running the core, and whether the group was closed; guarded by runner_mutex.
  std::mutex runner_mutex;
  std::jthread runner;
  bool closed = false;
};

}  // namespace zududor::raft
