// Splits on a node: the new shard's opening waits for its parent to hand over its keys, and
// the parent's replicas make the new shard's folder from them (shard_keys.h).
#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "engine/shard/shard_engine.h"
#include "util/file_util.h"
#include "util/logging/logging.h"

namespace zududor::engine::shard {
namespace {

constexpr std::string_view kLogTarget = "zududor::engine::shard::shard_engine";

// How long a new shard's opening waits for its parent to hand over its keys, and how often
// it proposes the hand-over again meanwhile (the parent's leader may change).
constexpr std::chrono::seconds kSeedWait{30};
constexpr std::chrono::milliseconds kSeedRetry{200};
// The copy into a new shard's folder goes in batches of this many keys.
constexpr std::size_t kCopyBatch = 1000;

using metadata::ShardInfo;

}  // namespace

std::optional<ShardInfo> ShardEngine::possible_parent(const ShardInfo& shard) const {
  if (shard.start_key.empty()) return std::nullopt;
  for (ShardInfo& other : metadata_->get_all_shards()) {
    if (other.id != shard.id && other.cf == shard.cf && other.end_key == shard.start_key && hosts(other)) {
      return std::move(other);
    }
  }
  return std::nullopt;
}

Status ShardEngine::await_keys(const ShardInfo& shard) {
  const std::filesystem::path dir = shard_dir(shard.id);
  std::error_code error;
  if (std::filesystem::exists(dir, error)) return {};
  const std::optional<ShardInfo> parent = possible_parent(shard);
  if (!parent) return {};
  LOG_INFO("[ShardEngine] shard {} waits for shard {} to hand over its keys", shard.id, parent->id);
  const std::string entry = encode_seed_entry(SeedEntry{shard.id, KeyRange{shard.start_key, shard.end_key}});
  const auto deadline = std::chrono::steady_clock::now() + kSeedWait;
  std::string last = "no answer yet";
  for (;;) {
    // The parent's leader applies the entry before it answers; a follower's replica makes the
    // folder when the entry reaches it.
    if (Status opened = open_shard(*parent); !opened) {
      last = opened.error().to_string();
    } else if (std::shared_ptr<KvService> service = shard_service(parent->id)) {
      raft::RaftNode group = service->raft();
      if (raft::ApplyResult proposed = group.propose(entry); !proposed) last = proposed.error();
    }
    {
      std::unique_lock lock(mutex_);
      seeded_.wait_for(lock, stopping_.get_token(), kSeedRetry, [&] { return std::filesystem::exists(dir, error); });
    }
    if (std::filesystem::exists(dir, error)) return {};
    if (stopping_.stop_requested() || std::chrono::steady_clock::now() >= deadline) {
      return fail(DBError::other(
          fmt::format("shard {} waits for shard {} to hand over its keys: {}", shard.id, parent->id, last)));
    }
  }
}

Status ShardEngine::seed(std::uint64_t child, const std::optional<KeyRange>& copy, db::DBImpl& parent) {
  const std::filesystem::path dir = shard_dir(child);
  std::error_code error;
  if (std::filesystem::exists(dir, error)) return {};
  // Made aside and renamed into place once complete: a crash leaves no half-made folder
  // that would pass for a decided one.
  const std::filesystem::path made = seeding_dir(child);
  std::filesystem::remove_all(made, error);
  if (error) return fail(DBError::io(fmt::format("cannot clear {}: {}", made.string(), error.message())));
  if (!copy) {
    std::filesystem::create_directories(made, error);
    if (error) return fail(DBError::io(fmt::format("cannot create {}: {}", made.string(), error.message())));
  } else {
    ZUDUDOR_ASSIGN_OR_RETURN(std::shared_ptr<db::DBImpl> db,
                             db::DBImpl::open_internal(made, options_.merge_operators, std::nullopt));
    std::uint64_t copied = 0;
    Status filled = [&]() -> Status {
      const std::string record = encode_shard_keys(*copy);
      for (const std::uint32_t cf_id : parent.version_set()->column_families()) {
        if (!parent.get_cfd(cf_id)) continue;
        ZUDUDOR_TRY(db->get_cfd(cf_id));
        engine::wal::WriteBatch batch;
        Status written;
        ZUDUDOR_TRY(walk_keys(parent, cf_id, *copy, [&](std::string_view key, std::string value) {
          batch.put_with_ttl(cf_id, key, value, 0);
          ++copied;
          if (batch.count() < kCopyBatch || !written) return;
          written = db->apply_batch_no_wal(batch);
          batch = engine::wal::WriteBatch();
        }));
        ZUDUDOR_TRY(written);
        batch.put_with_ttl(cf_id, kShardKeysKey, record, 0);
        ZUDUDOR_TRY(db->apply_batch_no_wal(batch));
        ZUDUDOR_TRY(db->flush(cf_id));
      }
      return {};
    }();
    db->close();
    if (!filled) return filled;
    LOG_INFO("[ShardEngine] shard {} made from {} key(s) {} of its parent", child, copied, describe(*copy));
  }
  {
    std::lock_guard lock(folders_mutex_);
    if (metadata_->shard_deleted(child)) {
      std::filesystem::remove_all(made, error);
      LOG_INFO("[ShardEngine] shard {} was deleted: its folder is not made", child);
      return {};
    }
    ZUDUDOR_TRY(util::rename_synced(made, dir));
  }
  std::lock_guard lock(mutex_);
  seeded_.notify_all();
  return {};
}

void ShardEngine::on_split_shard(const metadata::ops::SplitShard& split) {
  std::optional<ShardInfo> child;
  for (ShardInfo& shard : metadata_->get_all_shards()) {
    if (shard.id == split.new_shard_id) child = std::move(shard);
  }
  // A refused split made no shard.
  if (!child || child->start_key != split.split_key) return;
  mark_deleted(child->id, false);
  if (!hosts(*child)) return;
  if (auto opened = open_shard(*child); !opened) {
    LOG_ERROR("[ShardEngine] open_shard {} failed: {}", child->id, opened.error().debug());
  }
}

}  // namespace zududor::engine::shard
