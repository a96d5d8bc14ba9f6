/*
 * Turns index creation requests into engine settings. Both entry points check the request first,
 * then fill zero fields with defaults through the same helper. The vector path goes on to call the
 * manager's method for the requested kind and translates the answer into a gRPC status, while the
 * graph path only returns a config and creates nothing. A request that fails the early checks
 * never reaches the manager.
 */
#include "network/service/index_requests.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "engine/vector/distance.h"

namespace zududor::network::service {
namespace {

using engine::vector::DistanceMetric;
using grpc_service::rpc_error;

constexpr std::uint64_t kRerankCandidates = 20;

// Codes not listed, 0 and negative ones included, become L2 rather than a refusal, so an unset
// metric needs no check of its own.
DistanceMetric metric_of(std::int32_t code) {
  switch (code) {
    case 1: return DistanceMetric::Cosine;
    case 2: return DistanceMetric::InnerProduct;
    default: return DistanceMetric::L2;
  }
}

// An explicit 0 cannot be told from an unset field: both get the fallback.
std::uint64_t or_default(std::uint64_t value, std::uint64_t fallback) { return value == 0 ? fallback : value; }

// The status of a refusal by the manager of an in-memory kind. Such a creation touches no
// file: it fails on an existing name or on settings the kind cannot work with (its own texts,
// "m must be >= 2", ..., or the manager's "Invalid argument: ..." name faults).
grpc::Status manager_refusal(const std::string& text) {
  // The status is chosen by how the text ends, so this depends on the manager's wording: a changed
  // ending would report a taken name as INVALID_ARGUMENT.
  if (text.ends_with("already exists")) return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, text);
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, text);
}

}  // namespace

std::optional<grpc::Status> create_index_on_manager(engine::vector::VectorIndexManager& manager,
                                                    const CreateVectorIndexRequest& request,
                                                    const std::optional<std::filesystem::path>& data_dir) {
  if (!request.has_config()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "missing vector index config");
  const VectorIndexConfig& config = request.config();
  if (config.dim() == 0) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "dim must be > 0");
  // Tested before the kind is looked at, so in-memory kinds follow the same name rule as the kind
  // that makes files.
  if (auto fault = engine::vector::file_name_fault("vector index name", request.index_name())) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, *fault);
  }
  const std::string& name = request.index_name();
  const std::uint64_t dim = config.dim();
  engine::vector::HnswConfig hnsw;
  hnsw.dim = dim;
  hnsw.metric = metric_of(config.metric());
  hnsw.m = or_default(config.m(), 16);
  // Built on the m resolved one line above, so the order matters: m 0 becomes 16 and gives 32
  // here, m 8 gives 16.
  hnsw.m_max0 = or_default(config.m_max0(), 2 * hnsw.m);
  hnsw.ef_construction = or_default(config.ef_construction(), 200);
  hnsw.ef_search = or_default(config.ef_search(), 64);

  const std::int32_t kind = config.index_type();
  engine::vector::TextStatus created;
  // For plain HNSW the IVF, PQ and threshold fields of the request are ignored. The range must
  // match the cases of the switch below: a kind let through without a case would reach the final
  // check with `created` never assigned.
  if (kind < 1 || kind > 6) {
    created = manager.create_index(name, hnsw);
  } else {
    const std::uint64_t nlist = or_default(config.nlist(), 256);
    const std::uint64_t nprobe = or_default(config.nprobe(), 8);
    const std::uint64_t ivf_max_iter = or_default(config.ivf_max_iter(), 20);
    engine::vector::PqConfig pq;
    pq.dim = dim;
    // Integer division, so dim 128 gives 32 and dim 10 gives 2; dim 3 would give 0 without the
    // lower bound.
    pq.num_sub = or_default(config.pq_num_sub(), std::max<std::uint64_t>(dim / 4, 1));
    pq.num_centroids = or_default(config.pq_num_centroids(), 256);
    pq.max_iter = or_default(config.pq_max_iter(), 20);
    pq.metric = hnsw.metric;
    engine::vector::SpFreshConfig spfresh;
    spfresh.dim = dim;
    spfresh.nlist = nlist;
    spfresh.nprobe = nprobe;
    spfresh.metric = hnsw.metric;
    spfresh.pq = pq;
    spfresh.max_iter = ivf_max_iter;
    spfresh.split_threshold = config.split_threshold();
    spfresh.merge_threshold = config.merge_threshold();
    // Written as a test for positive, so a NaN also falls back to the default.
    spfresh.compact_delete_ratio = config.compact_delete_ratio() > 0 ? config.compact_delete_ratio() : 0.3f;
    switch (kind) {
      // The braces fill each config by position, so reordering the members of a config changes
      // what these values mean, without an error where the types agree.
      case 1: created = manager.create_pq_index(name, {kRerankCandidates, hnsw, pq}); break;
      case 2: created = manager.create_sq_index(name, {kRerankCandidates, hnsw}); break;
      case 3: created = manager.create_ivf_pq_index(name, {dim, nlist, nprobe, ivf_max_iter, pq, hnsw.metric}); break;
      case 4: created = manager.create_ivf_sq_index(name, {dim, nlist, nprobe, ivf_max_iter, hnsw.metric}); break;
      case 5: created = manager.create_spfresh_index(name, spfresh); break;
      case 6:
        if (!data_dir) {
          return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "SpFreshLsm requires a data directory");
        }
        // The result does not go through `created`, because manager_refusal would report a store
        // that could not be made as INVALID_ARGUMENT.
        if (auto done = manager.create_spfresh_lsm_index(name, spfresh, *data_dir); !done) {
          // A taken name is refused as for every other kind; a failure to make the index's
          // files is the node's own.
          const bool taken = done.error() == fmt::format("vector index '{}' already exists", name);
          return grpc::Status(taken ? grpc::StatusCode::ALREADY_EXISTS : grpc::StatusCode::INTERNAL, done.error());
        }
        return std::nullopt;
    }
  }
  if (!created) return manager_refusal(created.error());
  return std::nullopt;
}

grpc_service::RpcResult<engine::graph::GraphEngineConfig> parse_graph_index_request(
    const CreateGraphIndexRequest& request) {
  if (request.name().empty()) return rpc_error(grpc::StatusCode::INVALID_ARGUMENT, "graph index name must not be empty");
  if (request.dim() == 0) return rpc_error(grpc::StatusCode::INVALID_ARGUMENT, "dim must be > 0");
  if (auto fault = engine::vector::file_name_fault("graph index name", request.name())) {
    return rpc_error(grpc::StatusCode::INVALID_ARGUMENT, std::move(*fault));
  }
  std::string metric = request.metric();
  // The lambda takes unsigned char because std::tolower is undefined for the negative values that
  // a plain char can hold for non-ASCII bytes.
  std::transform(metric.begin(), metric.end(), metric.begin(), [](unsigned char c) { return std::tolower(c); });
  DistanceMetric parsed = DistanceMetric::L2;
  if (metric == "cosine") parsed = DistanceMetric::Cosine;
  if (metric == "ip" || metric == "inner_product") parsed = DistanceMetric::InnerProduct;

  engine::graph::GraphEngineConfig config;
  config.name = request.name();
  config.m = or_default(request.m(), 16);
  config.m_max0 = or_default(request.m_max0(), 2 * config.m);
  config.ef_construction = or_default(request.ef_construction(), 200);
  config.ef_search = or_default(request.ef_search(), 64);
  config.edge_segment_duration = request.edge_segment_duration();
  config.dim = request.dim();
  // From here to use_spfresh the values are fixed and not read from the request.
  config.nlist = 1024;
  config.nprobe = 16;
  config.pq_num_sub = 32;
  config.use_spfresh = 0;
  // The config keeps the metric as a byte with the enumerator's own value, which need not equal
  // the codes that metric_of reads.
  config.metric = static_cast<std::uint8_t>(parsed);
  return config;
}

}  // namespace zududor::network::service
