// Where the cluster has three of something, clients do not depend on one of them (cluster.h
// runs the programs):
//   - a storage node stopped (SIGSTOP) right after its restart, while it opens its copies of
//     the shards, takes no shard from the clients: the other two replicas serve them;
//   - with two catalogue members down (no catalogue quorum), a killed shard leader's successor
//     takes the writes within seconds: the gateway finds it among the shard's replicas;
//   - a gateway that starts while no catalogue member answers holds its calls and then answers
//     UNAVAILABLE, never that the family has no shard, and serves once the catalogue comes.
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <future>

#include "cluster/cluster.h"
#include "e2e/program_env.h"

namespace zududor::cluster_testing {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::seconds kPatience{240};
#else
constexpr std::chrono::seconds kPatience{60};
#endif
// How soon writes must go through again after a replica is lost: well inside an outage of
// the catalogue, which before took the whole outage.
constexpr std::chrono::seconds kFailover{30};

std::string node_name(std::uint64_t id) { return fmt::format("shardnode-{}", id); }

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A cluster under a fresh folder, removed when every check held.
class ShardAvailability : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zududor-cluster-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    cluster_ = std::make_unique<Cluster>(dir_);
    ASSERT_TRUE(cluster_->start()) << cluster_->failure() << cluster_->log_digest();
  }
  void TearDown() override {
    cluster_.reset();
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<ZududOr::Stub> gateway() const {
    return ZududOr::NewStub(grpc::CreateChannel(e2e::loopback(cluster_->gateway_port()), grpc::InsecureChannelCredentials()));
  }
  static std::unique_ptr<grpc::ClientContext> within(std::chrono::seconds limit) {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + limit);
    return ctx;
  }
  std::string where() const { return "\n" + cluster_->log_digest() + "\nthe programs' folders: " + dir_.string(); }

  std::filesystem::path dir_;
  std::unique_ptr<Cluster> cluster_;
};

TEST_F(ShardAvailability, AReplicaStoppedWhileItOpensTakesNoShardFromClients) {
  // A node that leads neither shard: the gateway never calls it.
  std::uint64_t victim = 1;
  while (victim == cluster_->shard_leader(kShards[0].id) || victim == cluster_->shard_leader(kShards[1].id)) ++victim;
  const std::string name = node_name(victim);
  const std::size_t opened_before = occurrences(cluster_->log_of(name), "shard(s) opened on startup");
  ASSERT_TRUE(cluster_->restart(name)) << cluster_->failure() << where();
  // Stopped while it opens its shards: as soon as the catalogue shows one of them out of
  // service, or else once it has opened them.
  ASSERT_TRUE(e2e::eventually(
      [&] {
        for (const ShardLayout& shard : kShards) {
          const auto record = cluster_->shard_record(shard.id);
          if (record && record->status() != 0) return true;
        }
        return occurrences(cluster_->log_of(name), "shard(s) opened on startup") > opened_before;
      },
      kPatience))
      << where();
  cluster_->pause(name);

  EXPECT_TRUE(e2e::eventually([&] { return cluster_->serves_writes(); }, kFailover))
      << "writes failed while one replica of three was stopped" << where();
  int failed = 0;
  for (int i = 0; i < 20; ++i) failed += cluster_->serves_writes() ? 0 : 1;
  EXPECT_EQ(failed, 0) << "rounds of writes that failed, of 20" << where();
  for (const ShardLayout& shard : kShards) {
    const auto record = cluster_->shard_record(shard.id);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->status(), 0) << "shard " << shard.id << " is not Normal";
  }
  cluster_->resume(name);
}

TEST_F(ShardAvailability, WithoutACatalogueQuorumTheGatewayFindsTheNewShardLeader) {
  const std::uint64_t leader = cluster_->shard_leader(kShards[0].id);
  ASSERT_NE(leader, 0u);
  const std::string member = cluster_->catalogue_leader();
  ASSERT_FALSE(member.empty());
  // The leading member and one more: the one left cannot take a change.
  cluster_->kill(member);
  cluster_->kill(member == "cartograph-1" ? "cartograph-2" : "cartograph-1");
  cluster_->kill(node_name(leader));

  EXPECT_TRUE(e2e::eventually([&] { return cluster_->serves_writes(); }, kFailover))
      << "writes did not resume after shard leader " << leader << " was killed" << where();
  EXPECT_EQ(cluster_->shard_leader(kShards[0].id), leader) << "the catalogue learnt of the new leader after all";
}

TEST_F(ShardAvailability, AGatewayStartedBeforeTheCatalogueAnswersHoldsItsCalls) {
  const auto serving = [&] {
    PingRequest request;
    PingResponse response;
    auto ctx = within(2s);
    return gateway()->Ping(ctx.get(), request, &response).ok();
  };
  // Calls right after a start succeed or are to be tried again.
  cluster_->restart("gateway");
  ASSERT_TRUE(e2e::eventually(serving, kPatience)) << where();
  for (int i = 0; i < 20; ++i) {
    PutRequest request;
    request.set_cf(kUserCf);
    request.set_key(fmt::format("early-{}", i));
    PutResponse response;
    auto ctx = within(kPatience);
    const grpc::Status status = gateway()->Put(ctx.get(), request, &response);
    EXPECT_TRUE(status.ok() || status.error_code() == grpc::StatusCode::UNAVAILABLE) << status.error_message();
  }

  for (int i = 1; i <= kMembers; ++i) cluster_->pause(fmt::format("cartograph-{}", i));
  cluster_->restart("gateway");
  ASSERT_TRUE(e2e::eventually(serving, kPatience)) << where();
  auto put = std::async(std::launch::async, [&] {
    PutRequest request;
    request.set_cf(kUserCf);
    request.set_key("k");
    PutResponse response;
    auto ctx = within(kPatience);
    return gateway()->Put(ctx.get(), request, &response);
  });
  auto scan = std::async(std::launch::async, [&] {
    ScanRequest request;
    request.set_cf(kUserCf);
    ScanResponse response;
    auto ctx = within(kPatience);
    return gateway()->Scan(ctx.get(), request, &response);
  });
  for (auto* call : {&put, &scan}) {
    const grpc::Status status = call->get();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
    EXPECT_NE(status.error_message().find("catalogue"), std::string::npos) << status.error_message();
  }

  for (int i = 1; i <= kMembers; ++i) cluster_->resume(fmt::format("cartograph-{}", i));
  EXPECT_TRUE(e2e::eventually([&] { return cluster_->serves_writes(); }, kPatience)) << where();
}

}  // namespace
}  // namespace zududor::cluster_testing
