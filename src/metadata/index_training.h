// Vector index training support for the catalogue manager.
//
// The catalogue coordinates training: it samples vectors from every node that holds an
// index, runs k-means over the samples, pushes centroids to the nodes (IVF kinds) and records
// them, with a node per centroid, in the index's catalogue record. The calls to the nodes and
// k-means itself live outside the catalogue model; TrainingBackend is how the manager
// reaches them (the catalogue service supplies the data-plane client and the k-means of the
// vector indexes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zududor::metadata {

// A node's answer to a sampling request: `count` vectors of `dim` floats, one after another.
struct VectorSample {
  std::vector<float> vectors;
  std::uint32_t dim = 0;
  std::uint64_t count = 0;
};

// One data-plane connection to a storage node.
class TrainingNode {
 public:
  virtual ~TrainingNode() = default;
  // VectorSample; the error is the call's status text.
  virtual std::expected<VectorSample, std::string> sample(std::string_view index_name, std::uint32_t max_samples) = 0;
  // VectorTrain with the given centroids; no centroids and dimension 0 ask the node to train
  // from its own data. The error is the call's status text.
  virtual std::expected<void, std::string> train(std::string_view index_name, std::span<const float> centroids,
                                                 std::uint32_t dim) = 0;
};

class TrainingBackend {
 public:
  virtual ~TrainingBackend() = default;
  // A new connection to the node at `addr` ("http://host:port"); the error is the
  // transport's text.
  virtual std::expected<std::unique_ptr<TrainingNode>, std::string> connect(const std::string& addr) = 0;
  // k-means over the vectors (dim floats each): at most min(k, number of vectors) centroids,
  // concatenated.
  virtual std::vector<float> kmeans(std::span<const float> vectors, std::uint32_t dim, std::size_t k,
                                    std::uint32_t max_iter) = 0;
};

// The vectors gathered from the nodes, all of one dimension.
struct TrainingSamples {
  std::vector<float> vectors;
  std::uint32_t dim = 0;  // 0 until a node answered vectors
  std::size_t count = 0;
};

// Every message of a training exchange with a node (a sampling answer, the centroids sent
// back) fits the data-plane clients' 4 MiB decoding limit with this room to spare.
inline constexpr std::size_t kTrainingMessageBudget = (4 << 20) - (64 << 10);

// How many vectors of `dim` floats fit one message of kTrainingMessageBudget (at least 1).
std::uint32_t vectors_per_message(std::uint32_t dim);

// Appends the whole vectors of a node's answer (never reading past what it holds). An answer
// without vectors adds nothing; one whose dimension differs from the samples' so far is
// refused with "vectors of dimension {} where {} was expected" and adds nothing.
std::expected<void, std::string> collect_samples(const VectorSample& sample, TrainingSamples& into);

// Element i is nodes[i mod |nodes|]: [7, 9] and 5 give [7, 9, 7, 9, 7]. Empty when there are
// no nodes.
std::vector<std::uint64_t> round_robin_assignment(std::span<const std::uint64_t> nodes, std::size_t count);

// The parameters of TrainCoarseRouting as received.
struct CoarseRoutingParams {
  std::uint32_t nlist_coarse = 0;      // centroids asked; 0 is refused
  std::uint32_t nprobe_coarse = 0;     // recorded; 0 records 1
  std::uint32_t max_iter = 0;          // 0 means 20
  std::uint32_t samples_per_node = 0;  // 0 means 1000
};

}  // namespace zududor::metadata
