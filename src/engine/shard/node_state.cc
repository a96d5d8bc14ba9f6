// ShardEngine: the node state (see shard_engine.h).
#include <algorithm>

#include "engine/shard/shard_engine.h"
#include "network/service/data_node.h"
#include "util/logging/logging.h"

namespace zududor::engine::shard {
namespace {

constexpr std::string_view kLogTarget = "zududor::engine::shard::shard_engine";

// The catalogue's kind code of an SpFreshLsm index in a creation request.
constexpr int kSpFreshLsmIndexType = 6;

}  // namespace

void ShardEngine::load_vector_indexes() {
  network::service::DataNodeOptions options;
  options.vector_data_dir = vector_index_dir();
  // Loaded indexes land in the engine's own manager, the same one that recover_spfresh_lsm_indexes
  // lists and save_vector_indexes writes out.
  options.vectors = vectors_;
  options.raft.metrics_group = "node-state";
  auto opened = network::service::DataNode::open(data_dir_ / "agent-state", std::move(options));
  if (!opened) {
    LOG_ERROR("[ShardEngine] failed to open the node state: {}", opened.error());
    return;
  }
  if (const auto& loaded = (*opened)->vector_load(); !loaded) {
    LOG_WARN("[ShardEngine] failed to load vector indexes: {}", loaded.error());
  } else if (*loaded > 0) {
    LOG_INFO("[ShardEngine] loaded {} vector index(es) from disk", *loaded);
  }
  {
    // The lock covers only the publishing: the open above runs without it, so node_state() callers
    // meanwhile get nullptr instead of blocking.
    std::lock_guard lock(node_state_mutex_);
    node_state_ = std::move(*opened);
  }
}

void ShardEngine::recover_spfresh_lsm_indexes() {
  // Taken once for the whole loop; the shared pointer keeps the service object alive even if
  // close_node_state runs meanwhile.
  const std::shared_ptr<network::service::GrpcKvService> service = node_state();
  const std::vector<std::string> held = vectors_->list_indices();
  for (const metadata::VectorIndexMeta& index : metadata_->get_all_vector_indexes()) {
    if (index.index_type != metadata::VectorIndexType::SpfreshLsmPq) continue;
    if (std::find(index.node_ids.begin(), index.node_ids.end(), node_id_) == index.node_ids.end()) continue;
    if (std::find(held.begin(), held.end(), index.index_name) != held.end()) continue;
    // Tested only after the filters, so a node state that is not open logs one error for each
    // index that needed recovery, and nothing when none did.
    if (!service) {
      LOG_ERROR("[ShardEngine] failed to recover SpFreshLsmPq index '{}': {}", index.index_name,
                "the node state is not open");
      continue;
    }
    // The node state records the creation, so a restart brings the index back with these
    // settings; its store under the vector index directory keeps the vectors.
    CreateVectorIndexRequest request;
    request.set_index_name(index.index_name);
    request.mutable_config()->set_dim(index.dim);
    request.mutable_config()->set_index_type(kSpFreshLsmIndexType);
    network::grpc_service::CallContext call({}, "node start-up", {});
    // One index that fails does not stop the others. It stays out of the manager's list unless
    // something else adds it, so a later call would try it again.
    if (auto created = service->create_vector_index(call, request); !created) {
      LOG_ERROR("[ShardEngine] failed to recover SpFreshLsmPq index '{}': {}", index.index_name,
                created.error().error_message());
      continue;
    }
    LOG_INFO("[ShardEngine] recovered SpFreshLsmPq index '{}' (dim={})", index.index_name, index.dim);
  }
}

std::shared_ptr<network::service::GrpcKvService> ShardEngine::node_state() const {
  std::lock_guard lock(node_state_mutex_);
  // The caller shares ownership of the service, so its pointer stays valid after the lock is
  // released and after node_state_ is emptied.
  return node_state_ ? node_state_->service() : nullptr;
}

void ShardEngine::save_vector_indexes() {
  // Only a presence test: the save itself goes through vectors_, which exists whether or not the
  // node state opened. Saving therefore has to come before close_node_state, which would make this
  // return early.
  if (!node_state()) return;
  const std::filesystem::path dir = vector_index_dir();
  if (auto saved = vectors_->save_to_dir(dir); !saved) {
    LOG_WARN("[ShardEngine] failed to save vector indexes: {}", saved.error());
    return;
  }
  LOG_INFO("[ShardEngine] vector indexes saved to {}", dir.string());
}

void ShardEngine::close_node_state() {
  std::shared_ptr<network::service::DataNode> closing;
  {
    std::lock_guard lock(node_state_mutex_);
    // Moving the pointer out makes node_state() answer nullptr at once, while the reset runs after
    // the lock is released, so a slow teardown does not block those callers. A second call finds
    // an empty pointer and does nothing.
    closing = std::move(node_state_);
  }
  closing.reset();
}

}  // namespace zududor::engine::shard
