// Keeps one idle gRPC server up for the whole test binary: gRPC 1.51 tears its shared
// machinery down when the last server and channel go and builds it again for the next case,
// and that teardown races inside gRPC.
#include <gtest/gtest.h>

#include "network/grpc_service/configured_server.h"

namespace {

class KeepGrpcUp final : public ::testing::Environment {
 public:
  void SetUp() override { idle_ = zududor::network::grpc_service::configured_server().start("127.0.0.1:0").value(); }
  void TearDown() override { idle_.reset(); }

 private:
  std::unique_ptr<zududor::network::grpc_service::RunningServer> idle_;
};

[[maybe_unused]] ::testing::Environment* const kKeepGrpcUp = ::testing::AddGlobalTestEnvironment(new KeepGrpcUp);

}  // namespace
