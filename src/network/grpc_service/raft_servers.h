// The frames of the two Raft services: RaftServiceServer ("zududor.RaftService", the storage
// nodes' data groups) and MetadataRaftServiceServer ("zududor.MetadataRaftService", the
// catalogue group). Both carry RequestVote, AppendEntries and InstallSnapshot with the same
// messages, and route them to a RaftHandler; RaftService also carries ReadIndex (a follower
// asking its leader for a read index), which a handler may leave UNIMPLEMENTED. Both also
// carry AppendEntriesStream, a leader's AppendEntries to one member on one long-lived call,
// served with the handler's append_entries (append_stream_call.h).
//
// A handler implements one asynchronous operation per row of ZUDUDOR_RAFT_METHODS
// (service_methods.h, service_routes.h):
//   void append_entries(CallContext& call, const AppendEntriesRequest& request,
//                       UnaryCompletion<AppendEntriesResponse> done) override;
// It runs on one of the server's queue threads and must not block: it hands the request to
// its Raft core's queue and the core's answer completes the call from the core's thread. The
// Raft servers accept requests of up to kMaxRaftRequestBytes (raft/limits.h), which holds any
// AppendEntries a leader sends; responses are unlimited.
#pragma once

#include <memory>

#include "network/grpc_service/call_context.h"
#include "network/grpc_service/rpc_common.h"
#include "network/grpc_service/service_methods.h"
#include "network/grpc_service/service_routes.h"
#include "raft/limits.h"
#include "zududor.pb.h"

namespace zududor::network::grpc_service {

class RaftHandler {
 public:
  virtual ~RaftHandler() = default;

  ZUDUDOR_RAFT_METHODS(ZUDUDOR_DECLARE_ASYNC_HANDLER_OPERATION)

  // UNIMPLEMENTED unless the handler's groups serve it.
  virtual void read_index(CallContext& call, const ReadIndexRequest& request,
                          UnaryCompletion<ReadIndexResponse> done);
};

// The limits of the Raft servers.
inline MessageLimits raft_server_limits() { return MessageLimits{raft::kMaxRaftRequestBytes, std::nullopt}; }

class RaftServiceServer : public ServiceRoutes {
 public:
  static constexpr const char* kServiceName = "zududor.RaftService";
  explicit RaftServiceServer(std::shared_ptr<RaftHandler> handler, MessageLimits limits = raft_server_limits());
};

class MetadataRaftServiceServer : public ServiceRoutes {
 public:
  static constexpr const char* kServiceName = "zududor.MetadataRaftService";
  explicit MetadataRaftServiceServer(std::shared_ptr<RaftHandler> handler,
                                     MessageLimits limits = raft_server_limits());
};

}  // namespace zududor::network::grpc_service
