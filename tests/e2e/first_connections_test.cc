// A fresh process that opens many connections at once gets every one of them on the first
// attempt. gRPC used to fail some of a process's first connections at random ("No such file
// or directory") when abseil's one-time CPU probe ran between connect() and gRPC's check of
// errno; each attempt here is a new process, since only a process's first contended lock
// runs that probe.
#include <grpc/impl/codegen/grpc_types.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "program_process.h"
#include "network/grpc_service/configured_server.h"
#include "network/grpc_service/endpoint.h"

namespace zududor::e2e {
namespace {

constexpr char kChildEnv[] = "ZUDUDOR_FIRST_CONNECTIONS_CHILD";
constexpr int kConnections = 64;
// With the probe left to run inside gRPC's connect path, about one process in ten lost a
// connection here.
constexpr int kProcesses = 20;
constexpr int kStressProcesses = 200;

// The child: serves on loopback and opens kConnections separate connections to itself from as
// many threads at once; each must become ready without a failed attempt on the way.
TEST(FirstConnections, Child) {
  if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP() << "runs only as the child of FirstConnections.EveryOneIsMade";
  auto server = network::grpc_service::configured_server().start("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error();
  const std::string address = "http://127.0.0.1:" + std::to_string((*server)->port());
  std::atomic<bool> go{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&, i] {
      auto endpoint = network::grpc_service::configured_endpoint(address);
      if (!endpoint) {
        ++failed;
        return;
      }
      // A subchannel of its own per thread, so that every thread makes its own connection.
      endpoint->set_argument(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      endpoint->set_argument("zududor.test_connection", i);
      while (!go.load()) std::this_thread::yield();
      const auto channel = endpoint->open_channel();
      const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(60);
      auto state = channel->GetState(/*try_to_connect=*/true);
      while (state != GRPC_CHANNEL_READY && state != GRPC_CHANNEL_TRANSIENT_FAILURE &&
             channel->WaitForStateChange(state, deadline)) {
        state = channel->GetState(false);
      }
      if (state != GRPC_CHANNEL_READY) ++failed;
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
}

TEST(FirstConnections, EveryOneIsMade) {
  if (std::getenv(kChildEnv) != nullptr) GTEST_SKIP();
  const int processes = std::getenv("ZUDUDOR_STRESS") != nullptr ? kStressProcesses : kProcesses;
  for (int i = 0; i < processes; ++i) {
    const pid_t child = spawn_test_child("FirstConnections.Child", {{kChildEnv, "1"}});
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process " << i << " lost a first connection";
  }
}

}  // namespace
}  // namespace zududor::e2e
