// A stock gRPC client (python3-grpcio under /usr/bin/python3, with stubs that protoc
// generates from proto/zududor.proto for this run) against storage nodes served over gRPC on
// loopback: a standalone node (one database, one Raft group with its WAL), and two nodes in
// shard mode under a catalogue member, each following the catalogue through its own
// MetadataClient. The script (datanode_client.py) checks every key-value method, ping and
// node statistics, with their statuses and texts.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "cartograph/catalogue_fixture.h"
#include "db/db_test_util.h"
#include "e2e/shard_node.h"
#include "engine/shard/shard_engine.h"
#include "network/grpc_service/configured_server.h"
#include "network/metadata_client/metadata_client.h"
#include "network/service/grpc_kv_service.h"
#include "network/service/data_node.h"
#include "network/service/grpc_shard_kv_service.h"
#include "program_process.h"
#include "python_stubs.h"

namespace zududor {
namespace {

namespace fs = std::filesystem;
using db::testing::wait_until;
using network::grpc_service::RunningServer;
using e2e::generate_python_stubs;
using test_support::run_command;
using e2e_testing::appending_user_family;
using e2e_testing::ShardNode;

constexpr const char* kPython = "/usr/bin/python3";

class DataNodeClientTest : public ::testing::Test {
 protected:
  // gRPC 1.51 tears its shared machinery down when the last server goes, racing inside gRPC;
  // one idle server keeps it up across the cases.
  static void SetUpTestSuite() { idle_ = network::grpc_service::configured_server().start("127.0.0.1:0").value(); }
  static void TearDownTestSuite() { idle_.reset(); }

  void SetUp() override {
    if (run_command(std::string(kPython) + " -c 'import grpc'").second != 0)
      GTEST_SKIP() << "python3-grpcio is not installed";
    const auto [output, status] = generate_python_stubs(dir / "stubs");
    ASSERT_EQ(status, 0) << output;
  }

  // Runs a client script; its output lists the failed checks.
  void run_client(const std::string& arguments, const std::string& script = "datanode_client.py") {
    const auto [output, status] = run_command(fmt::format("{} {}/tests/e2e/{} {} {}", kPython, ZUDUDOR_SOURCE_DIR,
                                                          script, (dir / "stubs").string(), arguments));
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "");
  }

  db::testing::TempDir dir;
  static inline std::unique_ptr<RunningServer> idle_;
};

TEST_F(DataNodeClientTest, StandaloneNode) {
  auto db = db::DBImpl::open_internal(dir / "node", appending_user_family(), std::nullopt);
  ASSERT_TRUE(db) << db.error().to_string();
  raft::RaftConfig config;
  config.wal_path = raft::wal_path_in(dir / "node");
  auto group = raft::RaftNode::create(config, *db);
  ASSERT_TRUE(group) << group.error();
  raft::RaftNode node = group->node;
  node.spawn(std::move(group->core));
  auto kv = network::service::KvService::with_raft(*db, node);
  kv->set_vector_manager(std::make_shared<engine::vector::VectorIndexManager>());
  auto service = network::service::GrpcKvService::open(kv, nullptr);
  ASSERT_TRUE(service) << service.error();
  auto server = network::grpc_service::configured_server();
  ASSERT_TRUE(server.add_service(network::service::GrpcKvService::into_server(*service)));
  auto running = server.start("127.0.0.1:0");
  ASSERT_TRUE(running) << running.error();
  ASSERT_TRUE(wait_until([&] { return node.is_leader(); }));

  run_client(fmt::format("standalone {}", (*running)->port()));

  (*running)->shutdown();
  node.close();
  (*db)->flush_and_close();
}

// The vector, index, graph and agent methods of a standalone node (a DataNode served over
// gRPC), then the same node restarted: indexes, graphs and agent state come back.
TEST_F(DataNodeClientTest, StandaloneVectorsGraphsAgentsAndRestart) {
  for (const char* phase : {"fill", "after_restart"}) {
    network::service::DataNodeOptions options;
    options.merge_operators = appending_user_family();
    auto node = network::service::DataNode::open(dir / "data-node", std::move(options));
    ASSERT_TRUE(node) << node.error();
    auto server = network::grpc_service::configured_server();
    ASSERT_TRUE(server.add_service(network::service::GrpcKvService::into_server((*node)->service())));
    auto running = server.start("127.0.0.1:0");
    ASSERT_TRUE(running) << running.error();
    ASSERT_TRUE(wait_until([&] { return (*node)->raft().is_leader(); }));
    run_client(fmt::format("{} {}", phase, (*running)->port()), "datanode_vectors_graphs_agents.py");
    (*running)->shutdown();
  }
}

TEST_F(DataNodeClientTest, TwoNodesInShardMode) {
  cartograph_testing::CatalogueMember catalogue({});
  ASSERT_TRUE(catalogue.wait_leader());
  ShardNode node1(1, dir / "node1", catalogue);
  ShardNode node2(2, dir / "node2", catalogue);
  const auto create = [&](std::uint64_t id, std::string start, std::string end, std::uint64_t replica) {
    metadata::ShardInfo shard;
    shard.id = id;
    shard.cf = "cf_user";
    shard.start_key = std::move(start);
    shard.end_key = std::move(end);
    shard.leader_node = replica;
    shard.replicas = {replica};
    shard.epoch = 3;
    ASSERT_TRUE(catalogue.manager().propose(metadata::ops::CreateShard{shard}));
  };
  create(1, "", "k/m", 1);
  create(2, "k/m", "p", 1);
  create(3, "p", "", 2);
  // Each node opens its shards when the catalogue assigns them, reports them Normal, and
  // reports itself their leader once (which moves each shard to the next epoch).
  ASSERT_TRUE(wait_until([&] { return node1.ready({1, 2}, 4) && node2.ready({3}, 4); }));

  run_client(fmt::format("shard {} {} 4", node1.running->port(), node2.running->port()));
}

}  // namespace
}  // namespace zududor
