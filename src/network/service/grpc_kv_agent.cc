// GrpcKvService: the agent-state methods, each over the managers as they stand for this member
// (GroupAgentContext).
#include "network/service/agent_handlers.h"
#include "network/service/grpc_kv_service.h"

namespace zududor::network::service {

using grpc_service::RpcResult;

// The access argument is pasted after Access::, so each table row must name one of its
// enumerators. Capturing the request by reference is enough, because run calls the lambda before
// it returns.
#define ZUDUDOR_DEFINE_AGENT_METHOD(operation, handler, access, Request, Response)                       \
  RpcResult<Response> GrpcKvService::operation(CallContext&, const Request& request) {                  \
    return agents_->run(agent_handlers::Access::access,                                                  \
                        [&](AgentContext& agents) { return agent_handlers::handler(agents, request); }); \
  }
ZUDUDOR_AGENT_METHODS(ZUDUDOR_DEFINE_AGENT_METHOD)
#undef ZUDUDOR_DEFINE_AGENT_METHOD

grpc::Status GrpcKvService::agent_subscribe_writes(CallContext& call, const AgentSubscribeWritesRequest& request,
                                                   grpc_service::ServerWriter<AgentWriteEventProto>& events) {
  // Subscriptions bypass run and get the database and family layout directly, so this method takes
  // neither the read barrier nor the managers' lock, and a member that does not lead is not turned
  // away here.
  return agent_handlers::subscribe_writes(*kv_->db(), agents_->families(), call, request, events,
                                          "subscriber lagged behind");
}

}  // namespace zududor::network::service
