// ZududOrServer: the frame of the data-plane service "zududor.ZududOr" (42 methods, paths
// "/zududor.ZududOr/" + method name), routing each call to a ZududOrHandler.
//
// A handler implements one operation per row of ZUDUDOR_DATA_PLANE_UNARY_METHODS
// (service_methods.h), for example
//   RpcResult<GetResponse> get(CallContext& call, const GetRequest& request) override;
// and the streaming agent_subscribe_writes below. Operations run on pool threads, many at
// once; an error status reaches the client unchanged. Storage nodes and the gateway lift both
// message-size limits:
//   server.add_service(ZududOrServer(handler, MessageLimits::unlimited()));
#pragma once

#include <memory>

#include "network/grpc_service/call_context.h"
#include "network/grpc_service/rpc_common.h"
#include "network/grpc_service/server_writer.h"
#include "network/grpc_service/service_methods.h"
#include "network/grpc_service/service_routes.h"
#include "zududor.pb.h"

namespace zududor::network::grpc_service {

class ZududOrHandler {
 public:
  virtual ~ZududOrHandler() = default;

  ZUDUDOR_DATA_PLANE_UNARY_METHODS(ZUDUDOR_DECLARE_HANDLER_OPERATION)

  // BatchWrite as the server calls it, with the call's own request: a handler that forwards the
  // entries may move them on instead of copying them (a batch may hold millions). batch_write
  // by default.
  virtual RpcResult<BatchWriteResponse> batch_write_owned(CallContext& call, BatchWriteRequest& request) {
    return batch_write(call, request);
  }

  // AgentSubscribeWrites: writes the matching write events to `events` until the client goes
  // away (write() returns false, the stop token fires) or the source ends; the returned status
  // ends the stream. A status returned before events.open() (or a first write) refuses the
  // call Trailers-Only; open the stream once the subscription is set up, before waiting for
  // events (server_writer.h).
  virtual grpc::Status agent_subscribe_writes(CallContext& call, const AgentSubscribeWritesRequest& request,
                                              ServerWriter<AgentWriteEventProto>& events) = 0;
};

class ZududOrServer : public ServiceRoutes {
 public:
  static constexpr const char* kServiceName = "zududor.ZududOr";
  explicit ZududOrServer(std::shared_ptr<ZududOrHandler> handler, MessageLimits limits = {});
};

}  // namespace zududor::network::grpc_service
