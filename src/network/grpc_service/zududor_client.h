// ZududOrClient: the client of the data-plane service "zududor.ZududOr", one method per
// service method, named after its operation (ZUDUDOR_DATA_PLANE_UNARY_METHODS in
// service_methods.h), for example
//   RpcResult<VectorSampleResponse> vector_sample(const VectorSampleRequest& request,
//                                                 Metadata* response_metadata = nullptr,
//                                                 const Metadata& request_metadata = {}) const;
// and the stream agent_subscribe_writes. Each call follows client_call.h: the server's
// status comes back unchanged, and the client adds only the texts that concern the
// call itself ("Service was not ready: {}", "Missing response message.", the size limits).
//
// A client is cheap to copy; copies share the channel and may call concurrently. Its decoding
// limit is 4 MiB unless set, its encoding limit none. Built two ways:
//   ZududOrClient::connect("http://10.0.0.5:7379")       one connection of its own, made now
//   ZududOrClient(*channel_pool(address), MessageLimits::unlimited()).with_call_streams()
//                                                        the gateway's clients (see below)
//
// A client with call streams (call_streams.h, shared by its copies) sends the point calls it
// starts among a driven UnaryCalls (Get, Put, Delete, Merge, BatchWrite, MultiGet: the calls a
// client makes most, each small) on them whenever one is ready, and every other call as before.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "network/grpc_service/call_streams.h"
#include "network/grpc_service/client_call.h"
#include "network/grpc_service/endpoint.h"
#include "network/grpc_service/rpc_common.h"
#include "network/grpc_service/service_methods.h"
#include "zududor.pb.h"

namespace zududor::network::grpc_service {

// Why ZududOrClient::connect failed: "invalid URI" or "transport error", with the cause.
struct ConnectError {
  std::string message;
  std::string cause;
};

class ZududOrClient {
 public:
  static constexpr const char* kServiceName = "zududor.ZududOr";

  explicit ZududOrClient(std::shared_ptr<CallChannel> channel, MessageLimits limits = {});

  // Opens a connection to `destination` now and waits until it is ready. Fails with
  // "invalid URI" (the parser's text as cause) or "transport error" (why the connection
  // could not be made). The connection has no keep-alive PINGs and fixed windows; when it
  // breaks, the next call reconnects.
  static std::expected<ZududOrClient, ConnectError> connect(std::string_view destination);

  // A copy of this client, over the same channel, whose point calls go on `streams` call
  // streams of its own (see above).
  ZududOrClient with_call_streams(std::size_t streams = CallStreams::kDefaultStreams) const;
  // The client's call streams, or nullptr.
  const std::shared_ptr<CallStreams>& call_streams() const { return streams_; }

#define ZUDUDOR_DECLARE_CLIENT_METHOD(Method, operation, Request, Response) \
  RpcResult<Response> operation(const Request& request, Metadata* response_metadata = nullptr, \
                                const Metadata& request_metadata = {}) const;
  ZUDUDOR_DATA_PLANE_UNARY_METHODS(ZUDUDOR_DECLARE_CLIENT_METHOD)
#undef ZUDUDOR_DECLARE_CLIENT_METHOD

  RpcResult<ClientStream<AgentWriteEventProto>> agent_subscribe_writes(const AgentSubscribeWritesRequest& request) const;

  // The path of the service's method `method` ("MultiGet"): "/zududor.ZududOr/MultiGet".
  static std::string path(std::string_view method);
  // Starts a call of the method at `path` among `calls`, under the client's limits; the answer
  // is decoded into `response` when calls.wait() returns (see UnaryCalls). A point call of a
  // client with call streams may go on one of them.
  void start(UnaryCalls& calls, const std::string& path, const google::protobuf::Message& request,
             google::protobuf::Message& response, Metadata* response_metadata = nullptr,
             const Metadata& request_metadata = {}) const;

 private:
  std::shared_ptr<CallChannel> channel_;
  MessageLimits limits_;
  std::shared_ptr<CallStreams> streams_;  // or none
};

}  // namespace zududor::network::grpc_service
