// vector_search: the query goes to every node of the index, all at once, and their hit lists
// are merged into one list of at most k distinct ids.
//
// Nodes asked: the index's node list (nodes_for_index: every registered node when the catalogue
// does not know the index), also for an index placed by coarse centroid. The vectors of such
// an index are not all on the nodes of the centroids nearest to them: those written before it
// was trained (or before it was trained again, which moves the centroids) stay on the nodes
// they were placed on then, and nothing moves them. Each node's own index finds the nearest
// of what it holds; asking them all finds every stored vector. Every kind but Hnsw is asked
// for 3k hits (saturating), since its nodes rank approximately; the catalogue not knowing the
// index, or Hnsw, is asked for k.
//
// An answer without a node's part would look complete: when any node fails, the search fails
// (fan_out_failure, fan_out.h: UNAVAILABLE naming every node that was not reached, otherwise
// the first node's refusal, unchanged), and each failure is logged ("[Gateway] vector_search:
// node error: {}"). No node asked (an index without nodes): an empty list.
//
// Merge: a k-way merge that takes the nearest head among the answers, a tie (or NaN) going to
// the earlier answer in node order; a hit whose id is already out is dropped and does not
// count. Each node's list is consumed in the order it came.
#include <algorithm>
#include <limits>
#include <queue>
#include <unordered_set>

#include "network/gateway_service/vector_fan_out.h"
#include "network/gateway_service/vector_placement.h"

namespace zududor::network::gateway_service {

namespace {

struct Candidate {
  float distance;
  std::size_t source;
  int position;
};

// True when a comes out after b.
bool later(const Candidate& a, const Candidate& b) {
  if (a.distance < b.distance) return false;
  if (b.distance < a.distance) return true;
  return a.source > b.source;
}

VectorSearchResponse merge_hits(const std::vector<const VectorSearchResponse*>& sources, std::uint32_t k) {
  VectorSearchResponse out;
  auto cmp = [](const Candidate& a, const Candidate& b) { return later(a, b); };
  std::priority_queue<Candidate, std::vector<Candidate>, decltype(cmp)> queue(cmp);
  for (std::size_t s = 0; s < sources.size(); ++s) {
    if (sources[s]->results_size() > 0) queue.push({sources[s]->results(0).distance(), s, 0});
  }
  std::unordered_set<std::uint64_t> emitted;
  while (static_cast<std::uint32_t>(out.results_size()) < k && !queue.empty()) {
    const Candidate top = queue.top();
    queue.pop();
    const auto& list = sources[top.source]->results();
    if (top.position + 1 < list.size()) queue.push({list[top.position + 1].distance(), top.source, top.position + 1});
    const VectorSearchResult& hit = list[top.position];
    if (!emitted.insert(hit.id()).second) continue;
    *out.add_results() = hit;
  }
  return out;
}

std::uint32_t node_k(const std::optional<metadata::VectorIndexMeta>& index, std::uint32_t k) {
  if (!index || index->index_type == metadata::VectorIndexType::Hnsw) return k;
  const std::uint64_t wide = std::uint64_t{k} * 3;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(wide, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

grpc_service::RpcResult<VectorSearchResponse> GatewayService::vector_search(CallContext& call,
                                                                           const VectorSearchRequest& request) {
  if (auto refused = check_token(call.metadata())) return std::unexpected(std::move(*refused));
  VectorPlacement placement(*this, request.index_name());
  const auto& nodes = placement.nodes();
  if (!nodes) return std::unexpected(nodes.error());

  VectorSearchRequest out;
  out.set_index_name(request.index_name());
  *out.mutable_query() = request.query();
  out.set_k(node_k(placement.index(), request.k()));
  out.set_ef_search(request.ef_search());
  auto asks = prepare_asks<VectorSearchRequest, VectorSearchResponse>(*this, *nodes, [&](const auto&) { return out; });
  if (!asks) return std::unexpected(std::move(asks).error());
  ask_all(*asks, &grpc_service::ZududOrClient::vector_search);

  for (const auto& ask : *asks) {
    if (ask.answer) continue;
    ZUDUDOR_LOG_AT(logging::Level::Warn, detail::kLogTarget, "[Gateway] vector_search: node error: {}",
                   display_status(ask.answer.error()));
  }
  if (auto failed = failed_asks("vector_search", *asks)) return std::unexpected(std::move(*failed));
  std::vector<const VectorSearchResponse*> sources;
  for (const auto& ask : *asks) sources.push_back(&*ask.answer);
  return merge_hits(sources, request.k());
}

}  // namespace zududor::network::gateway_service
