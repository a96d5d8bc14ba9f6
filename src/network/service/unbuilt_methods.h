// The data-plane methods storage nodes do not serve yet (vectors, graphs, agent state): each
// answers UNIMPLEMENTED with no message, as a path that no service serves does. The two
// data-plane services derive from this and override what they serve.
#pragma once

#include "network/grpc_service/zududor_server.h"

namespace zududor::network::service {

class UnbuiltDataPlaneMethods : public grpc_service::ZududOrHandler {
 public:
#define ZUDUDOR_UNBUILT_OPERATION(Method, operation, Request, Response)                         \
  grpc_service::RpcResult<::zududor::Response> operation(grpc_service::CallContext&,              \
                                                         const ::zududor::Request&) override {    \
    return grpc_service::rpc_error(grpc::StatusCode::UNIMPLEMENTED, "");                          \
  }
  ZUDUDOR_DATA_PLANE_UNARY_METHODS(ZUDUDOR_UNBUILT_OPERATION)
#undef ZUDUDOR_UNBUILT_OPERATION

  grpc::Status agent_subscribe_writes(grpc_service::CallContext&, const AgentSubscribeWritesRequest&,
                                      grpc_service::ServerWriter<AgentWriteEventProto>&) override {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
  }
};

}  // namespace zududor::network::service
