// Test support for the gRPC plumbing: servers on free loopback ports, fake handlers of the
// five services that record which operation ran, and raw calls that send any bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>

#include "network/grpc_service/agent_state_server.h"
#include "network/grpc_service/call_stream_server.h"
#include "network/grpc_service/cartograph_server.h"
#include "network/grpc_service/configured_server.h"
#include "network/grpc_service/raft_servers.h"
#include "network/grpc_service/zududor_server.h"

namespace zududor::network::grpc_service::testing {

inline constexpr auto kPatience = std::chrono::seconds(60);

// Polls `condition` until it holds or `kPatience` passes; true when it held.
template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A started server on 127.0.0.1 with the given services.
struct TestServer {
  std::unique_ptr<RunningServer> running;
  int port = 0;
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string target() const { return "127.0.0.1:" + std::to_string(port); }
};

inline TestServer start_server(const std::vector<const ServiceRoutes*>& services, int port = 0,
                               const ServerLimits& limits = {}) {
  auto server = configured_server();
  for (const ServiceRoutes* service : services) {
    auto added = server.add_service(*service);
    EXPECT_TRUE(added.has_value()) << added.error();
  }
  auto running = server.start("127.0.0.1:" + std::to_string(port), limits);
  EXPECT_TRUE(running.has_value()) << running.error();
  if (!running) return {};
  TestServer out;
  out.port = (*running)->port();
  out.running = std::move(*running);
  return out;
}

// The operations that ran, by name, in order.
class CallLog {
 public:
  void add(std::string operation) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(operation));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// What every fake unary operation does: record its name, then ask `hook` (when set) for a
// failure or to fill the response; the response stays default otherwise.
using UnaryHook = std::function<std::optional<grpc::Status>(std::string_view operation, CallContext& call,
                                                            const google::protobuf::Message& request,
                                                            google::protobuf::Message& response)>;

struct FakeBase {
  CallLog log;
  UnaryHook hook;

  template <class Response>
  RpcResult<Response> answer(const char* operation, CallContext& call, const google::protobuf::Message& request) {
    log.add(operation);
    Response response;
    if (hook) {
      if (auto failure = hook(operation, call, request, response)) return std::unexpected(*failure);
    }
    return response;
  }
};

#define ZUDUDOR_FAKE_OPERATION(Method, operation, Request, Response)                              \
  RpcResult<Response> operation(CallContext& call, const Request& request) override {              \
    return answer<Response>(#operation, call, request);                                            \
  }

// A stream script: what a fake streaming operation does with its writer.
template <class Item>
using StreamScript = std::function<grpc::Status(CallContext&, ServerWriter<Item>&)>;

struct FakeDataPlane : ZududOrHandler, FakeBase {
  ZUDUDOR_DATA_PLANE_UNARY_METHODS(ZUDUDOR_FAKE_OPERATION)
  StreamScript<AgentWriteEventProto> subscribe_script;
  grpc::Status agent_subscribe_writes(CallContext& call, const AgentSubscribeWritesRequest&,
                                      ServerWriter<AgentWriteEventProto>& events) override {
    log.add("agent_subscribe_writes");
    return subscribe_script ? subscribe_script(call, events) : grpc::Status::OK;
  }
};

#define ZUDUDOR_FAKE_ASYNC_OPERATION(Method, operation, Request, Response)                             \
  void operation(CallContext& call, const Request& request, UnaryCompletion<Response> done) override { \
    done(answer<Response>(#operation, call, request));                                                 \
  }

struct FakeRaft : RaftHandler, FakeBase {
  ZUDUDOR_RAFT_METHODS(ZUDUDOR_FAKE_ASYNC_OPERATION)
  ZUDUDOR_FAKE_ASYNC_OPERATION(ReadIndex, read_index, ReadIndexRequest, ReadIndexResponse)
};

#undef ZUDUDOR_FAKE_ASYNC_OPERATION

struct FakeCartograph : CartographHandler, FakeBase {
  ZUDUDOR_CARTOGRAPH_UNARY_METHODS(ZUDUDOR_FAKE_OPERATION)
  StreamScript<ShardEventProto> subscribe_script;
  grpc::Status subscribe_shard_events(CallContext& call, const SubscribeShardEventsRequest&,
                                      ServerWriter<ShardEventProto>& events) override {
    log.add("subscribe_shard_events");
    return subscribe_script ? subscribe_script(call, events) : grpc::Status::OK;
  }
};

struct FakeAgentState : AgentStateHandler, FakeBase {
  ZUDUDOR_AGENT_STATE_UNARY_METHODS(ZUDUDOR_FAKE_OPERATION)
  StreamScript<AgentWatchEventProto> watch_script;
  grpc::Status watch_prefix(CallContext& call, const AgentWatchPrefixRequest&,
                            ServerWriter<AgentWatchEventProto>& events) override {
    log.add("watch_prefix");
    return watch_script ? watch_script(call, events) : grpc::Status::OK;
  }
};

#undef ZUDUDOR_FAKE_OPERATION

// A fake behind each of the five services, and their frames, for one server that hosts them
// all, as a storage node in cluster mode hosts several.
struct AllServices {
  std::shared_ptr<FakeDataPlane> data_plane = std::make_shared<FakeDataPlane>();
  std::shared_ptr<FakeRaft> raft = std::make_shared<FakeRaft>();
  std::shared_ptr<FakeRaft> metadata_raft = std::make_shared<FakeRaft>();
  std::shared_ptr<FakeCartograph> cartograph = std::make_shared<FakeCartograph>();
  std::shared_ptr<FakeAgentState> agent_state = std::make_shared<FakeAgentState>();
  std::vector<std::unique_ptr<ServiceRoutes>> frames;

  AllServices() {
    frames.emplace_back(std::make_unique<ZududOrServer>(data_plane, MessageLimits::unlimited()));
    frames.emplace_back(std::make_unique<RaftServiceServer>(raft));
    frames.emplace_back(std::make_unique<MetadataRaftServiceServer>(metadata_raft));
    frames.emplace_back(std::make_unique<CartographServer>(cartograph));
    frames.emplace_back(std::make_unique<AgentStateServiceServer>(agent_state, MessageLimits::unlimited()));
  }

  std::vector<const ServiceRoutes*> routes() const {
    std::vector<const ServiceRoutes*> out;
    for (const auto& frame : frames) out.push_back(frame.get());
    return out;
  }

  // The operations that ran, over all five fakes.
  std::size_t calls_everywhere() const {
    return data_plane->log.size() + raft->log.size() + metadata_raft->log.size() + cartograph->log.size() +
           agent_state->log.size();
  }
};

// A Ping answer carrying `text`.
inline PingResponse pong(std::string text) {
  PingResponse response;
  response.set_message(std::move(text));
  return response;
}

// The outcome of a raw call.
struct RawOutcome {
  grpc::Status status;
  std::vector<std::string> messages;
  std::multimap<std::string, std::string> metadata;  // headers and trailers
};

// Sends `messages` (raw bytes, each one gRPC message) on `path` with the request headers
// `headers`, then ends the request (unless `end_request` is false: the server then ends the
// call), and collects every answer message. With `compression` set, requests go out
// compressed.
inline RawOutcome raw_call(const std::string& target, const std::string& path, const std::vector<std::string>& messages,
                           std::optional<grpc_compression_algorithm> compression = std::nullopt,
                           const std::multimap<std::string, std::string>& headers = {}, bool end_request = true) {
  struct Reactor : grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
    std::vector<grpc::ByteBuffer> requests;
    std::size_t next = 0;
    bool end_request = true;
    grpc::ByteBuffer incoming;
    RawOutcome outcome;
    grpc::ClientContext context;
    bool headers = false;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;

    void write_next() {
      if (next == requests.size()) {
        if (end_request) StartWritesDone();
        return;
      }
      StartWrite(&requests[next++]);
    }
    void OnWriteDone(bool ok) override {
      if (ok) write_next();
    }
    void OnReadInitialMetadataDone(bool ok) override { headers = ok; }
    void OnReadDone(bool ok) override {
      if (!ok) return;
      grpc::Slice slice;
      (void)incoming.DumpToSingleSlice(&slice);
      outcome.messages.emplace_back(reinterpret_cast<const char*>(slice.begin()), slice.size());
      StartRead(&incoming);
    }
    void OnDone(const grpc::Status& status) override {
      std::lock_guard lock(mu);
      outcome.status = status;
      const auto copy = [&](const auto& from) {
        for (const auto& [k, v] : from) outcome.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      };
      if (headers) copy(context.GetServerInitialMetadata());
      copy(context.GetServerTrailingMetadata());
      done = true;
      cv.notify_all();
    }
  };
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  Reactor reactor;
  reactor.end_request = end_request;
  if (compression) reactor.context.set_compression_algorithm(*compression);
  for (const auto& [name, value] : headers) reactor.context.AddMetadata(name, value);
  for (const auto& bytes : messages) {
    grpc::Slice slice(bytes);
    reactor.requests.emplace_back(&slice, 1);
  }
  stub.PrepareBidiStreamingCall(&reactor.context, path, grpc::StubOptions(), &reactor);
  reactor.write_next();
  reactor.StartRead(&reactor.incoming);
  reactor.StartCall();
  std::unique_lock lock(reactor.mu);
  reactor.cv.wait(lock, [&] { return reactor.done; });
  return std::move(reactor.outcome);
}

// The status of one unary call of `path` with the raw message `request` through `channel`,
// given up after `deadline`.
inline grpc::Status unary_status(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                                 const std::string& request, std::chrono::milliseconds deadline) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  grpc::Slice slice(request);
  const grpc::ByteBuffer message(&slice, 1);
  grpc::ByteBuffer response;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<grpc::Status> outcome;
  stub.UnaryCall(&context, path, grpc::StubOptions(), &message, &response, [&](grpc::Status status) {
    std::lock_guard lock(mu);
    outcome = std::move(status);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return outcome.has_value(); });
  return *outcome;
}

// A channel with a connection of its own: channels of one process otherwise share theirs.
inline std::shared_ptr<grpc::Channel> fresh_channel(const std::string& target) {
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), arguments);
}

// The bytes of one message of any size that every request type decodes: an unknown
// length-delimited field (number 15) padded so that the whole message is `size` bytes.
inline std::string padding_message(std::size_t size) {
  const auto varint_length = [](std::size_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
      v >>= 7;
      ++n;
    }
    return n;
  };
  std::size_t payload = size - 2;
  while (1 + varint_length(payload) + payload > size) --payload;
  std::string out(1, static_cast<char>((15 << 3) | 2));
  for (std::size_t v = payload; ; v >>= 7) {
    if (v < 0x80) {
      out.push_back(static_cast<char>(v));
      break;
    }
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
  }
  out.append(payload, 'x');
  return out;
}

// A StreamedCall numbered `id` of `path` with the raw request `request`, encoded, for a call
// stream ("/zududor.CallStreams/Open").
inline std::string carried_call(std::uint64_t id, const std::string& path, const std::string& request = "",
                                const std::vector<std::pair<std::string, std::string>>& metadata = {}) {
  StreamedCall call;
  call.set_id(id);
  call.set_path(path);
  call.set_request(request);
  for (const auto& [name, value] : metadata) {
    StreamedHeader* header = call.add_metadata();
    header->set_name(name);
    header->set_value(value);
  }
  return call.SerializeAsString();
}

// The answers of a call stream by id, once the stream has said first (id 0, OK) that it
// carries calls.
inline std::map<std::uint64_t, StreamedAnswer> carried_answers(const RawOutcome& outcome) {
  std::map<std::uint64_t, StreamedAnswer> answers;
  EXPECT_FALSE(outcome.messages.empty());
  for (std::size_t i = 0; i < outcome.messages.size(); ++i) {
    StreamedAnswer answer;
    EXPECT_TRUE(answer.ParseFromString(outcome.messages[i]));
    if (i == 0) {
      EXPECT_EQ(answer.id(), 0u);
      EXPECT_EQ(answer.code(), 0);
      continue;
    }
    EXPECT_TRUE(answers.emplace(answer.id(), answer).second) << "answered twice: " << answer.id();
  }
  return answers;
}

}  // namespace zududor::network::grpc_service::testing
