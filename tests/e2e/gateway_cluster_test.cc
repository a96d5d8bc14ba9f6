// The `gateway` program in front of real storage nodes, every one a process started from the
// built programs: one `cartograph` member, two `shardnode`s in shard mode registered with it,
// and the gateway following the catalogue. A stock gRPC client (python3-grpcio,
// gateway_kv_client.py) lays family cf_user out as three shards over the two nodes through
// the catalogue, then drives the key-value methods through the gateway: single-key calls, a
// batch over the three shards, scans paged with every limit from 1 to 7, prefix deletes, and
// values up to the largest that its default channels read back, alone and in scan pages.
// redis-cli then appends to a value and keeps a key with a time to live through the gateway's
// Redis endpoint.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "db/db_test_util.h"
#include "gateway_cluster.h"

namespace zududor::e2e {
namespace {

using namespace std::chrono_literals;

TEST(GatewayCluster, KeyValueCallsOverThreeShardsOnTwoNodes) {
  if (run_command(std::string(kPython) + " -c 'import grpc'").second != 0)
    GTEST_SKIP() << "python3-grpcio is not installed";
  db::testing::TempDir dir;
  GatewayCluster cluster(dir.path());
  ASSERT_TRUE(cluster.started());
  const std::string stubs = cluster.stubs();
  ASSERT_FALSE(stubs.empty());

  const auto [output, status] = run_command(
      fmt::format("{} {}/tests/e2e/gateway_kv_client.py {} {} {} {} {}", kPython, ZUDUDOR_SOURCE_DIR, stubs,
                  cluster.catalogue_port, cluster.gateway_port, cluster.data_port(0), cluster.data_port(1)));
  EXPECT_EQ(status, 0) << output << "\ngateway:\n" << cluster.gateway().log();
  EXPECT_EQ(output, "");

  // Each APPEND extends the value the storage node holds.
  const std::string redis = fmt::format("redis-cli -p {} ", cluster.redis_port);
  EXPECT_EQ(run_command(redis + "SET greeting hello").first, "OK\n");
  EXPECT_EQ(run_command(redis + "APPEND greeting ', world'").first, "12\n");
  EXPECT_EQ(run_command(redis + "APPEND greeting !").first, "13\n");
  EXPECT_EQ(run_command(redis + "GET greeting").first, "hello, world!\n");
  // Expiry records go to the nodes with the value: the key keeps its time to live.
  EXPECT_EQ(run_command(redis + "SET fleeting v EX 1000").first, "OK\n");
  // (Seconds pass between the two commands on a loaded machine: the time left is what counts.)
  const auto ttl = run_command(redis + "TTL fleeting").first;
  EXPECT_TRUE(std::atoi(ttl.c_str()) > 900 && std::atoi(ttl.c_str()) <= 1000) << ttl;
  EXPECT_EQ(run_command(redis + "PERSIST fleeting").first, "1\n");
  EXPECT_EQ(run_command(redis + "TTL fleeting").first, "-1\n");

  // Every program is still up, and stops cleanly on SIGTERM: the gateway first, then the nodes.
  cluster.stop();
}

}  // namespace
}  // namespace zududor::e2e
