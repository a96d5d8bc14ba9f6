#include "engine/shard/shard_engine.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <set>

#include "util/logging/logging.h"

namespace zududor::engine::shard {
namespace {

constexpr std::string_view kLogTarget = "zududor::engine::shard::shard_engine";

}  // namespace

using metadata::MetadataOp;
using metadata::ShardInfo;
using metadata::ShardStatus;
namespace ops = metadata::ops;

void ShardEngine::start(metadata::OpBroadcast::Receiver events) {
  event_loop_ = std::jthread([this, events = std::move(events)](std::stop_token stop) mutable {
    run_event_loop(std::move(stop), events);
  });
}

void ShardEngine::stop_event_loop() {
  if (event_loop_.joinable()) {
    event_loop_.request_stop();
    event_loop_.join();
  }
}

void ShardEngine::run_event_loop(std::stop_token stop, metadata::OpBroadcast::Receiver& events) {
  LOG_INFO("[ShardEngine] event loop started for node_id={}", node_id_);
  // The shards deleted while the node was down: no operation will tell of them again.
  remove_deleted_shard_folders();
  for (;;) {
    auto received = events.recv(stop);
    if (received) {
      handle_op(*received);
      continue;
    }
    using Kind = util::BroadcastRecvError::Kind;
    switch (received.error().kind) {
      case Kind::Lagged:
        LOG_WARN("[ShardEngine] missed {} metadata events \u2014 resyncing from current state", received.error().missed);
        resync_from_state();
        break;
      case Kind::Closed:
        LOG_INFO("[ShardEngine] metadata channel closed, stopping event loop");
        return;
      default:
        return;  // the engine is going away
    }
  }
}

void ShardEngine::handle_op(const MetadataOp& op) {
  if (const auto* create = op.get_if<ops::CreateShard>()) {
    on_create_shard(create->shard);
    open_agent_group();
  } else if (const auto* split = op.get_if<ops::SplitShard>()) {
    on_split_shard(*split);
  } else if (const auto* remove = op.get_if<ops::DeleteShard>()) {
    on_delete_shard(remove->shard_id);
  } else if (op.get_if<ops::DropColumnFamily>()) {
    on_drop_column_family();
  } else if (op.get_if<ops::RegisterNode>()) {
    open_deferred_shards();
    open_agent_group();
  } else if (const auto* index = op.get_if<ops::CreateVectorIndex>()) {
    const auto& nodes = index->index.node_ids;
    if (std::find(nodes.begin(), nodes.end(), node_id_) != nodes.end()) {
      LOG_INFO("[ShardEngine] vector index '{}' registered on this node ({})", index->index.index_name,
               metadata::name_of(index->index.index_type));
    }
  }
  // The node's vector index manager and graph engines, and the catalogue operations that
  // concern them (DropVectorIndex), come with the vector and graph handlers.
}

// The shard's status is left as the catalogue has it (shard_mode.cc says why), unless it was
// left Recovering: the replica that opens it brings it back.
void ShardEngine::on_create_shard(const ShardInfo& shard) {
  mark_deleted(shard.id, false);
  if (!hosts(shard)) return;
  if (const auto unknown = unknown_replicas(shard); !unknown.empty()) {
    LOG_INFO("[ShardEngine] shard {} waits for replica node(s) [{}] to register", shard.id, fmt::join(unknown, ", "));
    deferred_.insert(shard.id);
    return;
  }
  if (auto opened = open_shard(shard); !opened) {
    LOG_ERROR("[ShardEngine] open_shard {} failed: {}", shard.id, opened.error().debug());
    return;
  }
  if (shard.status == ShardStatus::Recovering) set_shard_status(shard.id, ShardStatus::Normal);
}

void ShardEngine::on_delete_shard(std::uint64_t shard_id) {
  deferred_.erase(shard_id);
  delete_shard(shard_id);
}

// The catalogue drops a family's shards together with the family, without a DeleteShard for
// each: every open or waiting shard it no longer lists goes as a deleted one does, so that no
// request reaches the dropped family's data and no group of its shards runs on; so do the
// folders of the family's shards that were not open.
void ShardEngine::on_drop_column_family() {
  std::set<std::uint64_t> gone(deferred_.begin(), deferred_.end());
  for (const std::uint64_t id : open_shard_ids()) gone.insert(id);
  for (const ShardInfo& shard : metadata_->get_all_shards()) gone.erase(shard.id);
  for (const std::uint64_t id : gone) on_delete_shard(id);
  remove_deleted_shard_folders();
}

void ShardEngine::mark_deleted(std::uint64_t shard_id, bool deleted) {
  std::lock_guard lock(mutex_);
  if (deleted) {
    deleted_.insert(shard_id);
  } else {
    deleted_.erase(shard_id);
  }
}

void ShardEngine::open_deferred_shards() {
  if (deferred_.empty()) return;
  std::map<std::uint64_t, ShardInfo> current;
  for (ShardInfo& shard : metadata_->get_all_shards()) current.emplace(shard.id, std::move(shard));
  for (auto it = deferred_.begin(); it != deferred_.end();) {
    const auto record = current.find(*it);
    if (record == current.end() || !hosts(record->second)) {
      it = deferred_.erase(it);
      continue;
    }
    if (!unknown_replicas(record->second).empty()) {
      ++it;
      continue;
    }
    it = deferred_.erase(it);
    if (auto opened = open_shard(record->second); !opened) {
      LOG_ERROR("[ShardEngine] open_shard {} failed: {}", record->first, opened.error().debug());
      continue;
    }
    if (record->second.status == ShardStatus::Recovering) set_shard_status(record->first, ShardStatus::Normal);
  }
}

// Brings the hosted shards in line with the catalogue after missed events: the shards it no
// longer lists are deleted (closed, their folders removed, also of those not open), those it
// no longer assigns here are closed, and the assigned ones are opened (or deferred while a
// replica is unknown); so is the agent group.
void ShardEngine::resync_from_state() {
  std::set<std::uint64_t> listed;
  std::map<std::uint64_t, ShardInfo> assigned;
  for (ShardInfo& shard : metadata_->get_all_shards()) {
    listed.insert(shard.id);
    if (hosts(shard)) assigned.emplace(shard.id, std::move(shard));
  }
  std::erase_if(deferred_, [&](std::uint64_t id) { return !assigned.contains(id); });
  for (const std::uint64_t id : open_shard_ids()) {
    if (assigned.contains(id)) continue;
    LOG_INFO("[ShardEngine] resync: shard {} is no longer assigned to this node, closing it", id);
    if (listed.contains(id)) {
      close_shard(id);
    } else {
      delete_shard(id);
    }
  }
  remove_deleted_shard_folders();
  const std::vector<std::uint64_t> open = open_shard_ids();
  for (const auto& [id, shard] : assigned) {
    mark_deleted(id, false);
    if (std::binary_search(open.begin(), open.end(), id)) continue;
    if (!unknown_replicas(shard).empty()) {
      deferred_.insert(id);
      continue;
    }
    if (auto opened = open_shard(shard); !opened) {
      LOG_ERROR("[ShardEngine] resync: open_shard {} failed: {}", id, opened.error().debug());
    }
  }
  open_agent_group();
}
}  // namespace zududor::engine::shard
