// A catalogue in memory that implements MetadataProvider as a storage node's catalogue client
// does: reads from its copy, every applied operation published to the subscribers, and
// proposals applied at once (and recorded) unless the test makes them fail.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metadata/provider.h"
#include "metadata/state.h"

namespace zududor::datanode_testing {

using metadata::MetadataOp;
using metadata::ShardInfo;
using metadata::ShardStatus;
namespace ops = metadata::ops;

// A Normal shard record of `cf` over [start, end) on `replicas`.
inline ShardInfo shard_info(std::uint64_t id, std::vector<std::uint64_t> replicas, std::string start = "",
                            std::string end = "", std::string cf = "cf_user", std::uint64_t epoch = 0) {
  ShardInfo shard;
  shard.id = id;
  shard.cf = std::move(cf);
  shard.start_key = std::move(start);
  shard.end_key = std::move(end);
  shard.leader_node = replicas.empty() ? 0 : replicas.front();
  shard.replicas = std::move(replicas);
  shard.epoch = epoch;
  return shard;
}

class FakeCatalogue final : public metadata::MetadataProvider {
 public:
  FakeCatalogue() : state_(std::make_shared<metadata::LockedMetadataState>()), feed_(metadata::OpBroadcast::channel(256)) {}

  // Applies `op` to the copy and publishes it.
  void apply(const MetadataOp& op) {
    std::lock_guard lock(apply_mutex_);
    state_->write_at(state_->position() + 1, [&](metadata::MetadataState& s) { (void)s.apply_op(op); });
    feed_.send(op);
  }
  void add_node(std::uint64_t id, std::string raft_addr = "127.0.0.1:1") {
    apply(ops::RegisterNode{metadata::NodeInfo{id, fmt::format("127.0.0.1:{}", 9000 + id), std::move(raft_addr)}});
  }
  // A shard of `cf` over [start, end) on `replicas`, Normal.
  void add_shard(std::uint64_t id, std::vector<std::uint64_t> replicas, std::string start = "", std::string end = "",
                 std::string cf = "cf_user", std::uint64_t epoch = 0) {
    apply(ops::CreateShard{shard_info(id, std::move(replicas), std::move(start), std::move(end), std::move(cf), epoch)});
  }
  void set_status(std::uint64_t id, ShardStatus status) { apply(ops::UpdateShardStatus{id, status}); }

  std::vector<MetadataOp> proposals() const {
    std::lock_guard lock(mutex_);
    return proposals_;
  }
  // The proposed operations of type T.
  template <class T>
  std::vector<T> proposed() const {
    std::vector<T> out;
    for (const MetadataOp& op : proposals()) {
      if (const T* found = op.get_if<T>()) out.push_back(*found);
    }
    return out;
  }
  void fail_proposals(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }
  // The next `count` proposals fail with `error` (and are not applied).
  void fail_next_proposals(int count, std::string error) {
    std::lock_guard lock(mutex_);
    failures_left_ = count;
    failure_text_ = std::move(error);
  }

  // ---- MetadataProvider ----
  std::expected<void, std::string> register_node(const metadata::NodeInfo& node) override {
    apply(ops::RegisterNode{node});
    return {};
  }
  metadata::OpBroadcast::Receiver subscribe() override { return feed_.subscribe(); }
  // How many receivers of the feed exist (a consumer that stopped has dropped its own).
  std::size_t subscribers() const { return feed_.receiver_count(); }
  std::vector<ShardInfo> get_all_shards() const override {
    return state_->read([](const metadata::MetadataState& s) {
      std::vector<ShardInfo> out;
      for (const auto& [id, shard] : s.shards) out.push_back(shard);
      return out;
    });
  }
  std::vector<metadata::NodeInfo> get_all_nodes() const override {
    return state_->read([](const metadata::MetadataState& s) {
      std::vector<metadata::NodeInfo> out;
      for (const auto& [id, node] : s.nodes) out.push_back(node);
      return out;
    });
  }
  std::optional<metadata::NodeInfo> get_node(std::uint64_t node_id) const override {
    return state_->read([&](const metadata::MetadataState& s) -> std::optional<metadata::NodeInfo> {
      const auto it = s.nodes.find(node_id);
      return it == s.nodes.end() ? std::nullopt : std::optional(it->second);
    });
  }
  std::optional<std::string> get_cf_name(std::uint32_t cf_id) const override {
    return state_->read([&](const metadata::MetadataState& s) -> std::optional<std::string> {
      const auto it = s.cf_names.find(cf_id);
      return it == s.cf_names.end() ? std::nullopt : std::optional(it->second);
    });
  }
  std::optional<metadata::VectorIndexMeta> get_vector_index(std::string_view) const override { return std::nullopt; }
  std::vector<metadata::VectorIndexMeta> get_all_vector_indexes() const override {
    return state_->read([](const metadata::MetadataState& s) {
      std::vector<metadata::VectorIndexMeta> out;
      for (const auto& [name, index] : s.vector_indexes) out.push_back(index);
      return out;
    });
  }
  std::optional<metadata::GraphIndexMeta> get_graph_index(std::string_view) const override { return std::nullopt; }
  bool shard_deleted(std::uint64_t shard_id) const override {
    return state_->read([&](const metadata::MetadataState& s) { return s.shard_deleted(shard_id); });
  }
  metadata::ShardRouter router() const override { return metadata::ShardRouter(state_); }
  std::expected<void, std::string> propose_op(const MetadataOp& op) override {
    {
      std::lock_guard lock(mutex_);
      proposals_.push_back(op);
      if (fail_) return std::unexpected(std::string("propose_op rejected: not leader, hint: unknown"));
      if (failures_left_ > 0) {
        --failures_left_;
        return std::unexpected(failure_text_);
      }
    }
    apply(op);
    return {};
  }
  std::expected<void, std::string> train_vector_index(std::string_view) override {
    return std::unexpected(std::string("no training here"));
  }
  std::expected<std::uint32_t, std::string> train_coarse_routing(std::string_view, std::size_t, std::uint32_t,
                                                                 std::size_t, std::uint32_t) override {
    return std::unexpected(std::string("no training here"));
  }

 private:
  metadata::MetadataStateHandle state_;
  std::mutex apply_mutex_;  // one apply and publication at a time, in order
  metadata::OpBroadcast::Sender feed_;
  mutable std::mutex mutex_;
  std::vector<MetadataOp> proposals_;  // guarded by mutex_
  bool fail_ = false;                  // guarded by mutex_
  int failures_left_ = 0;              // guarded by mutex_
  std::string failure_text_;           // guarded by mutex_
};

}  // namespace zududor::datanode_testing
