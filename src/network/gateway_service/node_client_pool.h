// The gateway's storage-node clients: one ZududOrClient per node address, made on first use
// and kept until a leader-routed call evicts it (gateway_service.h, with_retry).
//
// A client is built over channel_pool(address): four lazily connecting HTTP/2 connections,
// without message-size limits, and call streams (call_streams.h) that carry the point calls
// routed through a driven set once a stream to the node is ready. Callers get copies, which
// share the channel and the streams; a call in flight holds the streams, so evicting its
// client does not cut it (the streams close once the last holder lets go). The pool's lock
// is held for one map lookup, insertion or removal at a time, never while a channel is built
// or a call is in flight: two callers that miss on one address at once each build a client,
// use their own, and the pool keeps the one inserted last.
#pragma once

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "network/grpc_service/rpc_common.h"
#include "network/grpc_service/zududor_client.h"

namespace zududor::network::gateway_service {

// `address` when it begins with "http://" or "https://" (exactly, so case-sensitively),
// otherwise "http://" followed by it.
std::string normalize_addr(std::string_view address);

class NodeClientPool {
 public:
  // A copy of the pooled client for `address` (a normalize_addr result), made now on a miss.
  // Fails only when the address cannot be parsed: UNAVAILABLE "cannot connect to {address}:
  // {parser's text}", and nothing is cached. A node that cannot be reached shows up in the
  // status of a later call, not here.
  grpc_service::RpcResult<grpc_service::ZududOrClient> client_for(const std::string& address);

  // Drops the client of `address`; callers holding copies keep using them.
  void evict(const std::string& address);

  bool contains(const std::string& address) const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, grpc_service::ZududOrClient> clients_;
};

}  // namespace zududor::network::gateway_service
