#include "engine/shard/shard_engine.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "network/raft_service/raft_transport.h"
#include "raft/node.h"
#include "util/logging/logging.h"
#include "util/text.h"

namespace zududor::engine::shard {
namespace {

constexpr std::string_view kLogTarget = "zududor::engine::shard::shard_engine";

using metadata::ShardInfo;
using metadata::ShardStatus;
namespace ops = metadata::ops;

constexpr std::chrono::milliseconds kFirstReportRetry{200};
constexpr std::chrono::milliseconds kMaxReportRetry{2000};

// A status change that fails (the catalogue's leader changed, or the call's fate is unknown)
// is proposed again, at most this many times in all, with a pause doubled each time. Status
// changes may be made twice without harm.
constexpr int kStatusAttempts = 6;
constexpr std::chrono::milliseconds kFirstStatusRetry{100};
constexpr std::chrono::milliseconds kMaxStatusRetry{1600};

// Tells the catalogue whenever this node becomes the shard group's leader, with the term it won
// the leadership in: the catalogue ignores a report older than the one it holds, so a report
// that lands late (held at a cut-off catalogue leader, or retried) cannot undo a newer
// leader's. A report that fails
// (the catalogue's leader just changed, or is unreachable) is retried until it lands or the
// leadership moves on: a lost report left the catalogue naming the previous leader until the
// next election, and the gateway sending every request of the shard there. Ends when the group
// is gone or the shard is closed.
void report_leadership(std::stop_token stop, std::uint64_t shard_id, raft::LeaderWatch::Receiver leader,
                       std::shared_ptr<metadata::MetadataProvider> metadata) {
  if (!leader.changed(stop)) return;
  std::chrono::milliseconds delay = kFirstReportRetry;
  for (;;) {
    const std::optional<raft::Leadership> now = leader.borrow();
    bool reported = true;
    if (now) {
      LOG_INFO("[ShardEngine] shard {} elected leader node {} in term {}, reporting to metadata", shard_id,
               now->node_id, now->term);
      if (auto proposed = metadata->propose_op(ops::UpdateShardLeader{shard_id, now->node_id, now->term});
          !proposed) {
        LOG_WARN("[ShardEngine] failed to report leader change for shard {}: {}", shard_id, proposed.error());
        reported = false;
      }
    }
    if (reported) {
      delay = kFirstReportRetry;
      if (!leader.changed(stop)) return;
      continue;
    }
    // A new leadership is reported at once; the same one again after the delay.
    auto changed = leader.changed_until(std::chrono::steady_clock::now() + delay, stop);
    if (!changed && changed.error() != util::WatchError::TimedOut) return;
    delay = changed ? kFirstReportRetry : std::min(delay * 2, kMaxReportRetry);
  }
}

}  // namespace

void ShardEngine::wait_for_transition(std::unique_lock<std::mutex>& lock, std::uint64_t shard_id) {
  for (auto it = transitions_.find(shard_id); it != transitions_.end(); it = transitions_.find(shard_id)) {
    const std::shared_ptr<Transition> under_way = it->second;
    transition_ended_.wait(lock, [&] { return under_way->done; });
  }
}

Status ShardEngine::open_shard(const ShardInfo& shard) {
  const auto mine = std::make_shared<Transition>();
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (deleted_.contains(shard.id)) {
        return fail(DBError::other(fmt::format("shard {} was deleted from the catalogue", shard.id)));
      }
      if (shards_.contains(shard.id)) {
        LOG_DEBUG("[ShardEngine] shard {} already open, skipping", shard.id);
        return {};
      }
      const auto it = transitions_.find(shard.id);
      if (it == transitions_.end()) break;
      const std::shared_ptr<Transition> under_way = it->second;
      if (!under_way->closing) LOG_DEBUG("[ShardEngine] shard {} already being opened, waiting", shard.id);
      transition_ended_.wait(lock, [&] { return under_way->done; });
      if (under_way->open_error) return fail(*under_way->open_error);
    }
    transitions_.emplace(shard.id, mine);
  }
  Result<std::shared_ptr<OpenShard>> built = build_shard(shard);
  {
    std::lock_guard lock(mutex_);
    if (built) {
      shards_.insert_or_assign(shard.id, *built);
    } else {
      mine->open_error = built.error();
    }
    mine->done = true;
    transitions_.erase(shard.id);
  }
  transition_ended_.notify_all();
  if (!built) return fail(built.error());
  LOG_INFO("[ShardEngine] shard {} opened (cf={} [{},{}))", shard.id, shard.cf, text::debug_bytes(shard.start_key),
           text::debug_bytes(shard.end_key));
  return {};
}

Result<std::shared_ptr<ShardEngine::OpenShard>> ShardEngine::build_shard(const ShardInfo& shard) {
  raft::RaftConfig config = options_.raft_defaults;
  config.node_id = node_id_;
  config.shard_id = shard.id;
  config.metrics_group = fmt::format("shard-{}", shard.id);
  config.peers.clear();
  std::vector<std::uint64_t> unknown;
  for (const std::uint64_t replica : shard.replicas) {
    if (auto node = metadata_->get_node(replica)) {
      config.peers.push_back(raft::PeerInfo{replica, node->raft_addr});
    } else {
      unknown.push_back(replica);
    }
  }
  if (!unknown.empty()) {
    return fail(DBError::other(
        fmt::format("shard {} waits for replica node(s) [{}] to register", shard.id, fmt::join(unknown, ", "))));
  }
  const std::filesystem::path dir = shard_dir(shard.id);
  config.wal_path = raft::wal_path_in(dir);
  ZUDUDOR_ASSIGN_OR_RETURN(std::shared_ptr<db::DBImpl> db,
                           db::DBImpl::open_internal(dir, options_.merge_operators, std::nullopt));
  raft::CoreDeps deps;
  if (config.peers.size() > 1) deps.transport = std::make_shared<network::raft_service::RaftTransport>(config);
  auto group = raft::RaftNode::create(config, db, std::move(deps));
  if (!group) {
    db->close();
    return fail(DBError::other(fmt::format("failed to start the Raft group of shard {}: {}", shard.id, group.error())));
  }
  // Subscribed before the core runs, so that a leadership won at once is reported too.
  raft::LeaderWatch::Receiver leader = group->node.leader_watch();
  group->node.spawn(std::move(group->core));
  auto open = std::make_shared<OpenShard>();
  open->leader_reporter = std::jthread(report_leadership, shard.id, std::move(leader), metadata_);
  raft_service_->register_node(shard.id, group->node.clone());
  open->service = KvService::with_raft(std::move(db), std::move(group->node));
  return open;
}

bool ShardEngine::close_shard(std::uint64_t shard_id) {
  std::shared_ptr<OpenShard> shard;
  const auto mine = std::make_shared<Transition>();
  mine->closing = true;
  {
    std::unique_lock lock(mutex_);
    wait_for_transition(lock, shard_id);
    const auto it = shards_.find(shard_id);
    if (it == shards_.end()) return false;
    shard = std::move(it->second);
    shards_.erase(it);
    transitions_.emplace(shard_id, mine);
  }
  stop_shard(shard_id, *shard);
  {
    std::lock_guard lock(mutex_);
    mine->done = true;
    transitions_.erase(shard_id);
  }
  transition_ended_.notify_all();
  return true;
}

void ShardEngine::stop_shard(std::uint64_t shard_id, OpenShard& shard) const {
  // No more Raft RPCs reach the group, its core stops before its database closes, and the
  // reporter ends with it.
  raft_service_->unregister(shard_id);
  shard.service->raft().close();
  shard.leader_reporter.request_stop();
  if (shard.leader_reporter.joinable()) shard.leader_reporter.join();
  shard.service->db()->flush_and_close();
  LOG_INFO("[ShardEngine] shard {} closed", shard_id);
}

void ShardEngine::set_shard_status(std::uint64_t shard_id, ShardStatus status) {
  propose_statuses({shard_id}, status, false);
}

void ShardEngine::batch_set_shard_status(const std::vector<std::uint64_t>& shard_ids, ShardStatus status) {
  if (shard_ids.empty()) return;
  propose_statuses(shard_ids, status, true);
}

void ShardEngine::propose_statuses(std::vector<std::uint64_t> shard_ids, ShardStatus status, bool batch) {
  std::chrono::milliseconds pause = kFirstStatusRetry;
  for (int attempt = 1;; ++attempt) {
    metadata::MetadataOp op;
    if (batch) {
      ops::BatchUpdateShardStatus updates;
      for (const std::uint64_t id : shard_ids) updates.updates.emplace_back(id, status);
      op = std::move(updates);
    } else {
      op = ops::UpdateShardStatus{shard_ids.front(), status};
    }
    auto proposed = metadata_->propose_op(op);
    if (proposed) return;
    if (batch) {
      LOG_WARN("[ShardEngine] failed to batch-update {} shard(s) to {}: {}", shard_ids.size(),
               metadata::name_of(status), proposed.error());
    } else {
      LOG_WARN("[ShardEngine] failed to update shard {} status to {}: {}", shard_ids.front(),
               metadata::name_of(status), proposed.error());
    }
    // Only shards this node still has open are worth it: the status of one it does not (or
    // no longer) serves is some other node's to tell.
    {
      std::lock_guard lock(mutex_);
      std::erase_if(shard_ids, [&](std::uint64_t id) { return !shards_.contains(id) || deleted_.contains(id); });
    }
    if (shard_ids.empty() || attempt >= kStatusAttempts) return;
    std::mutex mutex;
    std::unique_lock lock(mutex);
    std::condition_variable_any().wait_for(lock, stopping_.get_token(), pause, [] { return false; });
    if (stopping_.stop_requested()) return;
    pause = std::min(pause * 2, kMaxStatusRetry);
    LOG_INFO("[ShardEngine] proposing the {} status of shard(s) [{}] again", metadata::name_of(status),
             fmt::join(shard_ids, ", "));
  }
}

void ShardEngine::shutdown() {
  LOG_INFO("[ShardEngine] shutting down node_id={}", node_id_);
  stopping_.request_stop();
  stop_event_loop();
  save_vector_indexes();
  for (const std::uint64_t id : open_shard_ids()) close_shard(id);
  close_node_state();
  LOG_INFO("[ShardEngine] shutdown complete");
}

NodeStats ShardEngine::collect_stats() {
  std::vector<ShardInfo> assigned;
  for (ShardInfo& shard : metadata_->get_all_shards()) {
    if (hosts(shard)) assigned.push_back(std::move(shard));
  }
  std::sort(assigned.begin(), assigned.end(), [](const ShardInfo& a, const ShardInfo& b) { return a.id < b.id; });
  for (const ShardInfo& shard : assigned) {
    {
      std::lock_guard lock(mutex_);
      if (shards_.contains(shard.id) || transitions_.contains(shard.id)) continue;
    }
    LOG_INFO("[ShardEngine] opening shard {} for stats collection", shard.id);
    if (auto opened = open_shard(shard); !opened) {
      LOG_ERROR("[ShardEngine] failed to open shard {} for stats: {}", shard.id, opened.error().debug());
    }
  }
  NodeStats stats;
  stats.node_id = node_id_;
  std::lock_guard lock(mutex_);
  for (const auto& [id, shard] : shards_) stats.shard_stats.emplace_back(id, shard->service->db()->get_stats());
  return stats;
}

}  // namespace zududor::engine::shard
