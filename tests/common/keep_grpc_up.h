// Keeps one idle server running for the whole test binary, so that gRPC 1.51 does not tear
// its shared machinery down (and race inside it) whenever a case stops its last server.
//
// Including this header registers the environment once per test binary, however many files
// of the binary include it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "network/grpc_service/configured_server.h"

namespace zududor::test_support {

class KeepGrpcUp final : public ::testing::Environment {
 public:
  void SetUp() override {
    idle_ = std::move(network::grpc_service::configured_server().start("127.0.0.1:0").value());
  }
  void TearDown() override { idle_.reset(); }

 private:
  std::unique_ptr<network::grpc_service::RunningServer> idle_;
};

[[maybe_unused]] inline ::testing::Environment* const kKeepGrpcUp = ::testing::AddGlobalTestEnvironment(new KeepGrpcUp);

}  // namespace zududor::test_support
