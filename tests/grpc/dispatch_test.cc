// Server dispatch through real gRPC: routing by exact path, the refusals of the dispatcher,
// size limits, and the handler's answer reaching the client unchanged.
#include <atomic>
#include <cctype>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "grpc_test_support.h"
#include "network/grpc_service/call_stream_server.h"
#include "network/grpc_service/codec.h"

namespace zududor::network::grpc_service {
namespace {

using testing::raw_call;
using testing::RawOutcome;

// The operation name of a method: snake case, with the keyword "delete" written delete_.
std::string operation_of(const std::string& method) {
  // An underscore goes in before each capital except one that starts the name, so
  // "AgentSubscribeWrites" becomes "agent_subscribe_writes". Capitals in a row are split one by
  // one: "GetX" gives "get_x". The result has to match the names the fakes log, which are the C++
  // method names.
  std::string out;
  for (const char c : method) {
    // The cast to unsigned char is required: std::isupper and std::tolower have undefined
    // behaviour for a negative char.
    if (std::isupper(static_cast<unsigned char>(c))) {
      if (!out.empty()) out.push_back('_');
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else {
      out.push_back(c);
    }
  }
  return out == "delete" ? "delete_" : out;
}

// One server hosting all five services, as a storage node in cluster mode hosts several.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::start_server(services_.routes());
    // start_server returns port 0 when the server did not start. A fatal failure in SetUp makes
    // gtest skip the test body, so no case calls a server that is not there.
    ASSERT_NE(server_.port, 0);
  }

  RawOutcome call(const std::string& path, const std::vector<std::string>& messages) {
    return raw_call(server_.target(), path, messages);
  }

  // Members are destroyed in reverse order, so server_ goes first, while the fakes and frames it
  // was started with still exist.
  testing::AllServices services_;
  testing::TestServer server_;
};

TEST_F(Dispatch, EveryMethodOfEveryServiceReachesItsOperation) {
  // Each service has a fake of its own, including the two Raft services that share a handler type.
  // A call routed to the wrong service therefore shows up in the wrong log.
  const std::vector<std::pair<const char*, testing::FakeBase*>> services = {
      {"ZududOr", services_.data_plane.get()},
      {"RaftService", services_.raft.get()},
      {"MetadataRaftService", services_.metadata_raft.get()},
      {"Cartograph", services_.cartograph.get()},
      {"AgentStateService", services_.agent_state.get()}};
  // Any generated message leads to the descriptor of the .proto file that defines it. All five
  // services are looked up in that one file, so the loop below follows the definition and not a
  // list kept by hand.
  const auto* file = GetRequest::descriptor()->file();
  int methods = 0;
  for (const auto& [name, fake] : services) {
    const auto* service = file->FindServiceByName(name);
    ASSERT_NE(service, nullptr) << name;
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* method = service->method(i);
      const std::string path = "/zududor." + std::string(name) + "/" + method->name();
      SCOPED_TRACE(path);
      // A message frame of length 0 is a complete request with every field at its default. A
      // duplex method (AppendEntriesStream) hands each request to the operation of the unary
      // method whose messages it carries, and answers each.
      const bool duplex = method->client_streaming();
      const RawOutcome outcome = call(path, {""});
      EXPECT_TRUE(outcome.status.ok()) << outcome.status.error_message();
      // With no script set, a fake stream returns OK without writing, hence 0 messages. A unary
      // method answers once, and a duplex method answers the single request sent here once.
      EXPECT_EQ(outcome.messages.size(), method->server_streaming() && !duplex ? 0u : 1u);
      // This must be fatal, because back() on an empty vector is undefined.
      ASSERT_FALSE(fake->log.calls().empty());
      EXPECT_EQ(fake->log.calls().back(), duplex ? "append_entries" : operation_of(method->name()));
      ++methods;
    }
  }
  // The total, 78, is written out so that adding or removing a method in the definition fails here
  // until the number is changed.
  EXPECT_EQ(methods, 43 + 5 + 4 + 9 + 17);
  // Together with the check of each last entry, this shows that no call ran twice or also reached
  // another fake.
  EXPECT_EQ(services_.calls_everywhere(), static_cast<std::size_t>(methods));
}

TEST_F(Dispatch, RoutesCarryTheMessagesOfTheProtocolDefinition) {
  const auto* file = GetRequest::descriptor()->file();
  for (const auto& frame : services_.frames) {
    // FindServiceByName wants the name without its package, so "zududor.ZududOr" is cut after the
    // dot. For a name without a dot, npos + 1 wraps to 0 and the whole name is kept.
    const auto* service = file->FindServiceByName(frame->name().substr(frame->name().find('.') + 1));
    ASSERT_NE(service, nullptr) << frame->name();
    ASSERT_EQ(frame->routes().size(), static_cast<std::size_t>(service->method_count()));
    for (const Route& route : frame->routes()) {
      const auto* method = service->FindMethodByName(route.path.substr(route.path.rfind('/') + 1));
      ASSERT_NE(method, nullptr) << route.path;
      // Comparing pointers is enough: the generated descriptor pool holds one descriptor per
      // message type, so equal pointers mean the same type.
      EXPECT_EQ(route.request_prototype->GetDescriptor(), method->input_type()) << route.path;
      EXPECT_EQ(route.response_type, method->output_type()) << route.path;
      EXPECT_EQ(route.duplex != nullptr, method->client_streaming()) << route.path;
      // A client-streaming method must have only `duplex` set, a method that streams just its
      // answers only `stream`, and a unary method neither.
      EXPECT_EQ(route.stream != nullptr, method->server_streaming() && !method->client_streaming()) << route.path;
    }
  }
}

TEST_F(Dispatch, PathsOfNoMethodAreUnimplementedWithoutMessage) {
  // Near misses of real paths: wrong case, a trailing slash, no method name, a longer name,
  // methods asked of a service that does not have them, and paths without a service.
  for (const std::string path : {"/zududor.ZududOr/get", "/zududor.ZududOr/Get/", "/zududor.ZududOr/",
                                 "/zududor.ZududOr/GetX", "/zududor.Cartograph/RequestVote",
                                 "/zududor.AgentStateService/Ping", "/Get", "/"}) {
    SCOPED_TRACE(path);
    const RawOutcome outcome = call(path, {""});
    EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(outcome.status.error_message(), "");
    EXPECT_TRUE(outcome.messages.empty());
  }
  EXPECT_EQ(services_.calls_everywhere(), 0u);
}

TEST_F(Dispatch, QueryStringIsIgnored) {
  // The exact path would be /zududor.ZududOr/Get; what follows the question mark must not take
  // part in the match.
  const RawOutcome outcome = call("/zududor.ZududOr/Get?shard=3", {""});
  EXPECT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  EXPECT_EQ(services_.data_plane->log.calls(), std::vector<std::string>{"get"});
}

TEST_F(Dispatch, ServiceNotHostedIsUnimplemented) {
  testing::TestServer raft_only;
  // This server shares the fixture's Raft fake but hosts only the one service, so the fixture's
  // own server would accept the path that is refused below.
  RaftServiceServer raft(services_.raft);
  raft_only = testing::start_server({&raft});
  const RawOutcome outcome = raw_call(raft_only.target(), "/zududor.MetadataRaftService/AppendEntries", {""});
  EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  // Shows that the refusal above came from the missing service and not from a server that answers
  // nothing: the same method name works under the hosted service.
  EXPECT_EQ(raw_call(raft_only.target(), "/zududor.RaftService/AppendEntries", {""}).status.error_code(),
            grpc::StatusCode::OK);
}

TEST_F(Dispatch, RequestsThatDoNotDecodeNeverReachTheHandler) {
  // The literal is split because a hex escape takes in every hex digit after it: written in one
  // piece, "ab" would become part of the escape.
  const std::string truncated_key = std::string("\x12\x05" "ab", 4);  // key says 5 bytes, 2 follow
  // The expected text comes from the same decoder, so the cases check that its message reaches the
  // client unaltered. Only the prefix is fixed here.
  const std::string expected_text = decode<GetRequest>(truncated_key).error().to_string();
  ASSERT_TRUE(expected_text.starts_with("failed to decode Protobuf message: ")) << expected_text;
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    grpc::StatusCode code;
    std::string text;
  };
  // An empty list ends the request without sending a message, unlike {""}, which sends one valid
  // empty message. In the third case the first message is sound, yet the call fails, so the
  // handler must not run before the second one has been decoded.
  const std::vector<Case> cases = {
      {"empty body", {}, grpc::StatusCode::INTERNAL, "Missing request message."},
      {"malformed message", {truncated_key}, grpc::StatusCode::INTERNAL, expected_text},
      {"malformed second message", {"", truncated_key}, grpc::StatusCode::INTERNAL, expected_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawOutcome outcome = call("/zududor.ZududOr/Get", c.messages);
    EXPECT_EQ(outcome.status.error_code(), c.code);
    EXPECT_EQ(outcome.status.error_message(), c.text);
    EXPECT_TRUE(outcome.messages.empty());
  }
  EXPECT_EQ(services_.data_plane->log.size(), 0u);

  // A sound second message is decoded and dropped; the first one is served.
  GetRequest first;
  first.set_key("first");
  GetRequest second;
  second.set_key("second");
  // The hook copies the request's key into the answer, which makes visible which of the two
  // messages was served. It runs for whichever operation is called, so its casts hold only while
  // the test calls nothing but Get.
  services_.data_plane->hook = [](std::string_view, CallContext&, const google::protobuf::Message& request,
                                   google::protobuf::Message& response) -> std::optional<grpc::Status> {
    static_cast<GetResponse&>(response).set_value(static_cast<const GetRequest&>(request).key());
    return std::nullopt;
  };
  const RawOutcome served = call("/zududor.ZududOr/Get", {*encode(first), *encode(second)});
  ASSERT_TRUE(served.status.ok()) << served.status.error_message();
  ASSERT_EQ(served.messages.size(), 1u);
  EXPECT_EQ(decode<GetResponse>(served.messages[0])->value(), "first");
}

TEST_F(Dispatch, A64MiBRequestIsServedByTheDataPlane) {
  PutRequest put;
  put.set_key("big");
  // The value alone is 67108864 bytes; the key and the field headers bring the encoded request
  // slightly above 64 MiB. AllServices gives the data plane unlimited message limits, which is why
  // it passes.
  put.set_value(std::string(64u << 20, 'v'));
  std::size_t seen = 0;
  services_.data_plane->hook = [&](std::string_view, CallContext&, const google::protobuf::Message& request,
                                    google::protobuf::Message&) -> std::optional<grpc::Status> {
    seen = static_cast<const PutRequest&>(request).value().size();
    return std::nullopt;
  };
  const RawOutcome outcome = call("/zududor.ZududOr/Put", {*encode(put)});
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  EXPECT_EQ(seen, 64u << 20);
  // A field-less response is one message of length 0.
  ASSERT_EQ(outcome.messages.size(), 1u);
  EXPECT_EQ(outcome.messages[0], "");
}

TEST_F(Dispatch, RaftServicesTakeRequestsUpToTheirRaisedLimit) {
  // A leader's AppendEntries may exceed the usual 4 MiB; the Raft servers take up to 64 MiB.
  const std::string over_default = testing::padding_message(kDefaultMaxDecodingBytes + 1);
  // At 67108864 bytes the padding is 1 tag byte, 4 length bytes and 67108859 bytes of payload. The
  // field is unknown to the request type, so it decodes and the handler sees default fields.
  const std::string at_limit = testing::padding_message(raft::kMaxRaftRequestBytes);
  const std::string over_limit = testing::padding_message(raft::kMaxRaftRequestBytes + 1);
  // padding_message cannot hit every size: asked for 130 it yields 129, because a payload of 128
  // needs a second length byte. This makes sure the boundary itself is tested.
  ASSERT_EQ(at_limit.size(), raft::kMaxRaftRequestBytes);

  EXPECT_TRUE(call("/zududor.RaftService/AppendEntries", {over_default}).status.ok());
  EXPECT_TRUE(call("/zududor.MetadataRaftService/AppendEntries", {at_limit}).status.ok());
  // One request went to each Raft fake, so after the refusal below the log of `raft` must still
  // hold exactly one entry.
  EXPECT_EQ(services_.raft->log.size() + services_.metadata_raft->log.size(), 2u);
  const RawOutcome refused = call("/zududor.RaftService/AppendEntries", {over_limit});
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(refused.status.error_message(),
            "Error, decoded message length too large: found 67108865 bytes, the limit is: 67108864 bytes");
  EXPECT_EQ(services_.raft->log.size(), 1u);
}

TEST_F(Dispatch, TheHandlersAnswerReachesTheClientUnchanged) {
  services_.data_plane->hook = [](std::string_view operation, CallContext& call, const google::protobuf::Message&,
                                   google::protobuf::Message& response) -> std::optional<grpc::Status> {
    // The metadata is added before the failure is returned, so the Delete call below also shows
    // that it travels with an error status.
    call.add_response_metadata("x-answered-by", "fake");
    call.add_response_metadata("content-type", "text/plain");  // reserved: left out
    if (operation == "delete_") {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "shard moved: shard 7 epoch 3 != request epoch 2");
    }
    // The cast holds because the test calls only Delete and Ping, and Delete has already returned
    // above.
    static_cast<PingResponse&>(response).set_message("PONG");
    return std::nullopt;
  };
  const RawOutcome failed = call("/zududor.ZududOr/Delete", {""});
  EXPECT_EQ(failed.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(failed.status.error_message(), "shard moved: shard 7 epoch 3 != request epoch 2");
  EXPECT_EQ(failed.metadata.count("x-answered-by"), 1u);

  const RawOutcome pong = call("/zududor.ZududOr/Ping", {""});
  ASSERT_TRUE(pong.status.ok());
  ASSERT_EQ(pong.messages.size(), 1u);
  EXPECT_EQ(decode<PingResponse>(pong.messages[0])->message(), "PONG");
  EXPECT_EQ(pong.metadata.count("x-answered-by"), 1u);
  const auto type = pong.metadata.equal_range("content-type");
  // The loop also passes when the client sees no content-type at all; what it rules out is the
  // handler's "text/plain" getting through.
  for (auto it = type.first; it != type.second; ++it) EXPECT_EQ(it->second, "application/grpc");
}

// gRPC refuses the request itself, with its own text ("Compression algorithm 'gzip' is
// disabled.").
TEST_F(Dispatch, CompressedRequestsAreRefused) {
  GetRequest get;
  // gRPC sends a message uncompressed when compressing does not make it smaller. A run of 4096
  // equal bytes shrinks well, so the request really goes out as gzip.
  get.set_key(std::string(4096, 'k'));
  const RawOutcome outcome = raw_call(server_.target(), "/zududor.ZududOr/Get", {*encode(get)}, GRPC_COMPRESS_GZIP);
  EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_NE(outcome.status.error_message().find("gzip"), std::string::npos) << outcome.status.error_message();
  EXPECT_EQ(services_.data_plane->log.size(), 0u);
}

// A server whose encoding limit is set refuses to send a longer answer: a unary one fails
// whole, a stream ends with that status after the messages before it.
TEST(DispatchLimits, AnswersOverTheEncodingLimitEndTheCall) {
  auto fake = std::make_shared<testing::FakeDataPlane>();
  fake->hook = [](std::string_view, CallContext&, const google::protobuf::Message&,
                  google::protobuf::Message& response) -> std::optional<grpc::Status> {
    static_cast<PingResponse&>(response).set_message("PONG (gateway)");  // 16 bytes encoded
    return std::nullopt;
  };
  // The first event fits the limit of 10 bytes. The second takes 102: 100 for the key, plus a tag
  // byte and a length byte.
  fake->subscribe_script = [](CallContext&, ServerWriter<AgentWriteEventProto>& out) {
    AgentWriteEventProto small;
    small.set_seq(1);
    AgentWriteEventProto large;
    large.set_key(std::string(100, 'k'));
    if (!out.write(small)) return grpc::Status::CANCELLED;
    if (out.write(large)) return grpc::Status::OK;
    return grpc::Status::CANCELLED;  // overridden by the encoding failure
  };
  ZududOrServer service(fake, MessageLimits{.max_decoding = {}, .max_encoding = 10});
  auto server = testing::start_server({&service});

  const RawOutcome ping = raw_call(server.target(), "/zududor.ZududOr/Ping", {""});
  EXPECT_EQ(ping.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(ping.status.error_message(), "Error, encoded message length too large: found 16 bytes, the limit is: 10 bytes");
  EXPECT_TRUE(ping.messages.empty());

  const RawOutcome stream = raw_call(server.target(), "/zududor.ZududOr/AgentSubscribeWrites", {""});
  EXPECT_EQ(stream.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(stream.status.error_message(),
            "Error, encoded message length too large: found 102 bytes, the limit is: 10 bytes");
  ASSERT_EQ(stream.messages.size(), 1u);
  EXPECT_EQ(decode<AgentWriteEventProto>(stream.messages[0])->seq(), 1u);
}

// A batch of `entries` empty entries: 2 bytes each on the wire, 80 once decoded.
std::string empty_entries(int entries) {
  std::string bytes;
  // The length is passed explicitly because the second byte is zero, at which a plain C string
  // would end.
  for (int i = 0; i < entries; ++i) bytes += std::string("\x0a\x00", 2);
  return bytes;
}

std::uint64_t decoded_bytes_of(const std::string& batch) {
  // The figure comes from the checker, not from a constant, so the expected texts below follow the
  // schema's real sizes. Dereferencing the result assumes that the batch is well formed.
  return check_message(schema_for(*BatchWriteRequest::descriptor()), batch)->verdict.decoded_bytes;
}

// The requests a server's calls hold decoded share one budget: a request that would take more
// than is left is refused before it is built, and its room comes back once the call that held
// it has answered. Calls carried on a call stream draw on the same budget.
TEST(DispatchBudget, DecodedRequestsShareTheServersBudget) {
  // At about 80 bytes an entry, `held` takes some 320000 bytes and `second` some 800000. Each fits
  // the budget of 1048576 alone, but together they exceed it; `never`, at some 1600000, does not
  // fit even an idle server. The assertions below check these relations.
  const std::string held = empty_entries(4000);
  const std::string second = empty_entries(10000);
  const std::string never = empty_entries(20000);
  const std::uint64_t budget = 1 << 20;
  ASSERT_LE(decoded_bytes_of(second), budget);
  ASSERT_GT(decoded_bytes_of(held) + decoded_bytes_of(second), budget);
  ASSERT_GT(decoded_bytes_of(never), budget);

  auto fake = std::make_shared<testing::FakeDataPlane>();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  fake->hook = [&](std::string_view, CallContext&, const google::protobuf::Message&,
                   google::protobuf::Message&) -> std::optional<grpc::Status> {
    // Only the first call to get this far signals and blocks; exchange lets later ones through. A
    // second set_value on the same promise would throw.
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return std::nullopt;
  };
  ZududOrServer data_plane(fake, MessageLimits::unlimited());
  ServiceRoutes streams = call_streams_service();
  ServerLimits limits;
  limits.decoded_request_bytes = budget;
  auto server = testing::start_server({&data_plane, &streams}, 0, limits);
  const std::string path = "/zududor.ZududOr/BatchWrite";

  // Nothing is held yet, so this refusal depends on the request's size alone, and its text does
  // not suggest trying again. As it never reaches the hook, `first` is still set for the held
  // call.
  const RawOutcome too_large = raw_call(server.target(), path, {never});
  EXPECT_EQ(too_large.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(too_large.status.error_message(),
            fmt::format("a request of 40000 bytes takes {} bytes of memory once decoded, more than this server's "
                        "budget of 1048576 bytes for decoded requests",
                        decoded_bytes_of(never)));
  EXPECT_EQ(fake->log.size(), 0u);

  // raw_call blocks until its call ends, so the call that is to be held needs a thread of its own.
  auto holding = std::async(std::launch::async, [&] { return raw_call(server.target(), path, {held}); });
  // Once the handler has been entered, the held request has been decoded and counted. Without this
  // wait, `second` could arrive first and be served.
  entered.get_future().wait();
  const RawOutcome refused = raw_call(server.target(), path, {second});
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.status.error_message(),
            fmt::format("this server holds {} of its 1048576 bytes for decoded requests; a request of 20000 bytes "
                        "would take {} more: try again later",
                        decoded_bytes_of(held), decoded_bytes_of(second)));
  // On a call stream the refusal is the answer with id 1, not the status of the stream, and it
  // carries the same text as the unary refusal.
  const auto carried = testing::carried_answers(
      raw_call(server.target(), "/zududor.CallStreams/Open", {testing::carried_call(1, path, second)}));
  ASSERT_EQ(carried.size(), 1u);
  EXPECT_EQ(carried.at(1).code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(carried.at(1).message(), refused.status.error_message());
  // Only the held call has been logged; both attempts with `second` were refused before the
  // handler.
  EXPECT_EQ(fake->log.size(), 1u);

  // The release has to come before holding.get(), which would otherwise wait for a handler that is
  // itself still waiting.
  release.set_value();
  EXPECT_TRUE(holding.get().status.ok());
  EXPECT_TRUE(raw_call(server.target(), path, {second}).status.ok());
  const auto carried_later = testing::carried_answers(
      raw_call(server.target(), "/zududor.CallStreams/Open", {testing::carried_call(1, path, second)}));
  ASSERT_EQ(carried_later.size(), 1u);
  EXPECT_EQ(carried_later.at(1).code(), 0);
  // The three entries are the held call, the unary retry and the carried retry.
  EXPECT_EQ(fake->log.size(), 3u);
}

}  // namespace
}  // namespace zududor::network::grpc_service
