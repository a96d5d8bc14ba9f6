// MetadataProvider: the catalogue as a storage node or the gateway sees it. Reads are answered
// from a local copy of the catalogue without waiting for the network; changes and training go
// to the catalogue and block the calling thread until it answered. MetadataClient
// (network/metadata_client) implements it over the catalogue service.
//
// Shared by reference counting; every operation may run on any thread at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/op.h"
#include "metadata/router.h"
#include "metadata/shard.h"
#include "util/broadcast.h"

namespace zududor::metadata {

using OpBroadcast = util::Broadcast<MetadataOp>;

class MetadataProvider {
 public:
  virtual ~MetadataProvider() = default;

  // Registers a storage node with the catalogue (and so gives shard-less column families
  // their first shard). The error is a message.
  virtual std::expected<void, std::string> register_node(const NodeInfo& node) = 0;

  // A receiver of every operation that reaches the local copy from now on, each sent after
  // it took effect there. It keeps at most 256 undelivered operations and is told how many it
  // lost beyond that; it then resynchronises from the reads below.
  virtual OpBroadcast::Receiver subscribe() = 0;

  // Reads of the local copy; records are copies, lists in no defined order.
  virtual std::vector<ShardInfo> get_all_shards() const = 0;
  virtual std::vector<NodeInfo> get_all_nodes() const = 0;
  virtual std::optional<NodeInfo> get_node(std::uint64_t node_id) const = 0;
  virtual std::optional<std::string> get_cf_name(std::uint32_t cf_id) const = 0;
  virtual std::optional<VectorIndexMeta> get_vector_index(std::string_view index_name) const = 0;
  virtual std::vector<VectorIndexMeta> get_all_vector_indexes() const = 0;
  virtual std::optional<GraphIndexMeta> get_graph_index(std::string_view index_name) const = 0;
  // MetadataState::shard_deleted of the local copy, in one read of it.
  virtual bool shard_deleted(std::uint64_t shard_id) const = 0;
  // A router over the local copy: every lookup reads the copy as it is then.
  virtual ShardRouter router() const = 0;

  // Proposes one operation to the catalogue; completes once the catalogue applied it.
  virtual std::expected<void, std::string> propose_op(const MetadataOp& op) = 0;

  // Index training by the catalogue (network/cartograph). train_coarse_routing returns the
  // number of centroids recorded.
  virtual std::expected<void, std::string> train_vector_index(std::string_view index_name) = 0;
  virtual std::expected<std::uint32_t, std::string> train_coarse_routing(std::string_view index_name,
                                                                         std::size_t nlist_coarse,
                                                                         std::uint32_t nprobe_coarse,
                                                                         std::size_t max_iter,
                                                                         std::uint32_t samples_per_node) = 0;
};

}  // namespace zududor::metadata
