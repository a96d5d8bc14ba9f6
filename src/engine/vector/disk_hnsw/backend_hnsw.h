// DiskHnswBackend: the disk HNSW graph vector backend, a DiskHnswIndex behind the
// GraphVectorBackend interface. Every operation forwards to the index, whose locks serve every
// call; insert and remove hand the index's writes over list by list, unchanged.
#pragma once

#include "engine/vector/disk_hnsw/backend_trait.h"
#include "engine/vector/disk_hnsw/index.h"

namespace zududor::engine::vector::disk_hnsw {

class DiskHnswBackend final : public GraphVectorBackend {
 public:
  explicit DiskHnswBackend(const DiskHnswConfig& config) : index_(config) {}

  TextResult<GraphVectorOps> insert(std::uint64_t id, std::vector<float> vector) override;
  GraphVectorOps remove(std::uint64_t id) override;
  TextResult<std::vector<Neighbor>> search(std::span<const float> query, std::uint64_t k,
                                           std::optional<std::uint64_t> ef) override;
  std::optional<std::vector<float>> get_vector(std::uint64_t id) override { return index_.get_vector(id); }
  std::uint64_t pending_count() override { return index_.pending_count(); }
  std::uint8_t backend_type() const override { return kDiskHnsw; }
  void train() override { index_.train_sq(); }
  bool is_trained() override { return index_.is_sq_trained(); }
  // The stored adjacency is the node's neighbour list as the adj family holds it.
  TextStatus restore(std::uint64_t id, std::vector<float> vector, std::string_view stored_adjacency) override;

  const DiskHnswIndex& index() const { return index_; }

 private:
  DiskHnswIndex index_;
};

}  // namespace zududor::engine::vector::disk_hnsw
