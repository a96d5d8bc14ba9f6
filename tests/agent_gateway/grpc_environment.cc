// Keeps one idle server running for the whole test binary, so that gRPC 1.51 does not tear
// its shared machinery down (and race inside it) whenever a case stops its last server.
#include <gtest/gtest.h>

#include "network/grpc_service/configured_server.h"

namespace zududor::network::agent_gateway_service::testing {
namespace {

class KeepGrpcUp final : public ::testing::Environment {
 public:
  void SetUp() override { idle_ = std::move(grpc_service::configured_server().start("127.0.0.1:0").value()); }
  void TearDown() override { idle_.reset(); }

 private:
  std::unique_ptr<grpc_service::RunningServer> idle_;
};

[[maybe_unused]] ::testing::Environment* const kKeepGrpcUp = ::testing::AddGlobalTestEnvironment(new KeepGrpcUp);

}  // namespace
}  // namespace zududor::network::agent_gateway_service::testing
