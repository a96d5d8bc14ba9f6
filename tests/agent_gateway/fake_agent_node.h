// FakeAgentNode: a storage node for agent-gateway tests, served over gRPC on loopback. Every
// unary data-plane method records its call (method, request bytes, metadata) in a log shared by
// all fakes of a test, so the order of calls across nodes is visible, and answers what the test
// scripted for it (an empty answer by default). AgentSubscribeWrites streams the events the test
// pushes and counts its live subscriptions, which is how a test sees a subscription end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "network/grpc_service/configured_server.h"
#include "network/grpc_service/zududor_server.h"

namespace zududor::network::agent_gateway_service::testing {

using grpc_service::CallContext;
using grpc_service::Metadata;
using grpc_service::RpcResult;

struct NodeCall {
  std::string node;    // the fake's name
  std::string method;  // "AgentFork", "VectorSearch", ...
  std::string request;  // the request's serialized bytes
  Metadata metadata;
};

// The calls of every fake of one test, in the order they arrived.
class CallLog {
 public:
  void add(NodeCall call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<NodeCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> summary() const {
    std::vector<std::string> out;
    for (const auto& call : calls()) out.push_back(call.node + ":" + call.method);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<NodeCall> calls_;
};

class FakeAgentNode final : public grpc_service::ZududOrHandler {
 public:
  // The answer to one request: serialized response bytes, or a status.
  using Answer = std::function<std::expected<std::string, grpc::Status>(const std::string& request)>;

  FakeAgentNode(std::string name, std::shared_ptr<CallLog> log) : name_(std::move(name)), log_(std::move(log)) {}

  void answer(const std::string& method, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[method] = std::move(answer);
  }
  template <class M>
  void answer_with(const std::string& method, const M& response) {
    answer(method, [bytes = response.SerializeAsString()](const std::string&) { return bytes; });
  }
  void fail(const std::string& method, grpc::Status status) {
    answer(method, [status](const std::string&) -> std::expected<std::string, grpc::Status> {
      return std::unexpected(status);
    });
  }

#define ZUDUDOR_FAKE_AGENT_METHOD(Method, operation, Request, Response)   \
  RpcResult<Response> operation(CallContext& call, const Request& request) override { \
    return serve<Response>(#Method, call, request);                       \
  }
  ZUDUDOR_DATA_PLANE_UNARY_METHODS(ZUDUDOR_FAKE_AGENT_METHOD)
#undef ZUDUDOR_FAKE_AGENT_METHOD

  // ---- the write stream ----
  grpc::Status agent_subscribe_writes(CallContext& call, const AgentSubscribeWritesRequest& request,
                                      grpc_service::ServerWriter<AgentWriteEventProto>& events) override {
    log_->add({name_, "AgentSubscribeWrites", request.SerializeAsString(), call.metadata()});
    std::unique_lock lock(mu_);
    if (refuse_subscription_) return *refuse_subscription_;
    ++live_subscriptions_;
    changed_.notify_all();
    lock.unlock();
    struct Leave {
      FakeAgentNode& node;
      ~Leave() {
        std::lock_guard lock(node.mu_);
        --node.live_subscriptions_;
        node.changed_.notify_all();
      }
    } leave{*this};
    if (!events.open()) return grpc::Status::OK;
    std::size_t next = 0;
    for (;;) {
      lock.lock();
      const bool ready = changed_.wait(lock, call.stop_token(), [&] { return next < feed_.size(); });
      if (!ready) {
        lock.unlock();  // before `leave` takes it
        return grpc::Status::OK;
      }
      auto item = feed_[next++];
      lock.unlock();
      if (!item) return end_status_;
      if (!events.write(*item)) return grpc::Status::OK;
    }
  }
  // Every subscription, present and future, streams `event` after the ones pushed before.
  void push_event(AgentWriteEventProto event) {
    std::lock_guard lock(mu_);
    feed_.push_back(std::move(event));
    changed_.notify_all();
  }
  // Every subscription ends with `status` after the events pushed before.
  void end_streams(grpc::Status status) {
    std::lock_guard lock(mu_);
    end_status_ = std::move(status);
    feed_.push_back(std::nullopt);
    changed_.notify_all();
  }
  void refuse_subscriptions(grpc::Status status) {
    std::lock_guard lock(mu_);
    refuse_subscription_ = std::move(status);
  }
  // Waits until the number of open subscriptions is `count`; false after `patience`.
  bool wait_for_subscriptions(int count, std::chrono::seconds patience = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, patience, [&] { return live_subscriptions_ == count; });
  }

 private:
  template <class Response, class Request>
  RpcResult<Response> serve(const std::string& method, CallContext& call, const Request& request) {
    const std::string bytes = request.SerializeAsString();
    log_->add({name_, method, bytes, call.metadata()});
    Answer answer;
    {
      std::lock_guard lock(mu_);
      if (const auto it = answers_.find(method); it != answers_.end()) answer = it->second;
    }
    Response response;
    if (!answer) return response;
    auto answered = answer(bytes);
    if (!answered) return std::unexpected(answered.error());
    response.ParseFromString(*answered);
    return response;
  }

  std::string name_;
  std::shared_ptr<CallLog> log_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::map<std::string, Answer> answers_;
  std::deque<std::optional<AgentWriteEventProto>> feed_;  // std::nullopt: the end
  grpc::Status end_status_;
  std::optional<grpc::Status> refuse_subscription_;
  int live_subscriptions_ = 0;
};

// A FakeAgentNode served on a free loopback port.
struct ServedAgentNode {
  std::shared_ptr<FakeAgentNode> node;
  std::unique_ptr<grpc_service::RunningServer> server;

  ServedAgentNode(std::string name, std::shared_ptr<CallLog> log)
      : node(std::make_shared<FakeAgentNode>(std::move(name), std::move(log))) {
    auto configured = grpc_service::configured_server();
    auto running = configured.add_service(grpc_service::ZududOrServer(node, grpc_service::MessageLimits::unlimited()))
                       ? configured.start("127.0.0.1:0")
                       : std::unexpected(std::string("cannot add the service"));
    if (!running) {
      std::fprintf(stderr, "fake agent node: %s\n", running.error().c_str());
      std::abort();
    }
    server = std::move(*running);
  }
  ~ServedAgentNode() {
    if (server) server->shutdown();
  }
  // Without a scheme, as nodes register themselves.
  std::string address() const { return fmt::format("127.0.0.1:{}", server->port()); }
};

}  // namespace zududor::network::agent_gateway_service::testing
