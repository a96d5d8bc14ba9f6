// AgentStateServiceServer: the frame of the gateway's agent-state service
// "zududor.AgentStateService" (17 methods), routing each call to an AgentStateHandler.
//
// A handler implements one operation per row of ZUDUDOR_AGENT_STATE_UNARY_METHODS
// (service_methods.h), for example
//   RpcResult<AgentForkResponse> fork(CallContext& call, const AgentForkRequest& request) override;
// and the streaming watch_prefix below. The gateway lifts both message-size limits:
//   server.add_service(AgentStateServiceServer(handler, MessageLimits::unlimited()));
#pragma once

#include <memory>

#include "network/grpc_service/call_context.h"
#include "network/grpc_service/rpc_common.h"
#include "network/grpc_service/server_writer.h"
#include "network/grpc_service/service_methods.h"
#include "network/grpc_service/service_routes.h"
#include "zududor.pb.h"

namespace zududor::network::grpc_service {

class AgentStateHandler {
 public:
  virtual ~AgentStateHandler() = default;

  ZUDUDOR_AGENT_STATE_UNARY_METHODS(ZUDUDOR_DECLARE_HANDLER_OPERATION)

  // WatchPrefix: relays the write events under the prefix to `events` until the client goes
  // away or the source stream ends; the returned status ends the stream. A status returned
  // before events.open() (or a first write) refuses the call Trailers-Only; open the stream
  // once the watch is set up, before waiting for events (server_writer.h).
  virtual grpc::Status watch_prefix(CallContext& call, const AgentWatchPrefixRequest& request,
                                    ServerWriter<AgentWatchEventProto>& events) = 0;
};

class AgentStateServiceServer : public ServiceRoutes {
 public:
  static constexpr const char* kServiceName = "zududor.AgentStateService";
  explicit AgentStateServiceServer(std::shared_ptr<AgentStateHandler> handler, MessageLimits limits = {});
};

}  // namespace zududor::network::grpc_service
