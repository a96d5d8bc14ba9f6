// Keeps one idle server running for the whole test binary.
//
// A program of this system keeps its servers and channels for its whole life. Tests create
// and destroy all of theirs in every case, and when the last one goes, gRPC 1.51 tears down
// its event engine and callback threads, only to build them again for the next case; that
// teardown races inside gRPC (an occasional abort in grpc_cq_internal_unref). An idle server
// that outlives every case keeps gRPC's shared machinery up, as in the programs.
#include <gtest/gtest.h>

#include "grpc_test_support.h"

namespace zududor::network::grpc_service::testing {
namespace {

class KeepGrpcUp final : public ::testing::Environment {
 public:
  void SetUp() override { idle_ = start_server({}); }
  void TearDown() override { idle_.running.reset(); }

 private:
  TestServer idle_;
};

[[maybe_unused]] ::testing::Environment* const kKeepGrpcUp = ::testing::AddGlobalTestEnvironment(new KeepGrpcUp);

}  // namespace
}  // namespace zududor::network::grpc_service::testing
