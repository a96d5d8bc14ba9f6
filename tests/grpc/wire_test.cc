// The answers as they travel: raw HTTP/2 responses read by curl with prior knowledge, with no
// gRPC client in between, so that a Trailers-Only answer (one header block carrying
// "grpc-status") is told apart from headers followed by trailers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "common/shell_command.h"
#include "grpc_test_support.h"

namespace zududor::network::grpc_service {
namespace {

using Fields = std::multimap<std::string, std::string>;

// One answer: its header blocks as curl dumps them, and the size of its body.
struct WireAnswer {
  Fields headers;                 // the first header block, ":status" as "http"
  std::optional<Fields> trailers; // the second block, when the answer has one
  std::size_t body_bytes = 0;
  std::string dump;               // what curl printed, for failure messages

  bool trailers_only() const { return !trailers && headers.contains("grpc-status"); }
};

// "name: value" lines separated by CRLF; the first line of the first block is "HTTP/2 200 ".
Fields fields_of(std::string_view block) {
  Fields out;
  while (!block.empty()) {
    const std::size_t end = block.find("\r\n");
    const std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
    if (line.starts_with("HTTP/")) {
      const std::string_view code = line.substr(line.find(' ') + 1);
      out.emplace("http", std::string(code.substr(0, code.find(' '))));
      continue;
    }
    const std::size_t colon = line.find(": ");
    if (colon != std::string_view::npos) out.emplace(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
  }
  return out;
}

// Sends one request message of length 0 (every field at its default) on `path`, or an empty
// request body when `with_message` is false. curl writes the response header block, the
// blank line that ends it, and then the trailer lines if the answer has trailers; a
// Trailers-Only answer is the one block.
WireAnswer curl_call(int port, const std::string& path, bool with_message = true) {
  const std::string dump =
      test_support::run_command(
          fmt::format(
              "printf '{}' | curl -sS --http2-prior-knowledge -D - -o /dev/null -w '\\nbody-bytes:%{{size_download}}' "
              "-H 'content-type: application/grpc' -H 'te: trailers' --data-binary @- http://127.0.0.1:{}{}",
              with_message ? "\\0\\0\\0\\0\\0" : "", port, path),
          test_support::Printed::kOutputOnly)
          .first;
  WireAnswer answer;
  answer.dump = dump;
  const std::size_t size_at = dump.rfind("\nbody-bytes:");
  if (size_at == std::string::npos) return answer;
  answer.body_bytes = std::stoul(dump.substr(size_at + 12));
  const std::string blocks = dump.substr(0, size_at);
  const std::size_t head_end = blocks.find("\r\n\r\n");
  if (head_end == std::string::npos) return answer;
  answer.headers = fields_of(std::string_view(blocks).substr(0, head_end + 2));
  if (blocks.size() > head_end + 4) answer.trailers = fields_of(std::string_view(blocks).substr(head_end + 4));
  return answer;
}

std::optional<std::string> field(const Fields& fields, const std::string& name) {
  const auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return it->second;
}

// One server with the three services that stream, fakes behind each.
class Wire : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kDataPlaneEncodingLimit = 64;

  void SetUp() override {
    data_plane_ = std::make_shared<testing::FakeDataPlane>();
    cartograph_ = std::make_shared<testing::FakeCartograph>();
    agent_state_ = std::make_shared<testing::FakeAgentState>();
    data_plane_service_ = std::make_unique<ZududOrServer>(
        data_plane_, MessageLimits{.max_decoding = {}, .max_encoding = kDataPlaneEncodingLimit});
    cartograph_service_ = std::make_unique<CartographServer>(cartograph_);
    agent_state_service_ = std::make_unique<AgentStateServiceServer>(agent_state_, MessageLimits::unlimited());
    server_ = testing::start_server({data_plane_service_.get(), cartograph_service_.get(), agent_state_service_.get()});
    ASSERT_NE(server_.port, 0);
  }

  WireAnswer call(const std::string& path, bool with_message = true) {
    return curl_call(server_.port, path, with_message);
  }

  std::shared_ptr<testing::FakeDataPlane> data_plane_;
  std::shared_ptr<testing::FakeCartograph> cartograph_;
  std::shared_ptr<testing::FakeAgentState> agent_state_;
  std::unique_ptr<ZududOrServer> data_plane_service_;
  std::unique_ptr<CartographServer> cartograph_service_;
  std::unique_ptr<AgentStateServiceServer> agent_state_service_;
  testing::TestServer server_;
};

// A streaming handler that returns its status before opening its stream refuses the call: the
// whole answer is one header block with the status and the handler's metadata, and no body.
TEST_F(Wire, StreamsRefusedAtOnceAnswerTrailersOnly) {
  const auto refuse = [](CallContext& call, auto&) {
    call.add_response_metadata("x-refused-by", "fake");
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "not the leader");
  };
  agent_state_->watch_script = refuse;
  cartograph_->subscribe_script = refuse;
  data_plane_->subscribe_script = refuse;
  for (const std::string path : {"/zududor.AgentStateService/WatchPrefix", "/zududor.Cartograph/SubscribeShardEvents",
                                 "/zududor.ZududOr/AgentSubscribeWrites"}) {
    SCOPED_TRACE(path);
    const WireAnswer answer = call(path);
    EXPECT_TRUE(answer.trailers_only()) << answer.dump;
    EXPECT_EQ(field(answer.headers, "http"), "200") << answer.dump;
    EXPECT_EQ(field(answer.headers, "content-type"), "application/grpc");
    EXPECT_EQ(field(answer.headers, "grpc-status"), "14");
    EXPECT_EQ(field(answer.headers, "grpc-message"), "not the leader");
    EXPECT_EQ(field(answer.headers, "x-refused-by"), "fake");
    EXPECT_EQ(answer.body_bytes, 0u);
  }
  // So are failures before the handler runs.
  const WireAnswer no_request = call("/zududor.AgentStateService/WatchPrefix", /*with_message=*/false);
  EXPECT_TRUE(no_request.trailers_only()) << no_request.dump;
  EXPECT_EQ(field(no_request.headers, "grpc-status"), "13");
  EXPECT_EQ(field(no_request.headers, "grpc-message"), "Missing request message.");
  EXPECT_EQ(agent_state_->log.size(), 1u);
}

// Once a handler has opened its stream (open(), a write, or returning OK), the headers go
// first and the status follows in the trailers, even when no message came before it.
TEST_F(Wire, OpenedStreamsSendHeadersThenTrailers) {
  struct Case {
    const char* name;
    testing::StreamScript<AgentWatchEventProto> script;
    const char* status;
    std::size_t body_bytes;
  };
  AgentWatchEventProto event;
  event.set_op("put");  // 5 bytes encoded
  const std::vector<Case> cases = {
      {"opened, then a status",
       [](CallContext& call, ServerWriter<AgentWatchEventProto>& out) {
         call.add_response_metadata("x-phase", "headers");
         if (!out.open()) return grpc::Status::CANCELLED;
         call.add_response_metadata("x-phase", "trailers");
         return grpc::Status(grpc::StatusCode::DATA_LOSS, "lagged 2 events, please reconnect");
       },
       "15", 0},
      {"ended before the first event",
       [](CallContext& call, ServerWriter<AgentWatchEventProto>&) {
         call.add_response_metadata("x-phase", "headers");
         return grpc::Status::OK;
       },
       "0", 0},
      {"one event, then a status",
       [&](CallContext& call, ServerWriter<AgentWatchEventProto>& out) {
         call.add_response_metadata("x-phase", "headers");
         if (!out.write(event)) return grpc::Status::CANCELLED;
         call.add_response_metadata("x-phase", "trailers");
         return grpc::Status(grpc::StatusCode::DATA_LOSS, "lagged 2 events, please reconnect");
       },
       "15", 5 + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_state_->watch_script = c.script;
    const WireAnswer answer = call("/zududor.AgentStateService/WatchPrefix");
    ASSERT_TRUE(answer.trailers.has_value()) << answer.dump;
    EXPECT_EQ(field(answer.headers, "http"), "200") << answer.dump;
    EXPECT_EQ(field(answer.headers, "content-type"), "application/grpc");
    EXPECT_FALSE(answer.headers.contains("grpc-status")) << answer.dump;
    EXPECT_EQ(field(answer.headers, "x-phase"), "headers");
    EXPECT_EQ(field(*answer.trailers, "grpc-status"), c.status) << answer.dump;
    if (std::string_view(c.status) != "0") {
      EXPECT_EQ(field(*answer.trailers, "grpc-message"), "lagged 2 events, please reconnect");
      EXPECT_EQ(field(*answer.trailers, "x-phase"), "trailers");
    }
    EXPECT_EQ(answer.body_bytes, c.body_bytes);
  }
}

// A unary failure is Trailers-Only; a success, or an answer over the encoding limit, sends the
// headers with the answer's metadata first.
TEST_F(Wire, UnaryAnswers) {
  data_plane_->hook = [](std::string_view operation, CallContext& call, const google::protobuf::Message&,
                         google::protobuf::Message& response) -> std::optional<grpc::Status> {
    call.add_response_metadata("x-answered-by", "fake");
    if (operation == "delete_") return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such key");
    if (operation == "get") static_cast<GetResponse&>(response).set_value(std::string(kDataPlaneEncodingLimit, 'v'));
    if (operation == "ping") static_cast<PingResponse&>(response).set_message("PONG");
    return std::nullopt;
  };
  const WireAnswer failed = call("/zududor.ZududOr/Delete");
  EXPECT_TRUE(failed.trailers_only()) << failed.dump;
  EXPECT_EQ(field(failed.headers, "grpc-status"), "5");
  EXPECT_EQ(field(failed.headers, "grpc-message"), "no such key");
  EXPECT_EQ(field(failed.headers, "x-answered-by"), "fake");
  EXPECT_EQ(failed.body_bytes, 0u);

  const WireAnswer pong = call("/zududor.ZududOr/Ping");
  ASSERT_TRUE(pong.trailers.has_value()) << pong.dump;
  EXPECT_EQ(field(pong.headers, "x-answered-by"), "fake");
  EXPECT_EQ(field(*pong.trailers, "grpc-status"), "0");
  EXPECT_EQ(pong.body_bytes, 5u + 6u);

  const WireAnswer too_large = call("/zududor.ZududOr/Get");
  ASSERT_TRUE(too_large.trailers.has_value()) << too_large.dump;
  EXPECT_FALSE(too_large.headers.contains("grpc-status")) << too_large.dump;
  EXPECT_EQ(field(too_large.headers, "x-answered-by"), "fake");
  EXPECT_EQ(field(*too_large.trailers, "grpc-status"), "11");
  EXPECT_EQ(field(*too_large.trailers, "grpc-message"),
            "Error, encoded message length too large: found 66 bytes, the limit is: 64 bytes");
  EXPECT_EQ(too_large.body_bytes, 0u);
}

}  // namespace
}  // namespace zududor::network::grpc_service
