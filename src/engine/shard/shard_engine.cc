#include "engine/shard/shard_engine.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

#include "network/raft_service/raft_transport.h"
#include "raft/node.h"
#include "util/logging/logging.h"
#include "util/text.h"

namespace zududor::engine::shard {
namespace {

constexpr std::string_view kLogTarget = "zududor::engine::shard::shard_engine";

using metadata::MetadataOp;
using metadata::ShardInfo;
using metadata::ShardStatus;
namespace ops = metadata::ops;

std::string id_list(const std::vector<std::uint64_t>& ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

bool lists(const std::vector<std::uint64_t>& ids, std::uint64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The smallest key above every key that begins with `prefix`; empty (unbounded) when there is
// none.
std::string prefix_end(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
  if (!end.empty()) end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

// Whether [start_key, end_key) and [start, end) share a key; empty ends are unbounded.
bool meets(const ShardInfo& shard, std::string_view start, std::string_view end) {
  return (shard.end_key.empty() || start < shard.end_key) && (end.empty() || shard.start_key < end);
}

DBError not_hosted(const ShardInfo& shard, std::uint64_t node_id) {
  return DBError::invalid_argument(fmt::format("shard {} is not hosted on this node (node_id={}, replicas={})",
                                               shard.id, node_id, id_list(shard.replicas)));
}

DBError no_shard(std::string_view cf_name, std::string_view key) {
  return DBError::invalid_argument(fmt::format("no shard for cf={} key={}", cf_name, text::debug_bytes(key)));
}

// Tells the catalogue whenever this node becomes the shard group's leader. Ends when the group
// is gone or the shard is closed.
void report_leadership(std::stop_token stop, std::uint64_t shard_id, raft::LeaderWatch::Receiver leader,
                       std::shared_ptr<metadata::MetadataProvider> metadata) {
  while (leader.changed(stop)) {
    const std::optional<std::uint64_t> now = leader.borrow();
    if (!now) continue;
    LOG_INFO("[ShardEngine] shard {} elected leader node {}, reporting to metadata", shard_id, *now);
    if (auto reported = metadata->propose_op(ops::UpdateShardLeader{shard_id, *now}); !reported) {
      LOG_WARN("[ShardEngine] failed to report leader change for shard {}: {}", shard_id, reported.error());
    }
  }
}

}  // namespace

struct ShardEngine::OpenShard {
  std::shared_ptr<KvService> service;
  std::jthread leader_reporter;
};

// An opening or closing under way; waiters hold it until `done`.
struct ShardEngine::Transition {
  bool closing = false;
  bool done = false;                  // guarded by the engine's mutex
  std::optional<DBError> open_error;  // guarded by the engine's mutex
};

std::shared_ptr<ShardEngine> ShardEngine::create(std::uint64_t node_id, std::filesystem::path data_dir,
                                                 std::shared_ptr<metadata::MetadataProvider> metadata,
                                                 ShardEngineOptions options) {
  return std::shared_ptr<ShardEngine>(
      new ShardEngine(node_id, std::move(data_dir), std::move(metadata), std::move(options)));
}

ShardEngine::ShardEngine(std::uint64_t node_id, std::filesystem::path data_dir,
                         std::shared_ptr<metadata::MetadataProvider> metadata, ShardEngineOptions options)
    : node_id_(node_id),
      data_dir_(std::move(data_dir)),
      metadata_(std::move(metadata)),
      options_(std::move(options)),
      raft_service_(std::make_shared<network::shard_raft_service::GrpcShardRaftService>()) {}

ShardEngine::~ShardEngine() {
  if (event_loop_.joinable()) {
    event_loop_.request_stop();
    event_loop_.join();
  }
  for (const std::uint64_t id : open_shard_ids()) close_shard(id);
}

std::filesystem::path ShardEngine::shard_dir(std::uint64_t shard_id) const {
  return data_dir_ / fmt::format("shard-{}", shard_id);
}

std::vector<std::uint64_t> ShardEngine::open_shard_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> ids;
  for (const auto& [id, shard] : shards_) ids.push_back(id);
  return ids;
}

std::shared_ptr<KvService> ShardEngine::shard_service(std::uint64_t shard_id) const {
  std::lock_guard lock(mutex_);
  const auto it = shards_.find(shard_id);
  return it == shards_.end() ? nullptr : it->second->service;
}

bool ShardEngine::hosts(const ShardInfo& shard) const { return lists(shard.replicas, node_id_); }

std::vector<std::uint64_t> ShardEngine::unknown_replicas(const ShardInfo& shard) const {
  std::vector<std::uint64_t> unknown;
  for (const std::uint64_t replica : shard.replicas) {
    if (!metadata_->get_node(replica)) unknown.push_back(replica);
  }
  return unknown;
}

// ---- routing ----

Result<std::shared_ptr<KvService>> ShardEngine::route(std::uint32_t cf, std::string_view key) {
  const std::optional<std::string> cf_name = metadata_->get_cf_name(cf);
  if (!cf_name) return fail(DBError::invalid_argument(fmt::format("unknown cf_id={}", cf)));
  const std::optional<ShardInfo> shard = metadata_->router().route(*cf_name, key);
  if (!shard) return fail(no_shard(*cf_name, key));
  return hosted_service(*shard);
}

Result<std::shared_ptr<KvService>> ShardEngine::hosted_service(const ShardInfo& shard) {
  {
    std::lock_guard lock(mutex_);
    if (const auto it = shards_.find(shard.id); it != shards_.end()) return it->second->service;
  }
  if (!hosts(shard)) return fail(not_hosted(shard, node_id_));
  LOG_INFO("[ShardEngine] lazily opening shard {} (cf={}) on demand", shard.id, shard.cf);
  ZUDUDOR_TRY(open_shard(shard));
  std::lock_guard lock(mutex_);
  if (const auto it = shards_.find(shard.id); it != shards_.end()) return it->second->service;
  return fail(DBError::invalid_argument(fmt::format("shard {} failed to register after open", shard.id)));
}

Result<std::optional<std::string>> ShardEngine::get(std::uint32_t cf, std::string_view key) {
  ZUDUDOR_ASSIGN_OR_RETURN(auto service, route(cf, key));
  return service->get(cf, key);
}

Status ShardEngine::put(std::uint32_t cf, std::string_view key, std::string_view value) {
  ZUDUDOR_ASSIGN_OR_RETURN(auto service, route(cf, key));
  return service->put(cf, key, value);
}

Status ShardEngine::merge(std::uint32_t cf, std::string_view key, std::string_view operand) {
  ZUDUDOR_ASSIGN_OR_RETURN(auto service, route(cf, key));
  return service->merge(cf, key, operand);
}

Status ShardEngine::delete_(std::uint32_t cf, std::string_view key) {
  ZUDUDOR_ASSIGN_OR_RETURN(auto service, route(cf, key));
  return service->delete_(cf, key);
}

Result<std::vector<std::shared_ptr<KvService>>> ShardEngine::services_for_range(std::uint32_t cf,
                                                                                std::string_view start,
                                                                                std::string_view end,
                                                                                std::uint64_t shard_id) {
  const std::optional<std::string> cf_name = metadata_->get_cf_name(cf);
  if (!cf_name) return fail(DBError::invalid_argument(fmt::format("unknown cf_id={}", cf)));
  std::vector<ShardInfo> family;
  for (ShardInfo& shard : metadata_->get_all_shards()) {
    if (shard.cf == *cf_name) family.push_back(std::move(shard));
  }
  const auto named = std::find_if(family.begin(), family.end(), [&](const ShardInfo& s) { return s.id == shard_id; });
  std::vector<ShardInfo> covered;
  if (shard_id != 0 && named != family.end()) {
    // The request is for one shard's keys, wherever its range lies.
    if (named->status == ShardStatus::Normal) covered.push_back(*named);
  } else {
    for (ShardInfo& shard : family) {
      if (shard.status == ShardStatus::Normal && meets(shard, start, end)) covered.push_back(std::move(shard));
    }
    std::sort(covered.begin(), covered.end(),
              [](const ShardInfo& a, const ShardInfo& b) { return a.start_key < b.start_key; });
  }
  if (covered.empty()) return fail(no_shard(*cf_name, start));
  std::vector<std::shared_ptr<KvService>> services;
  for (const ShardInfo& shard : covered) {
    if (!hosts(shard) && !shard_service(shard.id)) continue;  // another node's part of the family
    ZUDUDOR_ASSIGN_OR_RETURN(auto service, hosted_service(shard));
    services.push_back(std::move(service));
  }
  if (services.empty()) return fail(not_hosted(covered.front(), node_id_));
  return services;
}

Result<db::ScanResult> ShardEngine::scan(std::uint32_t cf, std::string_view prefix, std::string_view cursor,
                                         std::uint32_t limit, std::uint64_t shard_id) {
  const std::string_view start = cursor.empty() ? prefix : cursor;
  ZUDUDOR_ASSIGN_OR_RETURN(auto services, services_for_range(cf, start, prefix_end(prefix), shard_id));
  const std::uint32_t wanted = network::service::effective_scan_limit(limit);
  db::ScanResult out;
  // Shard ranges do not overlap and each database holds only its shard's keys, so pages taken
  // shard after shard in range order come out in key order.
  for (const auto& service : services) {
    const auto remaining = static_cast<std::uint32_t>(wanted - out.entries.size());
    ZUDUDOR_ASSIGN_OR_RETURN(db::ScanResult page, service->scan(cf, prefix, cursor, remaining));
    std::move(page.entries.begin(), page.entries.end(), std::back_inserter(out.entries));
    if (out.entries.size() == wanted) break;
  }
  if (out.entries.size() == wanted) out.next_cursor = out.entries.back().first;
  return out;
}

Result<std::uint32_t> ShardEngine::delete_by_prefix(std::uint32_t cf, std::string_view prefix,
                                                    std::uint64_t shard_id) {
  if (prefix.empty()) return fail(network::service::empty_prefix_delete_error());
  ZUDUDOR_ASSIGN_OR_RETURN(auto services, services_for_range(cf, prefix, prefix_end(prefix), shard_id));
  std::uint64_t total = 0;
  for (const auto& service : services) {
    ZUDUDOR_ASSIGN_OR_RETURN(const std::uint32_t deleted, service->delete_by_prefix(cf, prefix));
    total += deleted;
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
}

// ---- opening and closing ----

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
  if (const auto unknown = unknown_replicas(shard); !unknown.empty()) {
    return fail(DBError::other(
        fmt::format("shard {} waits for replica node(s) {} to register", shard.id, id_list(unknown))));
  }
  raft::RaftConfig config = options_.raft_defaults;
  config.node_id = node_id_;
  config.shard_id = shard.id;
  config.peers.clear();
  for (const std::uint64_t replica : shard.replicas) {
    if (auto node = metadata_->get_node(replica)) config.peers.push_back(raft::PeerInfo{replica, node->raft_addr});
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
  if (auto proposed = metadata_->propose_op(ops::UpdateShardStatus{shard_id, status}); !proposed) {
    LOG_WARN("[ShardEngine] failed to update shard {} status to {}: {}", shard_id, metadata::name_of(status),
             proposed.error());
  }
}

void ShardEngine::batch_set_shard_status(const std::vector<std::uint64_t>& shard_ids, ShardStatus status) {
  if (shard_ids.empty()) return;
  ops::BatchUpdateShardStatus op;
  for (const std::uint64_t id : shard_ids) op.updates.emplace_back(id, status);
  if (auto proposed = metadata_->propose_op(op); !proposed) {
    LOG_WARN("[ShardEngine] failed to batch-update {} shard(s) to {}: {}", shard_ids.size(),
             metadata::name_of(status), proposed.error());
  }
}

void ShardEngine::shutdown() {
  LOG_INFO("[ShardEngine] shutting down node_id={}", node_id_);
  for (const std::uint64_t id : open_shard_ids()) close_shard(id);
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

// ---- the catalogue event loop ----

void ShardEngine::start(metadata::OpBroadcast::Receiver events) {
  event_loop_ = std::jthread([this, events = std::move(events)](std::stop_token stop) mutable {
    run_event_loop(std::move(stop), events);
  });
}

void ShardEngine::run_event_loop(std::stop_token stop, metadata::OpBroadcast::Receiver& events) {
  LOG_INFO("[ShardEngine] event loop started for node_id={}", node_id_);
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
  } else if (const auto* remove = op.get_if<ops::DeleteShard>()) {
    on_delete_shard(remove->shard_id);
  } else if (op.get_if<ops::RegisterNode>()) {
    open_deferred_shards();
  } else if (const auto* index = op.get_if<ops::CreateVectorIndex>()) {
    if (lists(index->index.node_ids, node_id_)) {
      LOG_INFO("[ShardEngine] vector index '{}' registered on this node ({})", index->index.index_name,
               metadata::name_of(index->index.index_type));
    }
  }
  // The node's vector index manager and graph engines, and the catalogue operations that
  // concern them (DropVectorIndex), come with the vector and graph handlers.
}

void ShardEngine::on_create_shard(const ShardInfo& shard) {
  if (!hosts(shard)) return;
  set_shard_status(shard.id, ShardStatus::Recovering);
  if (const auto unknown = unknown_replicas(shard); !unknown.empty()) {
    LOG_INFO("[ShardEngine] shard {} waits for replica node(s) {} to register", shard.id, id_list(unknown));
    deferred_.insert(shard.id);
    return;
  }
  if (auto opened = open_shard(shard); !opened) {
    LOG_ERROR("[ShardEngine] open_shard {} failed: {}", shard.id, opened.error().debug());
    return;
  }
  set_shard_status(shard.id, ShardStatus::Normal);
}

void ShardEngine::on_delete_shard(std::uint64_t shard_id) {
  deferred_.erase(shard_id);
  if (!close_shard(shard_id)) LOG_DEBUG("[ShardEngine] DeleteShard {} not hosted on this node, ignoring", shard_id);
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
    set_shard_status(record->first, ShardStatus::Normal);
  }
}

void ShardEngine::resync_from_state() {
  std::map<std::uint64_t, ShardInfo> assigned;
  for (ShardInfo& shard : metadata_->get_all_shards()) {
    if (hosts(shard)) assigned.emplace(shard.id, std::move(shard));
  }
  const std::vector<std::uint64_t> open = open_shard_ids();
  for (const auto& [id, shard] : assigned) {
    if (std::binary_search(open.begin(), open.end(), id)) continue;
    if (!unknown_replicas(shard).empty()) {
      deferred_.insert(id);
      continue;
    }
    if (auto opened = open_shard(shard); !opened) {
      LOG_ERROR("[ShardEngine] resync: open_shard {} failed: {}", id, opened.error().debug());
    }
  }
}

}  // namespace zududor::engine::shard
