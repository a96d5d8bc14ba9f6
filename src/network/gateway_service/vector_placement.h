// Where the vectors of an index live. Every vector operation of the gateway places through
// VectorPlacement, so a vector written one at a time and one written in a batch land on the
// same node, and a read or delete finds it there.
//
// Placement reads only the local catalogue replica; it sends nothing over the network.
// - An index passes the centroid test when the catalogue knows it, its coarse_centroids is not
//   empty, its dim is not 0 and its kind is IvfPq, IvfSq, SpfreshIvfPq or SpfreshLsmPq. A
//   vector of such an index goes to the node assigned to its nearest coarse centroid
//   (nearest_coarse_centroid); that node must be registered: UNAVAILABLE "node {} not
//   registered". When no vector is given, the nearest centroid has no assignment, or its
//   node is not one of the index's nodes, the vector is placed by id as below: reads of the
//   index ask only its nodes, so a vector kept elsewhere could never be read back.
// - Every other vector is placed by id: entry vector_id mod n of nodes_for_index (the index's
//   nodes, or every registered node when the catalogue does not know the index, sorted by
//   node id). An index whose record lists no nodes has no node for it: NOT_FOUND "no nodes
//   host this index".
//
// GatewayService::nodes_for_index(name): the index's node_ids looked up in order (a node that
// is not registered fails the whole call with UNAVAILABLE "node {} for index {} not
// registered"), stably sorted by id; all_node_addrs() when the catalogue does not know the
// index. GatewayService::node_for_vector is VectorPlacement(...).node_for(...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "metadata/shard.h"
#include "network/gateway_service/gateway_service.h"

namespace zududor::network::gateway_service {

using NodeEntry = std::pair<std::uint64_t, std::string>;

// True for an index whose vectors are placed by nearest coarse centroid (the test above).
bool passes_centroid_test(const std::optional<metadata::VectorIndexMeta>& index);

// The centroid of `index` nearest to `vector` by squared L2 over the first min(dim, vector
// length) components, summed in single precision. The best starts at centroid 0 with the
// largest finite float and is replaced only by a strictly smaller distance: ties go to the
// lower index, a NaN distance never wins, and 0 is the answer when there is no whole centroid.
std::size_t nearest_coarse_centroid(const metadata::VectorIndexMeta& index, std::span<const float> vector);

// The placement of one index for the length of one request: the catalogue record is read
// once, the node list and the addresses of assigned nodes once each when first needed.
class VectorPlacement {
 public:
  VectorPlacement(const GatewayService& service, std::string index_name);

  const std::optional<metadata::VectorIndexMeta>& index() const { return index_; }
  bool by_centroid() const { return by_centroid_; }

  // The index's node list (see the top of this file), computed on the first call.
  const grpc_service::RpcResult<GatewayService::NodeList>& nodes();

  // The node of a vector (see the top of this file). `vector` absent: placed by id.
  grpc_service::RpcResult<NodeEntry> node_for(std::uint64_t vector_id, std::optional<std::span<const float>> vector);

 private:
  grpc_service::RpcResult<NodeEntry> registered_node(std::uint64_t node_id);

  const GatewayService& service_;
  std::string index_name_;
  std::optional<metadata::VectorIndexMeta> index_;
  bool by_centroid_ = false;
  std::optional<grpc_service::RpcResult<GatewayService::NodeList>> nodes_;
  std::map<std::uint64_t, std::string> assigned_addrs_;
};

}  // namespace zududor::network::gateway_service
