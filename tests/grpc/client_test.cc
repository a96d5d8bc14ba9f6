// ZududOrClient: connecting, the answers it takes apart (against a scripted server that can
// answer anything), its size limits, and a channel that cannot take calls.
#include <gtest/gtest.h>

#include <future>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "grpc_test_support.h"
#include "network/grpc_service/channel_pool.h"
#include "network/grpc_service/codec.h"
#include "network/grpc_service/zududor_client.h"

namespace zududor::network::grpc_service {
namespace {

// A server that answers every call with a fixed script, whatever the request: these
// messages (raw bytes), then this status, with metadata in the headers and the trailers.
class ScriptedServer final : public grpc::CallbackGenericService {
 public:
  struct Script {
    std::vector<std::string> messages;
    grpc::Status status;
    bool send_headers = true;  // false: a trailers-only answer (no message may be sent)
  };

  // Takes the script by value, so the server owns the copy that its reactors read from.
  explicit ScriptedServer(Script script) : script_(std::move(script)) {}

  // gRPC asks for one reactor per call. The reactor never starts a read, which is why the request
  // has no influence on the answer. It owns itself from here on and refers to `script_`, so the
  // service has to outlive its calls.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    return new Reactor(context, script_);
  }

 private:
  // Drives one call as a chain of single operations: each completion starts the next one, so no
  // two writes overlap and no lock is needed.
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    // All buffers are built before the first operation starts. StartWrite keeps only a pointer to
    // its buffer, so `buffers_` must not grow once writing has begun.
    Reactor(grpc::GenericCallbackServerContext* context, const Script& script) : script_(script) {
      for (const auto& bytes : script.messages) {
        grpc::Slice slice(bytes);
        buffers_.emplace_back(&slice, 1);
      }
      // The initial metadata has to be added before it is sent, and the trailing metadata before
      // Finish. Without headers the call is finished straight from the constructor, and no
      // metadata is added.
      if (script.send_headers) {
        context->AddInitialMetadata("x-header", "h");
        context->AddTrailingMetadata("x-trailer", "t");
        StartSendInitialMetadata();
      } else {
        Finish(script.status);
      }
    }
    void OnSendInitialMetadataDone(bool ok) override { next(ok); }
    void OnWriteDone(bool ok) override { next(ok); }
    // The last reaction gRPC makes on a reactor, so nothing touches the object after it and it can
    // free itself.
    void OnDone() override { delete this; }

   private:
    // With two messages, the headers' completion writes buffer 0, that write's completion writes
    // buffer 1, and the next finds `sent_` at 2 and finishes. A failed operation goes to Finish as
    // well, because OnDone, and with it the delete, comes only after Finish.
    void next(bool ok) {
      if (ok && sent_ < buffers_.size()) {
        StartWrite(&buffers_[sent_++]);
        return;
      }
      Finish(script_.status);
    }
    const Script& script_;
    std::vector<grpc::ByteBuffer> buffers_;
    std::size_t sent_ = 0;
  };
  Script script_;
};

// A scripted server on a free loopback port, stopped when it goes out of scope.
class Scripted {
 public:
  // Port 0 lets the system choose a free port, and BuildAndStart stores the chosen one in `port_`.
  // The address is therefore known only after this constructor has run.
  explicit Scripted(ScriptedServer::Script script) : service_(std::move(script)) {
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(&service_);
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    // -1 lifts the server's own send limit, so that a refusal of an oversized answer can come only
    // from the client.
    builder.SetMaxSendMessageSize(-1);
    server_ = builder.BuildAndStart();
  }
  ~Scripted() { stop(); }

  // The deadline of now cancels calls still running instead of waiting for them. Resetting
  // `server_` makes a second call do nothing, which matters because the destructor stops again
  // after a test has already done so.
  void stop() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    server_.reset();
  }
  int port() const { return port_; }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Declared before `server_` and so destroyed after it: the server holds a plain pointer to the
  // registered service.
  ScriptedServer service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

std::string encoded(const google::protobuf::Message& message) { return *encode(message); }

TEST(Client, TakesAnswersApart) {
  VectorSampleResponse first;
  first.set_dim(3);
  VectorSampleResponse second;
  second.set_dim(4);
  const std::string undecodable("\x0a\x08\x01", 3);  // packed floats: 8 bytes announced, 1 given
  // The expected text comes from the decoder itself, so the case checks that the client passes the
  // decoder's error on unchanged, whatever its wording.
  const std::string undecodable_text = decode<VectorSampleResponse>(undecodable).error().to_string();
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    grpc::StatusCode code;
    std::string text;  // the error's text, or for OK the expected dim
  };
  const std::vector<Case> cases = {
      {"one message", {{encoded(first)}, grpc::Status::OK}, grpc::StatusCode::OK, "3"},
      {"two messages: the first counts", {{encoded(first), encoded(second)}, grpc::Status::OK}, grpc::StatusCode::OK, "3"},
      {"OK without a message", {{}, grpc::Status::OK}, grpc::StatusCode::INTERNAL, "Missing response message."},
      {"a message, then an error", {{encoded(first)}, grpc::Status(grpc::StatusCode::NOT_FOUND, "index 'v' not found")},
       grpc::StatusCode::NOT_FOUND, "index 'v' not found"},
      {"trailers only", {{}, grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "shard moved"), false},
       grpc::StatusCode::FAILED_PRECONDITION, "shard moved"},
      {"a message that does not decode", {{undecodable}, grpc::Status::OK}, grpc::StatusCode::INTERNAL, undecodable_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a server of its own, stopped at the end of the iteration.
    Scripted server(c.script);
    auto client = ZududOrClient::connect(server.address());
    ASSERT_TRUE(client.has_value()) << client.error().message;
    Metadata metadata;
    auto result = client->vector_sample({}, &metadata);
    if (c.code == grpc::StatusCode::OK) {
      ASSERT_TRUE(result.has_value()) << result.error().error_message();
      EXPECT_EQ(std::to_string(result->dim()), c.text);
      // Headers and trailers both reach the caller.
      EXPECT_EQ(metadata.count("x-header"), 1u);
      EXPECT_EQ(metadata.count("x-trailer"), 1u);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().error_code(), c.code);
      EXPECT_EQ(result.error().error_message(), c.text);
    }
  }
}

TEST(Client, FieldlessResponsesSkipUnknownFields) {
  const std::string unknown_fields("\x08\x01\x12\x02hi", 6);
  // The length is given explicitly so that the bytes are taken by count and not up to a
  // terminator. The call has to succeed although the response type has no place for these fields.
  Scripted server({{unknown_fields}, grpc::Status::OK});
  auto client = ZududOrClient::connect(server.address());
  ASSERT_TRUE(client.has_value());
  EXPECT_TRUE(client->vector_train({}).has_value());
}

// A VectorSampleResponse whose encoding is exactly `size` bytes (size well above 2^21).
VectorSampleResponse sample_of_size(std::size_t size) {
  // Packed floats take 1 + 4 (length) + 4f bytes; dim takes 1 + (1..3) bytes.
  for (std::uint32_t dim_bytes = 1; dim_bytes <= 3; ++dim_bytes) {
    // For 4194304 bytes, one dim byte leaves 4194297, which is no multiple of 4, and two leave
    // 4194296, which makes 1048574 floats. For 4194305 it takes three dim bytes to reach the same
    // 4194296.
    const std::size_t rest = size - 5 - (1 + dim_bytes);
    if (rest % 4 != 0) continue;
    VectorSampleResponse response;
    response.mutable_vectors()->Resize(static_cast<int>(rest / 4), 0.5f);
    // Varints hold 7 bits a byte: 1 takes one byte, 200 (over 127) takes two, and 20000 (over
    // 16383) takes three.
    response.set_dim(dim_bytes == 1 ? 1u : dim_bytes == 2 ? 200u : 20000u);
    return response;
  }
  // Reached when size % 4 is 2, since the three dim lengths cover only the other remainders. The
  // caller's check of the encoded length would catch the empty message.
  return {};
}

TEST(Client, ConnectedClientsRefuseAnswersOver4MiB) {
  // The limit itself and one byte more: the limit is inclusive, so only the second is refused.
  for (const std::size_t size : {kDefaultMaxDecodingBytes, kDefaultMaxDecodingBytes + 1}) {
    SCOPED_TRACE(size);
    const VectorSampleResponse response = sample_of_size(size);
    ASSERT_EQ(encoded_length(response), size);
    Scripted server({{encoded(response)}, grpc::Status::OK});
    const std::string address = server.address();
    auto client = ZududOrClient::connect(address);
    ASSERT_TRUE(client.has_value());
    auto result = client->vector_sample({});
    if (size == kDefaultMaxDecodingBytes) {
      ASSERT_TRUE(result.has_value()) << result.error().error_message();
      EXPECT_EQ(result->vectors_size(), response.vectors_size());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().error_code(), grpc::StatusCode::OUT_OF_RANGE);
      EXPECT_EQ(result.error().error_message(),
                "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
    }
    // The gateway's clients (a pool, both limits lifted) take both.
    ZududOrClient gateway_client(*channel_pool(address), MessageLimits::unlimited());
    // Success with the larger answer too shows that the refusal above came from the connected
    // client's limit and not from the server.
    EXPECT_TRUE(gateway_client.vector_sample({}).has_value());
  }
}

TEST(Client, RequestsOverTheEncodingLimitAreNotSent) {
  auto fake = std::make_shared<testing::FakeDataPlane>();
  // The server has no limits of its own, so the refusal below can only be the client's.
  ZududOrServer service(fake, MessageLimits::unlimited());
  auto server = testing::start_server({&service});
  auto endpoint = configured_endpoint(server.address());
  ZududOrClient client(std::make_shared<EndpointChannel>(*endpoint), MessageLimits{.max_decoding = {}, .max_encoding = 8});
  PutRequest put;
  // One byte of tag, one of length and ten of value make the 12 bytes in the error; the unset key
  // adds none.
  put.set_value("0123456789");
  auto result = client.put(put);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(result.error().error_message(),
            "Error, encoded message length too large: found 12 bytes, the limit is: 8 bytes");
  EXPECT_EQ(fake->log.size(), 0u);
  // An empty request encodes to 0 bytes and passes. Its log entry also proves that the fake
  // records calls, so the zero above means the first request never arrived.
  EXPECT_TRUE(client.put(PutRequest()).has_value());
  EXPECT_EQ(fake->log.size(), 1u);
}

// A channel whose every call is refused before it starts.
struct Refusing final : CallChannel {
  std::expected<std::shared_ptr<grpc::Channel>, ChannelRefusal> pick() override {
    return std::unexpected(ChannelRefusal{ChannelRefusal::Kind::NotReady, "the pool is closed"});
  }
};

TEST(Client, AChannelThatCannotTakeCalls) {
  ZududOrClient client(std::make_shared<Refusing>());
  auto result = client.get({});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(result.error().error_message(), "Service was not ready: the pool is closed");
  // A refused channel shows up when the stream is opened, as the result of the call itself, and
  // not later on a read.
  auto stream = client.agent_subscribe_writes({});
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().error_code(), grpc::StatusCode::UNKNOWN);
}

// Calls made side by side each get their own answer, in the order started, a call that could
// not start among them, whether one thread waits for them or a driver's threads take the
// answers; a set dropped before it waited ends its calls.
TEST(Client, CallsSideBySideAnswerInTheirPlaces) {
  VectorSampleResponse three;
  three.set_dim(3);
  Scripted answering({{encoded(three)}, grpc::Status::OK});
  Scripted failing({{}, grpc::Status(grpc::StatusCode::NOT_FOUND, "index 'v' not found")});
  auto good = ZududOrClient::connect(answering.address());
  auto bad = ZududOrClient::connect(failing.address());
  ASSERT_TRUE(good.has_value());
  ASSERT_TRUE(bad.has_value());
  const ZududOrClient refused(std::make_shared<Refusing>());
  const std::string path = ZududOrClient::path("VectorSample");
  EXPECT_EQ(path, "/zududor.ZududOr/VectorSample");

  const VectorSampleRequest request;
  CallDriver driver(2);
  for (const bool driven : {false, true}) {
    SCOPED_TRACE(driven ? "over a driver" : "waited for");
    // Sized before any call starts, because the calls write into these elements by reference and
    // the vectors must not reallocate meanwhile.
    std::vector<VectorSampleResponse> responses(4);
    std::vector<Metadata> metadata(4);
    auto calls = driven ? std::make_unique<UnaryCalls>(driver) : std::make_unique<UnaryCalls>();
    good->start(*calls, path, request, responses[0], &metadata[0]);
    bad->start(*calls, path, request, responses[1], &metadata[1]);
    // The refused call still takes its place in the set: its status is third, and the call started
    // after it stays fourth.
    refused.start(*calls, path, request, responses[2], &metadata[2]);
    good->start(*calls, path, request, responses[3], &metadata[3]);
    std::vector<grpc::Status> statuses;
    if (driven) {
      std::promise<std::vector<grpc::Status>> answered;
      // A driver's thread runs the callback, or then() itself when every call had already ended.
      UnaryCalls::then(std::move(calls),
                       [&](std::vector<grpc::Status> got) { answered.set_value(std::move(got)); });
      // Blocks until the callback has run, which keeps `answered`, captured by reference, alive
      // for as long as the callback needs it.
      statuses = answered.get_future().get();
    } else {
      statuses = calls->wait();
    }
    ASSERT_EQ(statuses.size(), 4u);
    EXPECT_TRUE(statuses[0].ok()) << statuses[0].error_message();
    EXPECT_EQ(responses[0].dim(), 3u);
    EXPECT_EQ(metadata[0].count("x-trailer"), 1u);
    EXPECT_EQ(statuses[1].error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(statuses[1].error_message(), "index 'v' not found");
    EXPECT_TRUE(metadata[1].empty()) << "response metadata is handed back on success only";
    EXPECT_EQ(statuses[2].error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(statuses[2].error_message(), "Service was not ready: the pool is closed");
    EXPECT_TRUE(statuses[3].ok()) << statuses[3].error_message();
    EXPECT_EQ(responses[3].dim(), 3u);
  }

  // A driven set of calls that all failed to start answers at once, on the calling thread.
  auto none = std::make_unique<UnaryCalls>(driver);
  VectorSampleResponse unused;
  refused.start(*none, path, request, unused);
  // A plain vector without a promise is enough here: the callback has run by the time then()
  // returns.
  std::vector<grpc::Status> at_once;
  UnaryCalls::then(std::move(none), [&](std::vector<grpc::Status> got) { at_once = std::move(got); });
  ASSERT_EQ(at_once.size(), 1u);
  EXPECT_EQ(at_once[0].error_code(), grpc::StatusCode::UNKNOWN);

  {
    UnaryCalls dropped;
    VectorSampleResponse first, second;
    good->start(dropped, path, request, first);
    bad->start(dropped, path, request, second);
  }
  // The client still takes calls after a set it had started calls in was dropped.
  EXPECT_TRUE(good->vector_sample({}).has_value());
}

TEST(Client, ConnectFailures) {
  Scripted stopped({{}, grpc::Status::OK});
  const int port = stopped.port();
  stopped.stop();  // nothing listens on `port` any more
  // Destination, message and cause. The first two do not parse as URIs. The third does but lacks a
  // scheme, which is reported as a transport error, the same message as for the last, where the
  // connection itself fails.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "invalid URI", "empty string"},
      {"http://no where:1", "invalid URI", "invalid uri character"},
      {"127.0.0.1:7379", "transport error", "invalid URL, scheme is missing"},
      {"http://127.0.0.1:" + std::to_string(port), "transport error", "cannot connect to 127.0.0.1:" + std::to_string(port)},
  };
  for (const auto& [destination, message, cause] : cases) {
    SCOPED_TRACE(destination);
    // The last case shows that connect() tries the connection itself: an unreachable server is an
    // error here and not on the first call.
    auto client = ZududOrClient::connect(destination);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().message, message);
    EXPECT_EQ(client.error().cause, cause);
  }
}

}  // namespace
}  // namespace zududor::network::grpc_service
