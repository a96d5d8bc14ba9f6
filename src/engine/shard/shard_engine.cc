#include "engine/shard/shard_engine.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "util/blocking_pool.h"
#include "util/logging/logging.h"
#include "util/text.h"

namespace zududor::engine::shard {
namespace {

constexpr std::string_view kLogTarget = "zududor::engine::shard::shard_engine";

using metadata::ShardInfo;
using metadata::ShardStatus;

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
  return DBError::invalid_argument(fmt::format("shard {} is not hosted on this node (node_id={}, replicas=[{}])",
                                               shard.id, node_id, fmt::join(shard.replicas, ", ")));
}

DBError no_shard(std::string_view cf_name, std::string_view key) {
  return DBError::invalid_argument(fmt::format("no shard for cf={} key={}", cf_name, text::debug_bytes(key)));
}

}  // namespace

std::uint32_t shard_db_cf(std::uint32_t cf_id) { return cf_id == 0 ? 0 : 1; }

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
  stopping_.request_stop();
  stop_event_loop();
  for (const std::uint64_t id : open_shard_ids()) close_shard(id);
}

std::filesystem::path ShardEngine::shard_dir(std::uint64_t shard_id) const {
  return data_dir_ / fmt::format("shard-{}", shard_id);
}

std::filesystem::path ShardEngine::seeding_dir(std::uint64_t shard_id) const {
  return data_dir_ / fmt::format("shard-{}.seeding", shard_id);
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

bool ShardEngine::hosts(const ShardInfo& shard) const {
  return std::find(shard.replicas.begin(), shard.replicas.end(), node_id_) != shard.replicas.end();
}

std::vector<std::uint64_t> ShardEngine::unknown_replicas(const ShardInfo& shard) const {
  std::vector<std::uint64_t> unknown;
  for (const std::uint64_t replica : shard.replicas) {
    if (!metadata_->get_node(replica)) unknown.push_back(replica);
  }
  return unknown;
}

// ---- routing ----

Result<ShardInfo> ShardEngine::shard_of(std::uint32_t cf, std::string_view key) const {
  const std::optional<std::string> cf_name = metadata_->get_cf_name(cf);
  if (!cf_name) return fail(DBError::invalid_argument(fmt::format("unknown cf_id={}", cf)));
  std::optional<ShardInfo> shard = metadata_->router().route(*cf_name, key);
  if (!shard) return fail(no_shard(*cf_name, key));
  return std::move(*shard);
}

Result<std::shared_ptr<KvService>> ShardEngine::route(std::uint32_t cf, std::string_view key) {
  ZUDUDOR_ASSIGN_OR_RETURN(ShardInfo shard, shard_of(cf, key));
  return hosted_service(shard);
}

Result<std::shared_ptr<KvService>> ShardEngine::open_route(std::uint32_t cf, std::string_view key) {
  ZUDUDOR_ASSIGN_OR_RETURN(ShardInfo shard, shard_of(cf, key));
  return open_service(shard.id);
}

std::shared_ptr<ShardEngine::OpenShard> ShardEngine::open_part(std::uint64_t shard_id) const {
  std::lock_guard lock(mutex_);
  if (const auto it = shards_.find(shard_id); it != shards_.end()) return it->second;
  return nullptr;
}

std::shared_ptr<KvService> ShardEngine::open_service(std::uint64_t shard_id) const {
  const std::shared_ptr<OpenShard> open = open_part(shard_id);
  return open ? open->service : nullptr;
}

Result<std::shared_ptr<ShardEngine::OpenShard>> ShardEngine::hosted(const ShardInfo& shard) {
  if (auto open = open_part(shard.id)) return open;
  if (!hosts(shard)) return fail(not_hosted(shard, node_id_));
  LOG_INFO("[ShardEngine] lazily opening shard {} (cf={}) on demand", shard.id, shard.cf);
  ZUDUDOR_TRY(open_shard(shard));
  if (auto open = open_part(shard.id)) return open;
  return fail(DBError::invalid_argument(fmt::format("shard {} failed to register after open", shard.id)));
}

Result<std::shared_ptr<KvService>> ShardEngine::hosted_service(const ShardInfo& shard) {
  ZUDUDOR_ASSIGN_OR_RETURN(auto open, hosted(shard));
  return open->service;
}

namespace {

// A point read of `key` from `shard`, once its barrier has passed: refused when the shard no
// longer holds the key (it handed it to a new shard that this node's catalogue may not list
// yet), since its database would answer that the key is absent.
Result<std::optional<std::string>> read_value(std::uint64_t shard_id, const ShardKeysView& keys, KvService& service,
                                              std::uint32_t cf, std::string_view key) {
  const std::shared_ptr<const KeyRange> held = keys.load();
  if (!takes(*held, key)) return fail(DBError::other(outside_keys(shard_id, key, *held)));
  return service.get(shard_db_cf(cf), key);
}

}  // namespace

Result<std::optional<std::string>> ShardEngine::get(std::uint32_t cf, std::string_view key) {
  ZUDUDOR_ASSIGN_OR_RETURN(ShardInfo shard, shard_of(cf, key));
  ZUDUDOR_ASSIGN_OR_RETURN(auto open, hosted(shard));
  // Every replica's database may lag the group (a leader just elected or restarted, a
  // follower behind, a deposed leader a stale catalogue still names): the read waits behind
  // the barrier until this member has applied everything acknowledged before it.
  ZUDUDOR_TRY(open->service->read_barrier());
  return read_value(shard.id, *open->keys, *open->service, cf, key);
}

namespace {

// A key's shard, as a multi-key read holds it.
struct KeyShard {
  std::uint64_t id = 0;
  std::shared_ptr<KvService> service;
  std::shared_ptr<ShardKeysView> keys;
};

// The values of `keys`, each read from its shard, once every group's barrier has passed.
Result<ShardEngine::Values> read_values(std::span<const std::pair<std::uint32_t, std::string_view>> keys,
                                        std::span<const KeyShard> shards) {
  ShardEngine::Values values;
  values.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ZUDUDOR_ASSIGN_OR_RETURN(auto value,
                             read_value(shards[i].id, *shards[i].keys, *shards[i].service, keys[i].first, keys[i].second));
    values.push_back(std::move(value));
  }
  return values;
}

// The distinct services among `shards`, in their first order: one barrier each.
std::vector<KvService*> distinct_groups(std::span<const KeyShard> shards) {
  std::vector<KvService*> groups;
  for (const KeyShard& shard : shards) {
    KvService* service = shard.service.get();
    if (std::find(groups.begin(), groups.end(), service) == groups.end()) groups.push_back(service);
  }
  return groups;
}

// A get_many_then waiting for its groups' barriers.
struct PendingRead {
  std::vector<std::pair<std::uint32_t, std::string_view>> keys;
  std::vector<KeyShard> shards;
  std::move_only_function<void(Result<ShardEngine::Values>)> done;
  std::atomic<std::size_t> waiting{0};
  std::mutex mutex;
  std::optional<DBError> failure;  // the first barrier that failed; guarded by mutex

  // Records a group's barrier; true for the last one.
  bool barrier_passed(Status passed) {
    if (!passed) {
      std::lock_guard lock(mutex);
      if (!failure) failure = std::move(passed).error();
    }
    return waiting.fetch_sub(1) == 1;
  }
  void finish() {
    if (failure) {
      done(fail(std::move(*failure)));
      return;
    }
    done(read_values(keys, shards));
  }
};

}  // namespace

Result<std::vector<std::optional<std::string>>> ShardEngine::get_many(
    std::span<const std::pair<std::uint32_t, std::string_view>> keys) {
  std::vector<KeyShard> shards;
  shards.reserve(keys.size());
  for (const auto& [cf, key] : keys) {
    ZUDUDOR_ASSIGN_OR_RETURN(ShardInfo shard, shard_of(cf, key));
    ZUDUDOR_ASSIGN_OR_RETURN(auto open, hosted(shard));
    shards.push_back(KeyShard{shard.id, open->service, open->keys});
  }
  // The barrier of each group, as get passes it, once for all of the group's keys.
  for (KvService* group : distinct_groups(shards)) ZUDUDOR_TRY(group->read_barrier());
  return read_values(keys, shards);
}

void ShardEngine::get_many_then(std::vector<std::pair<std::uint32_t, std::string_view>> keys,
                                std::move_only_function<void(Result<Values>)> done) {
  auto pending = std::make_shared<PendingRead>();
  pending->shards.reserve(keys.size());
  for (const auto& [cf, key] : keys) {
    auto shard = shard_of(cf, key);
    if (!shard) {
      done(fail(std::move(shard).error()));
      return;
    }
    std::shared_ptr<OpenShard> open = open_part(shard->id);
    if (!open) {
      // Opening the shard blocks: a pool thread does it all.
      util::BlockingPool::shared().spawn(
          [this, keys = std::move(keys), done = std::move(done)]() mutable { done(get_many(keys)); });
      return;
    }
    pending->shards.push_back(KeyShard{shard->id, open->service, open->keys});
  }
  pending->keys = std::move(keys);
  pending->done = std::move(done);
  const std::vector<KvService*> groups = distinct_groups(pending->shards);
  if (groups.empty()) {
    pending->finish();
    return;
  }
  pending->waiting = groups.size();
  bool read_here = false;
  for (KvService* group : groups) {
    if (group->read_barrier_passes_now()) {
      // The leader's lease lets the barrier pass on this thread; when the last one passes
      // here, so do the reads.
      read_here = pending->barrier_passed({}) || read_here;
      continue;
    }
    // The last barrier's answer comes on a Raft core's thread: the reads go to a pool thread.
    group->read_barrier_then([pending](Status passed) {
      if (pending->barrier_passed(std::move(passed))) util::BlockingPool::shared().spawn([pending] { pending->finish(); });
    });
  }
  if (read_here) pending->finish();
}

Status ShardEngine::put(std::uint32_t cf, std::string_view key, std::string_view value) {
  ZUDUDOR_ASSIGN_OR_RETURN(auto service, route(cf, key));
  return service->put(shard_db_cf(cf), key, value);
}

Status ShardEngine::merge(std::uint32_t cf, std::string_view key, std::string_view operand) {
  ZUDUDOR_ASSIGN_OR_RETURN(auto service, route(cf, key));
  return service->merge(shard_db_cf(cf), key, operand);
}

Status ShardEngine::delete_(std::uint32_t cf, std::string_view key) {
  ZUDUDOR_ASSIGN_OR_RETURN(auto service, route(cf, key));
  return service->delete_(shard_db_cf(cf), key);
}

Result<std::vector<ShardEngine::CoveredShard>> ShardEngine::services_for_range(std::uint32_t cf,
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
  std::vector<CoveredShard> services;
  for (const ShardInfo& shard : covered) {
    if (!hosts(shard) && !shard_service(shard.id)) continue;  // another node's part of the family
    ZUDUDOR_ASSIGN_OR_RETURN(auto service, hosted_service(shard));
    services.emplace_back(std::move(service), KeyRange{shard.start_key, shard.end_key});
  }
  if (services.empty()) return fail(not_hosted(covered.front(), node_id_));
  return services;
}

Result<db::ScanResult> ShardEngine::scan(std::uint32_t cf, std::string_view prefix, std::string_view cursor,
                                         std::uint32_t limit, std::uint64_t shard_id, FrontEndRecords access) {
  const std::string_view start = cursor.empty() ? prefix : cursor;
  ZUDUDOR_ASSIGN_OR_RETURN(auto services, services_for_range(cf, start, prefix_end(prefix), shard_id));
  network::service::ScanPage page(limit);
  // Shard ranges do not overlap, so pages taken shard after shard in range order, each cut at
  // its shard's end, come out in key order. A shard's database can still hold keys past its
  // range: those a split gave a new shard until the parent's log hands them over.
  for (const auto& [service, range] : services) {
    ZUDUDOR_TRY(service->read_barrier());
    ZUDUDOR_TRY(service->scan_into(page, shard_db_cf(cf), prefix, cursor, access, range.end));
    if (page.full()) break;
  }
  return std::move(page).finish();
}

Result<std::uint32_t> ShardEngine::delete_by_prefix(std::uint32_t cf, std::string_view prefix,
                                                    std::uint64_t shard_id, FrontEndRecords access) {
  if (prefix.empty()) return fail(network::service::empty_prefix_delete_error());
  ZUDUDOR_ASSIGN_OR_RETURN(auto services, services_for_range(cf, prefix, prefix_end(prefix), shard_id));
  std::uint64_t total = 0;
  for (const auto& [service, range] : services) {
    ZUDUDOR_ASSIGN_OR_RETURN(const std::uint32_t deleted,
                             service->delete_by_prefix(shard_db_cf(cf), prefix, access));
    total += deleted;
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace zududor::engine::shard
