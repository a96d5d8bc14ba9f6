// Index training: the helpers of index_training.h and the manager's two training operations.
#include "metadata/index_training.h"

#include <algorithm>

#include <fmt/format.h>

#include "metadata/manager.h"

namespace zududor::metadata {

namespace {

constexpr std::uint32_t kTrainSamplesPerNode = 1000;
constexpr std::size_t kTrainMaxCentroids = 256;
constexpr std::uint32_t kDefaultMaxIter = 20;
constexpr std::string_view kNoVectors = "no vectors available for training — insert vectors first";

bool is_ivf(VectorIndexType type) { return type == VectorIndexType::IvfPq || type == VectorIndexType::IvfSq; }

}  // namespace

// A dim of 0 counts as 1 to avoid dividing by zero, and the result is at least 1 even when a
// single vector exceeds the budget. The product is taken in size_t; a dim of 768 gives 3072 bytes
// per vector.
std::uint32_t vectors_per_message(std::uint32_t dim) {
  const std::size_t bytes = std::size_t{4} * std::max<std::uint32_t>(dim, 1);
  return static_cast<std::uint32_t>(std::max<std::size_t>(1, kTrainingMessageBudget / bytes));
}

// Takes no more vectors than both the stated count and the float array allow: with dim 4, count 3
// and 10 floats, `whole` is 2, so two vectors (8 floats) are appended. An answer without one whole
// vector succeeds and changes nothing, whatever its dimension.
std::expected<void, std::string> collect_samples(const VectorSample& sample, TrainingSamples& into) {
  if (sample.dim == 0 || sample.count == 0) return {};
  const std::size_t whole = sample.vectors.size() / sample.dim;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sample.count, whole));
  if (n == 0) return {};
  // The first non-empty answer sets the dimension while it is still 0; later ones must match,
  // since all vectors share one flat array.
  if (into.dim != 0 && sample.dim != into.dim) {
    return std::unexpected(fmt::format("vectors of dimension {} where {} was expected", sample.dim, into.dim));
  }
  into.dim = sample.dim;
  into.vectors.insert(into.vectors.end(), sample.vectors.begin(),
                      sample.vectors.begin() + static_cast<std::ptrdiff_t>(n * sample.dim));
  into.count += n;
  return {};
}

// Nodes {7, 9} and a count of 5 give 7, 9, 7, 9, 7. The empty check keeps the modulo from dividing
// by zero.
std::vector<std::uint64_t> round_robin_assignment(std::span<const std::uint64_t> nodes, std::size_t count) {
  std::vector<std::uint64_t> out;
  if (nodes.empty()) return out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(nodes[i % nodes.size()]);
  return out;
}

// Visits the nodes in order; one that cannot be reached or answers with an error fails the whole
// call, while one without vectors is passed over. Success means at least one vector and a non-zero
// dimension, which the callers rely on when the centroid array is divided by it.
std::expected<TrainingSamples, std::string> MetadataManager::sample_nodes(const VectorIndexMeta& meta,
                                                                          std::span<const std::string> addrs,
                                                                          std::uint32_t max_samples,
                                                                          TrainingBackend& nodes) const {
  TrainingSamples samples;
  samples.dim = meta.dim;  // the record's dimension, when it has one, binds every node
  for (const std::string& addr : addrs) {
    auto node = nodes.connect(addr);
    if (!node) return std::unexpected(fmt::format("connect {}: {}", addr, node.error()));
    // A node is asked for no more vectors than one answer can carry; while the dimension is
    // unknown, one vector tells it first.
    const auto ask = [&](std::uint32_t dim) {
      return dim == 0 ? 1 : std::min(max_samples, vectors_per_message(dim));
    };
    const std::uint32_t asked = ask(samples.dim);
    auto sample = (*node)->sample(meta.index_name, asked);
    // The one-vector probe has revealed the dimension, so the node is asked again for its full
    // share. The second answer replaces the probe, so the probed vector is not collected twice.
    if (sample && samples.dim == 0 && sample->dim != 0 && asked < ask(sample->dim)) {
      sample = (*node)->sample(meta.index_name, ask(sample->dim));
    }
    if (!sample) return std::unexpected(fmt::format("sample from {}: {}", addr, sample.error()));
    if (auto collected = collect_samples(*sample, samples); !collected) {
      return std::unexpected(fmt::format("sample from {}: {}", addr, collected.error()));
    }
  }
  if (samples.count == 0 || samples.dim == 0) return std::unexpected(std::string(kNoVectors));
  return samples;
}

std::expected<void, std::string> MetadataManager::record_centroids(const VectorIndexMeta& meta,
                                                                   std::vector<float> centroids, std::uint32_t dim,
                                                                   std::uint32_t nprobe) const {
  VectorIndexMeta updated = meta;
  updated.dim = dim;
  // The count must be taken before the centroids are moved from below: 6 floats of dim 2 make 3
  // centroids. `dim` must not be 0.
  updated.centroid_node_assignments = round_robin_assignment(meta.node_ids, centroids.size() / dim);
  updated.coarse_centroids = std::move(centroids);
  updated.nprobe_coarse = nprobe == 0 ? 1 : nprobe;
  if (auto proposed = propose(ops::UpdateVectorIndex{std::move(updated)}); !proposed) {
    return std::unexpected(proposed.error());
  }
  return {};
}

// For an IVF index the order is sample, cluster, push, record: the record is proposed only after
// every node accepted the centroids. If a push fails midway, nodes earlier in the list have
// already received them and the record is not updated. Other index types end after the push, with
// no record update.
std::expected<void, std::string> MetadataManager::train_vector_index(std::string_view index_name,
                                                                     TrainingBackend& nodes) const {
  auto meta = get_vector_index(index_name);
  if (!meta) return std::unexpected(fmt::format("vector index '{}' not found", index_name));
  auto addrs = resolve_node_addrs(meta->node_ids);
  if (!addrs) return std::unexpected(addrs.error());

  const auto push = [&](std::span<const float> centroids, std::uint32_t dim) -> std::expected<void, std::string> {
    for (const std::string& addr : *addrs) {
      auto node = nodes.connect(addr);
      if (!node) return std::unexpected(fmt::format("connect {}: {}", addr, node.error()));
      if (auto trained = (*node)->train(index_name, centroids, dim); !trained) {
        return std::unexpected(fmt::format("train on {}: {}", addr, trained.error()));
      }
    }
    return {};
  };

  if (!is_ivf(meta->index_type)) return push({}, 0);  // each node trains from its own data

  auto samples = sample_nodes(*meta, *addrs, kTrainSamplesPerNode, nodes);
  if (!samples) return std::unexpected(samples.error());
  // The centroids go to every node in one message.
  const std::size_t k = std::min({samples->count, kTrainMaxCentroids, std::size_t{vectors_per_message(samples->dim)}});
  // `k` is at least 1, since sample_nodes succeeds only with a vector in hand and
  // vectors_per_message never returns 0; with 40 samples it is at most 40.
  std::vector<float> centroids = nodes.kmeans(samples->vectors, samples->dim, k, kDefaultMaxIter);
  if (auto pushed = push(centroids, samples->dim); !pushed) return pushed;
  return record_centroids(*meta, std::move(centroids), samples->dim, meta->nprobe_coarse);
}

// Unlike train_vector_index, sends the centroids to no node and only proposes them in the index's
// record. Zero for samples_per_node or max_iter selects the default.
std::expected<std::uint32_t, std::string> MetadataManager::train_coarse_routing(std::string_view index_name,
                                                                                const CoarseRoutingParams& params,
                                                                                TrainingBackend& nodes) const {
  if (params.nlist_coarse == 0) return std::unexpected(std::string("nlist_coarse must be > 0"));
  const std::uint32_t samples_per_node = params.samples_per_node == 0 ? kTrainSamplesPerNode : params.samples_per_node;
  const std::uint32_t max_iter = params.max_iter == 0 ? kDefaultMaxIter : params.max_iter;

  auto meta = get_vector_index(index_name);
  if (!meta) return std::unexpected(fmt::format("vector index '{}' not found", index_name));
  auto addrs = resolve_node_addrs(meta->node_ids);
  if (!addrs) return std::unexpected(addrs.error());
  auto samples = sample_nodes(*meta, *addrs, samples_per_node, nodes);
  if (!samples) return std::unexpected(samples.error());

  std::vector<float> centroids = nodes.kmeans(samples->vectors, samples->dim, params.nlist_coarse, max_iter);
  // Counts the centroids kmeans returned, not the number requested, and must be read before they
  // are moved away.
  const auto num = static_cast<std::uint32_t>(centroids.size() / samples->dim);
  if (auto recorded = record_centroids(*meta, std::move(centroids), samples->dim, params.nprobe_coarse); !recorded) {
    return std::unexpected(recorded.error());
  }
  return num;
}

}  // namespace zududor::metadata
