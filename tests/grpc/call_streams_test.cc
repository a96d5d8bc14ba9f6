// The client's call streams: point calls of a driven set go on a stream once one is ready and
// end as their unary calls would; calls before that, and to a server without the service, go
// on their own; a stream that ends fails the calls it carried and is opened again. Against the
// server's call streams, and against a scripted one for the answers a correct server never
// sends.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "grpc_test_support.h"
#include "network/grpc_service/call_stream_server.h"
#include "network/grpc_service/call_streams.h"
#include "network/grpc_service/client_call.h"
#include "network/grpc_service/codec.h"
#include "network/grpc_service/zududor_client.h"

namespace zududor::network::grpc_service {
namespace {

using testing::eventually;

// A channel that counts its picks: one for each call that goes on its own and each stream
// opened, none for a call carried on a stream.
class CountingChannel final : public CallChannel {
 public:
  explicit CountingChannel(const std::string& address)
      : inner_(std::make_shared<EndpointChannel>(*configured_endpoint(address))) {}
  std::expected<std::shared_ptr<grpc::Channel>, ChannelRefusal> pick() override {
    ++picks_;
    return inner_->pick();
  }
  int picks() const { return picks_; }

 private:
  std::shared_ptr<CallChannel> inner_;
  std::atomic<int> picks_ = 0;
};

// One call sent in a set of its own; the response lands here.
template <class Response>
struct Sent {
  Response response;
  Metadata metadata;
  std::promise<grpc::Status> answered;
  std::shared_future<grpc::Status> answer = answered.get_future().share();

  grpc::Status status() const {
    if (answer.wait_for(testing::kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the call was never answered";
      std::abort();  // the set still writes into this
    }
    return answer.get();
  }
};

GetRequest get_request(const std::string& key) {
  GetRequest request;
  request.set_key(key);
  return request;
}

class CallStreamsClient : public ::testing::Test {
 protected:
  // Starts the node: the fake services, with the call streams unless `streams` is false.
  void start_node(bool streams = true, int port = 0) {
    std::vector<const ServiceRoutes*> routes = services_.routes();
    if (streams) routes.push_back(&streams_service_);
    server_ = testing::start_server(routes, port);
    ASSERT_NE(server_.port, 0);
  }

  // A client of the node over `channel_`, with one call stream.
  ZududOrClient client(MessageLimits limits = MessageLimits::unlimited()) {
    channel_ = std::make_shared<CountingChannel>(server_.address());
    return ZududOrClient(channel_, limits).with_call_streams(1);
  }

  // Sends one call of `method` through `client` in a set over the driver, as the gateway does.
  template <class Response, class Request>
  std::unique_ptr<Sent<Response>> send(const ZududOrClient& client, const char* method, const Request& request,
                                       const Metadata& request_metadata = {}) {
    auto sent = std::make_unique<Sent<Response>>();
    auto calls = std::make_unique<UnaryCalls>(driver_);
    client.start(*calls, ZududOrClient::path(method), request, sent->response, &sent->metadata, request_metadata);
    UnaryCalls::then(std::move(calls), [answered = &sent->answered](std::vector<grpc::Status> statuses) {
      answered->set_value(std::move(statuses.front()));
    });
    return sent;
  }
  std::unique_ptr<Sent<GetResponse>> get(const ZududOrClient& client, const std::string& key,
                                         const Metadata& request_metadata = {}) {
    return send<GetResponse>(client, "Get", get_request(key), request_metadata);
  }

  // Makes `client` open its stream with a first call (which goes on its own) and waits until
  // the stream is ready.
  void open_stream(const ZududOrClient& client) {
    ASSERT_TRUE(get(client, "warm-up")->status().ok());
    ASSERT_TRUE(eventually([&] { return client.call_streams()->ready_streams() == 1; }));
  }

  // Set by the fake's hook to hold Gets of the key "hold" until the test lets them go.
  void hold_gets() {
    services_.data_plane->hook = [release = release_.get_future().share()](
                                     std::string_view, CallContext&, const google::protobuf::Message& request,
                                     google::protobuf::Message&) -> std::optional<grpc::Status> {
      const auto* get = dynamic_cast<const GetRequest*>(&request);
      if (get != nullptr && get->key() == "hold") release.wait();
      return std::nullopt;
    };
  }

  // Lets the held calls go when it goes.
  struct ReleaseAtExit {
    CallStreamsClient& test;
    ~ReleaseAtExit() { test.release(); }
  };

  void TearDown() override { release(); }
  void release() {
    if (std::exchange(released_, true)) return;
    release_.set_value();
  }

  CallDriver driver_{2};
  std::promise<void> release_;
  bool released_ = false;
  testing::AllServices services_;
  ServiceRoutes streams_service_ = call_streams_service();
  testing::TestServer server_;
  std::shared_ptr<CountingChannel> channel_;
};

TEST_F(CallStreamsClient, CarriesPointCallsWithTheirMetadataOnceAStreamIsReady) {
  services_.data_plane->hook = [](std::string_view, CallContext& call, const google::protobuf::Message& request,
                                  google::protobuf::Message& response) -> std::optional<grpc::Status> {
    const auto tag = call.metadata().find("x-call");
    call.add_response_metadata("x-echo", tag == call.metadata().end() ? "none" : tag->second);
    if (auto* answer = dynamic_cast<GetResponse*>(&response)) {
      answer->set_found(true);
      answer->set_value("value of " + static_cast<const GetRequest&>(request).key());
    }
    return std::nullopt;
  };
  start_node();
  const ZududOrClient node = client();
  const auto check = [](Sent<GetResponse>& sent, int i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(sent.status().ok()) << sent.status().error_message();
    EXPECT_EQ(sent.response.value(), "value of k" + std::to_string(i));
    ASSERT_EQ(sent.metadata.count("x-echo"), 1u);
    EXPECT_EQ(sent.metadata.find("x-echo")->second, std::to_string(i));
  };

  // No stream is ready: the first call goes on its own, beside the stream it starts opening.
  check(*get(node, "k0", {{"x-call", "0"}}), 0);
  EXPECT_EQ(channel_->picks(), 2);
  ASSERT_TRUE(eventually([&] { return node.call_streams()->ready_streams() == 1; }));

  // Sent together on the stream, answered in any order, each to its own call.
  std::vector<std::unique_ptr<Sent<GetResponse>>> sent;
  for (int i = 1; i <= 8; ++i) sent.push_back(get(node, "k" + std::to_string(i), {{"x-call", std::to_string(i)}}));
  for (int i = 1; i <= 8; ++i) check(*sent[i - 1], i);
  EXPECT_EQ(channel_->picks(), 2);
  EXPECT_EQ(services_.data_plane->log.size(), 9u);

  // A method other than the point calls goes on its own, and so does a point call longer than
  // a stream carries.
  EXPECT_TRUE(send<PingResponse>(node, "Ping", PingRequest())->status().ok());
  EXPECT_EQ(channel_->picks(), 3);
  const auto long_one = get(node, std::string(CallStreams::kMaxRequestBytes, 'k'));
  ASSERT_TRUE(long_one->status().ok()) << long_one->status().error_message();
  EXPECT_EQ(channel_->picks(), 4);
}

TEST_F(CallStreamsClient, StatusesComeBackAsFromTheUnaryCall) {
  services_.data_plane->hook = [](std::string_view, CallContext& call, const google::protobuf::Message& request,
                                  google::protobuf::Message&) -> std::optional<grpc::Status> {
    const std::string& key = static_cast<const GetRequest&>(request).key();
    call.add_response_metadata("x-leader", "3");
    if (key == "missing") return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such key");
    if (key == "moved") return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "shard 3 moved: epoch 7");
    if (key == "stopping") return service_shutting_down();
    return std::nullopt;  // an empty response: it encodes to no bytes at all
  };
  start_node();
  const ZududOrClient node = client();
  open_stream(node);
  const ZududOrClient unary(std::make_shared<EndpointChannel>(*configured_endpoint(server_.address())),
                            MessageLimits::unlimited());
  struct Case {
    std::string key;
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", grpc::StatusCode::OK, ""},
      {"missing", grpc::StatusCode::NOT_FOUND, "no such key"},
      {"moved", grpc::StatusCode::FAILED_PRECONDITION, "shard 3 moved: epoch 7"},
      {"stopping", grpc::StatusCode::UNAVAILABLE, "the service is shutting down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto streamed = get(node, c.key);
    const grpc::Status status = streamed->status();
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    // The response metadata comes back with a success only, as from a unary call.
    EXPECT_EQ(streamed->metadata.count("x-leader"), c.code == grpc::StatusCode::OK ? 1u : 0u);
    Metadata unary_metadata;
    const auto direct = unary.get(get_request(c.key), &unary_metadata);
    const grpc::Status direct_status = direct ? grpc::Status::OK : direct.error();
    EXPECT_EQ(direct_status.error_code(), status.error_code());
    EXPECT_EQ(direct_status.error_message(), status.error_message());
    EXPECT_EQ(never_sent(direct_status), never_sent(status));
    if (direct) {
      EXPECT_EQ(direct->found(), streamed->response.found());
    }
  }
  EXPECT_EQ(channel_->picks(), 2);  // the warm-up call and the stream
}

TEST_F(CallStreamsClient, TheClientsSizeLimitsApplyOnTheStream) {
  // Answers a Get with a value as long as its key says.
  services_.data_plane->hook = [](std::string_view, CallContext&, const google::protobuf::Message& request,
                                  google::protobuf::Message& response) -> std::optional<grpc::Status> {
    if (auto* answer = dynamic_cast<GetResponse*>(&response)) {
      answer->set_found(true);
      answer->set_value(std::string(std::stoul(static_cast<const GetRequest&>(request).key()), 'v'));
    }
    return std::nullopt;
  };
  start_node();
  const ZududOrClient node = client(MessageLimits{.max_decoding = 100, .max_encoding = 50});
  ASSERT_TRUE(get(node, "1")->status().ok());
  ASSERT_TRUE(eventually([&] { return node.call_streams()->ready_streams() == 1; }));

  // found (2 bytes), the value's tag and length (2), and the value: 96 bytes make 100.
  GetResponse at_limit;
  at_limit.set_found(true);
  at_limit.set_value(std::string(96, 'v'));
  ASSERT_EQ(encoded_length(at_limit), 100u);
  auto fits = get(node, "96");
  ASSERT_TRUE(fits->status().ok()) << fits->status().error_message();
  EXPECT_EQ(fits->response.value().size(), 96u);
  const grpc::Status too_long = get(node, "97")->status();
  EXPECT_EQ(too_long.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(too_long.error_message(),
            "Error, decoded message length too large: found 101 bytes, the limit is: 100 bytes");

  // A request over the encoding limit is refused before anything is sent.
  PutRequest put;
  put.set_key("k");
  put.set_value(std::string(60, 'x'));
  const grpc::Status refused = send<PutResponse>(node, "Put", put)->status();
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(refused.error_message(), "Error, encoded message length too large: found 65 bytes, the limit is: 50 bytes");
  EXPECT_EQ(services_.data_plane->log.size(), 3u);  // the three Gets
  EXPECT_EQ(channel_->picks(), 2);
}

TEST_F(CallStreamsClient, WithoutTheServiceEveryCallGoesOnItsOwn) {
  start_node(/*streams=*/false);
  const ZududOrClient node = client();
  const auto began = std::chrono::steady_clock::now();
  int calls = 0;
  for (; calls < 5; ++calls) ASSERT_TRUE(get(node, "k")->status().ok());
  EXPECT_EQ(node.call_streams()->ready_streams(), 0u);
  // The stream the first call opened was refused: no other opens within the pause.
  if (std::chrono::steady_clock::now() - began < CallStreams::kRetryPause) {
    EXPECT_EQ(channel_->picks(), calls + 1);
  }
  // After the pause a call tries again.
  ASSERT_TRUE(eventually([&] {
    EXPECT_TRUE(get(node, "k")->status().ok());
    ++calls;
    return channel_->picks() > calls + 1;
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - began, CallStreams::kRetryPause);
  EXPECT_EQ(node.call_streams()->ready_streams(), 0u);
  EXPECT_EQ(services_.data_plane->log.size(), static_cast<std::size_t>(calls));
}

TEST_F(CallStreamsClient, AStreamCutUnderCallsFailsThemAndIsOpenedAgain) {
  hold_gets();
  start_node();
  const ZududOrClient node = client();
  open_stream(node);
  std::vector<std::unique_ptr<Sent<GetResponse>>> held;
  for (int i = 0; i < 3; ++i) held.push_back(get(node, "hold"));
  ASSERT_TRUE(eventually([&] { return services_.data_plane->log.size() == 4; }));
  EXPECT_EQ(channel_->picks(), 2);

  node.call_streams()->cancel();
  for (const auto& sent : held) {
    const grpc::Status status = sent->status();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_TRUE(status.error_message().starts_with("the call stream to the node ended: status: Cancelled"))
        << status.error_message();
    EXPECT_FALSE(never_sent(status));  // the node may have done them
  }
  release();

  // The next call goes on its own while the stream opens again, later ones on the new stream.
  EXPECT_TRUE(get(node, "k")->status().ok());
  EXPECT_EQ(channel_->picks(), 4);
  ASSERT_TRUE(eventually([&] { return node.call_streams()->ready_streams() == 1; }));
  EXPECT_TRUE(get(node, "k")->status().ok());
  EXPECT_EQ(channel_->picks(), 4);
}

TEST_F(CallStreamsClient, AServerRestartedOnItsPortIsReachedThroughANewStream) {
  start_node();
  const ZududOrClient node = client();
  open_stream(node);
  const int port = server_.port;
  server_.running.reset();
  ASSERT_TRUE(eventually([&] { return node.call_streams()->ready_streams() == 0; }));
  start_node(/*streams=*/true, port);
  ASSERT_TRUE(eventually([&] { return get(node, "k")->status().ok() && node.call_streams()->ready_streams() == 1; }));
  const int picks = channel_->picks();
  EXPECT_TRUE(get(node, "k")->status().ok());
  EXPECT_EQ(channel_->picks(), picks);
}

// A server that stops cancels the calls completing on its queues and waits for them, as it
// waits for a set whose unary call borrowed its queue: the call the same set has on a stream
// (which completes elsewhere) must end then too, or the server would wait for its answer.
TEST_F(CallStreamsClient, AServerStoppingEndsTheSetsOfItsQueuesWithTheirStreamedCalls) {
  hold_gets();
  start_node();
  const ZududOrClient node = client();
  open_stream(node);  // before the other server exists: the stream completes elsewhere

  auto raft = std::make_shared<testing::FakeRaft>();
  RaftServiceServer raft_routes(raft);
  testing::TestServer other = testing::start_server({&raft_routes});
  ASSERT_NE(other.port, 0);
  // Whatever happens, the held call is let go before the other server is destroyed.
  const ReleaseAtExit release_first{*this};
  auto held = std::make_shared<GetResponse>();
  auto ping = std::make_shared<PingResponse>();
  std::promise<std::vector<grpc::Status>> answered;
  // Runs on the other server's queue thread, so the set's unary Ping borrows that queue.
  raft->hook = [&](std::string_view, CallContext&, const google::protobuf::Message&,
                   google::protobuf::Message&) -> std::optional<grpc::Status> {
    auto calls = std::make_unique<UnaryCalls>(driver_);
    node.start(*calls, ZududOrClient::path("Get"), get_request("hold"), *held);
    node.start(*calls, ZududOrClient::path("Ping"), PingRequest(), *ping);
    UnaryCalls::then(std::move(calls), [&answered, held, ping](std::vector<grpc::Status> statuses) {
      answered.set_value(std::move(statuses));
    });
    return std::nullopt;
  };
  EndpointChannel to_other(*configured_endpoint(other.address()));
  RequestVoteResponse vote;
  ASSERT_TRUE(
      unary_call(to_other, "/zududor.RaftService/RequestVote", RequestVoteRequest(), vote, MessageLimits{}).ok());
  ASSERT_TRUE(eventually([&] { return services_.data_plane->log.size() == 3; }));  // with the warm-up call
  EXPECT_EQ(channel_->picks(), 3);  // the warm-up call, the stream and the Ping

  auto stopped = std::async(std::launch::async, [&] { other.running.reset(); });
  auto statuses = answered.get_future();
  ASSERT_EQ(statuses.wait_for(testing::kPatience), std::future_status::ready);
  const std::vector<grpc::Status> ended = statuses.get();
  EXPECT_EQ(ended[0].error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(ended[0].error_message().starts_with("the call stream to the node ended:")) << ended[0].error_message();
  EXPECT_EQ(stopped.wait_for(testing::kPatience), std::future_status::ready);
}

// A call-stream server the test scripts: each stream says first that it carries calls, records
// the numbers of the calls it reads, and sends what the test gives it, raw, or ends.
class ScriptedStreams final : public grpc::CallbackGenericService {
 public:
  ScriptedStreams() {
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(this);
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    server_ = builder.BuildAndStart();
  }
  ~ScriptedStreams() override { server_->Shutdown(std::chrono::system_clock::now()); }

  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::uint64_t> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Sends `message` on the latest stream.
  void send(const google::protobuf::Message& message) { send(message.SerializeAsString()); }
  void send(std::string bytes) {
    std::lock_guard lock(mutex_);
    if (latest_ != nullptr) latest_->send(std::move(bytes));
  }
  // Ends the latest stream with `status`, once what was sent has gone out.
  void end(grpc::Status status) {
    std::lock_guard lock(mutex_);
    if (latest_ != nullptr) latest_->end(std::move(status));
  }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new Stream(*this);
  }

 private:
  class Stream final : public grpc::ServerGenericBidiReactor {
   public:
    explicit Stream(ScriptedStreams& owner) : owner_(owner) {
      {
        std::lock_guard lock(owner_.mutex_);
        owner_.latest_ = this;
      }
      send(StreamedAnswer().SerializeAsString());
      StartRead(&incoming_);
    }

    void send(std::string bytes) {
      grpc::ByteBuffer* next = nullptr;
      {
        std::lock_guard lock(mutex_);
        if (end_) return;
        grpc::Slice slice(bytes);
        outgoing_.emplace_back(&slice, 1);
        if (writing_) return;
        writing_ = true;
        next = &outgoing_.front();
      }
      StartWrite(next);
    }
    void end(grpc::Status status) {
      std::unique_lock lock(mutex_);
      if (end_) return;
      end_ = std::move(status);
      maybe_finish(lock);
    }

    void OnReadDone(bool ok) override {
      if (!ok) return end(grpc::Status::OK);
      grpc::Slice slice;
      (void)incoming_.DumpToSingleSlice(&slice);
      StreamedCall call;
      if (call.ParseFromArray(slice.begin(), static_cast<int>(slice.size())) && call.id() != 0) {
        std::lock_guard lock(owner_.mutex_);
        owner_.calls_.push_back(call.id());
      }
      StartRead(&incoming_);
    }
    void OnWriteDone(bool ok) override {
      std::unique_lock lock(mutex_);
      outgoing_.pop_front();
      if (ok && !outgoing_.empty()) {
        grpc::ByteBuffer* next = &outgoing_.front();
        lock.unlock();
        StartWrite(next);
        return;
      }
      outgoing_.clear();
      writing_ = false;
      maybe_finish(lock);
    }
    void OnDone() override {
      {
        std::lock_guard lock(owner_.mutex_);
        if (owner_.latest_ == this) owner_.latest_ = nullptr;
      }
      delete this;
    }

   private:
    void maybe_finish(std::unique_lock<std::mutex>& lock) {
      if (!end_ || writing_ || finished_) return;
      finished_ = true;
      const grpc::Status status = *end_;
      lock.unlock();
      Finish(status);
    }

    ScriptedStreams& owner_;
    grpc::ByteBuffer incoming_;
    std::mutex mutex_;
    std::deque<grpc::ByteBuffer> outgoing_;
    std::optional<grpc::Status> end_;
    bool writing_ = false;
    bool finished_ = false;
  };

  mutable std::mutex mutex_;
  std::vector<std::uint64_t> calls_;
  Stream* latest_ = nullptr;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

StreamedAnswer answer(std::uint64_t id, grpc::StatusCode code, std::string message = "") {
  StreamedAnswer answer;
  answer.set_id(id);
  answer.set_code(code);
  answer.set_message(std::move(message));
  return answer;
}

class CallStreamsScripted : public ::testing::Test {
 protected:
  // Starts a Ping on `streams`: its outcome, or nothing when no stream took it.
  static std::optional<std::future<StreamedOutcome>> carry(CallStreams& streams) {
    auto promise = std::make_shared<std::promise<StreamedOutcome>>();
    auto future = promise->get_future();
    std::string request = "ping";
    CallStreams::Done done = [promise](StreamedOutcome outcome) { promise->set_value(std::move(outcome)); };
    if (!streams.start(ZududOrClient::path("Ping"), std::move(request), {}, std::move(done))) {
      // Nothing was taken: the caller sends the call some other way.
      EXPECT_EQ(request, "ping");
      EXPECT_TRUE(static_cast<bool>(done));
      return std::nullopt;
    }
    return future;
  }

  static StreamedOutcome outcome(std::future<StreamedOutcome>& future) {
    if (future.wait_for(testing::kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the call was never answered";
      std::abort();
    }
    return future.get();
  }

  // Opens the stream of `streams` and waits until it is ready.
  static void open(CallStreams& streams) {
    EXPECT_FALSE(carry(streams).has_value());
    ASSERT_TRUE(eventually([&] { return streams.ready_streams() == 1; }));
  }

  ScriptedStreams server_;
  CallStreams streams_{std::make_shared<EndpointChannel>(*configured_endpoint(server_.address())), 1};
};

TEST_F(CallStreamsScripted, AnswersThatFitNoCallAreDroppedAndOneThatDoesNotDecodeEndsTheStream) {
  open(streams_);
  auto first = carry(streams_);
  auto second = carry(streams_);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(eventually([&] { return server_.calls().size() == 2; }));
  const std::vector<std::uint64_t> ids = server_.calls();

  server_.send(answer(ids[1] + 100, grpc::StatusCode::OK));
  server_.send(answer(0, grpc::StatusCode::UNIMPLEMENTED));
  StreamedAnswer refused = answer(ids[0], grpc::StatusCode::NOT_FOUND, "gone");
  StreamedHeader* header = refused.add_metadata();
  header->set_name("x-leader");
  header->set_value("2");
  server_.send(refused);
  const StreamedOutcome answered = outcome(*first);
  EXPECT_EQ(answered.status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(answered.status.error_message(), "gone");
  EXPECT_EQ(answered.metadata, (Metadata{{"x-leader", "2"}}));

  server_.send(std::string("\xff"));  // no StreamedAnswer: a key cut short
  const StreamedOutcome lost = outcome(*second);
  EXPECT_EQ(lost.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(lost.status.error_message().starts_with("the call stream to the node ended: status: Cancelled"))
      << lost.status.error_message();
  EXPECT_EQ(streams_.ready_streams(), 0u);
}

TEST_F(CallStreamsScripted, TheEndOfAStreamFailsItsPendingCalls) {
  struct Case {
    const char* name;
    grpc::Status end;
    std::string message;  // of the calls' UNAVAILABLE
    bool never_sent;
  };
  const std::vector<Case> cases = {
      // The server answers every call it read before it ends a stream for stopping.
      {"the server stops", service_shutting_down(), "the service is shutting down", true},
      {"any other end", grpc::Status(grpc::StatusCode::INTERNAL, "boom"),
       "the call stream to the node ended: status: Internal, message: \"boom\"", false},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream ended before is opened again at once: it had been ready.
    open(streams_);
    auto pending = carry(streams_);
    ASSERT_TRUE(pending);
    ++sent;
    ASSERT_TRUE(eventually([&] { return server_.calls().size() == sent; }));
    server_.end(c.end);
    const StreamedOutcome lost = outcome(*pending);
    EXPECT_EQ(lost.status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(lost.status.error_message(), c.message);
    EXPECT_EQ(never_sent(lost.status), c.never_sent);
    EXPECT_EQ(streams_.ready_streams(), 0u);
  }
}

}  // namespace
}  // namespace zududor::network::grpc_service
