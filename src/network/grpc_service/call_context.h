// CallContext: what a server handler sees of its call besides the request message.
#pragma once

#include <stop_token>
#include <string>
#include <utility>

#include "network/grpc_service/rpc_common.h"

namespace zududor::network::grpc_service {

class CallContext {
 public:
  CallContext(Metadata metadata, std::string peer, std::stop_token stop)
      : metadata_(std::move(metadata)), peer_(std::move(peer)), stop_(std::move(stop)) {}

  // The request headers the client sent.
  const Metadata& metadata() const { return metadata_; }
  // The client's connection as the gRPC framework names it: "fd:12" for a connection the
  // server accepted itself and handed over (connection_acceptor.h), "ipv4:127.0.0.1:40000"
  // for one gRPC accepted.
  const std::string& peer() const { return peer_; }

  // Fires as soon as the call is abandoned: the client cancels or goes away, or the server
  // stops. A handler that waits (on a queue, a broadcast, a reply) should wait on this token
  // too; whatever it answers after that reaches nobody.
  std::stop_token stop_token() const { return stop_; }
  bool cancelled() const { return stop_.stop_requested(); }

  // Metadata sent back with the answer: in the response headers on success, with the status
  // on failure. A stream sends what was added before it opened with its headers, and what
  // was added later with its final status (server_writer.h). Names that gRPC reserves
  // ("content-type", "grpc-status", ...) and names or values that are not valid header text
  // are left out.
  void add_response_metadata(std::string name, std::string value) {
    response_metadata_.emplace(std::move(name), std::move(value));
  }
  const Metadata& response_metadata() const { return response_metadata_; }
  // The metadata added since the last take, for the server call to send.
  Metadata take_response_metadata() { return std::exchange(response_metadata_, {}); }

 private:
  Metadata metadata_;
  std::string peer_;
  std::stop_token stop_;
  Metadata response_metadata_;
};

}  // namespace zududor::network::grpc_service
