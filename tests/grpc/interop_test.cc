// A stock gRPC client (python3-grpcio under /usr/bin/python3) calls a server built by
// configured_server: the system speaks plain gRPC.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/shell_command.h"
#include "grpc_test_support.h"

namespace zududor::network::grpc_service {
namespace {

using test_support::Printed;
using test_support::run_command;

constexpr const char* kPython = "/usr/bin/python3";

TEST(Interop, AStockPythonClientCallsPing) {
  // The path is looked for first, so a machine without the interpreter never starts a shell. After
  // that only the exit status of the import counts: anything but 0 skips the test rather than
  // failing it.
  if (!std::filesystem::exists(kPython) ||
      run_command(std::string(kPython) + " -c 'import grpc' 2>/dev/null", Printed::kOutputOnly).second != 0) {
    GTEST_SKIP() << "python3-grpcio is not installed";
  }
  auto fake = std::make_shared<testing::FakeDataPlane>();
  fake->hook = [](std::string_view operation, CallContext&, const google::protobuf::Message&,
                  google::protobuf::Message& response) -> std::optional<grpc::Status> {
    // The downcast is unchecked: it holds only because the operation name has already fixed the
    // response type.
    if (operation == "ping") static_cast<PingResponse&>(response).set_message("PONG");
    return std::nullopt;
  };
  ZududOrServer service(fake, MessageLimits::unlimited());
  auto server = testing::start_server({&service});
  ASSERT_NE(server.port, 0);

  const std::string script = std::string(ZUDUDOR_SOURCE_DIR) + "/tests/grpc/interop_ping.py";
  const auto [output, status] =
      run_command(std::string(kPython) + " " + script + " " + std::to_string(server.port), Printed::kOutputOnly);
  EXPECT_EQ(status, 0) << output;
  // The whole output is compared, so an extra line from the script fails too. The second line
  // shows an unknown path refused with an empty message.
  EXPECT_EQ(output, "ping: PONG\nunknown path: UNIMPLEMENTED ''\n");
  // Exactly one entry: the call to the unknown path was refused without reaching the data plane.
  EXPECT_EQ(fake->log.calls(), std::vector<std::string>{"ping"});
}

}  // namespace
}  // namespace zududor::network::grpc_service
