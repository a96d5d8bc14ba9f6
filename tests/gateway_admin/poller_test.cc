// The storage metrics poller: sums over the nodes that answer, and a cycle that ends in
// bounded time when a node is down or never answers.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "gateway_admin/stats_node.h"
#include "metrics/exposition.h"
#include "network/gateway_admin/storage_metrics_poller.h"

namespace zududor::network::gateway_admin {
namespace {

using namespace std::chrono_literals;

// A loopback socket that takes TCP connections into its backlog and never answers them.
struct SilentListener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  SilentListener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(fd, 16);
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

std::shared_ptr<metadata_client::MetadataClient> catalogue_with(const std::vector<metadata::NodeInfo>& nodes) {
  auto client = metadata_client::MetadataClient::connect("http://127.0.0.1:1").value().client;
  client->replica()->write_at(1, [&](metadata::MetadataState& s) {
    for (const metadata::NodeInfo& node : nodes) s.nodes.emplace(node.node_id, node);
  });
  return client;
}

TEST(StorageMetricsText, NumberFormsAndFamilies) {
  const std::string text = storage_metrics_text({0, 1048576, 2.5, 1e21, 3, 0.1});
  EXPECT_EQ(text,
            "# HELP zududor_wal_bytes_written_total Total bytes written to the WAL (aggregated across data nodes)\n"
            "# TYPE zududor_wal_bytes_written_total counter\n"
            "zududor_wal_bytes_written_total 0\n"
            "# HELP zududor_block_cache_hits_total Block cache hits (aggregated)\n"
            "# TYPE zududor_block_cache_hits_total counter\n"
            "zududor_block_cache_hits_total 1048576\n"
            "# HELP zududor_block_cache_misses_total Block cache misses (aggregated)\n"
            "# TYPE zududor_block_cache_misses_total counter\n"
            "zududor_block_cache_misses_total 2.5\n"
            "# HELP zududor_block_cache_evictions_total Block cache evictions (aggregated)\n"
            "# TYPE zududor_block_cache_evictions_total counter\n"
            "zududor_block_cache_evictions_total 1000000000000000000000\n"
            "# HELP zududor_memtable_freeze_total Memtable freezes (aggregated)\n"
            "# TYPE zududor_memtable_freeze_total counter\n"
            "zududor_memtable_freeze_total 3\n"
            "# HELP zududor_memtable_flush_total Memtable flushes (aggregated)\n"
            "# TYPE zududor_memtable_flush_total counter\n"
            "zududor_memtable_flush_total 0.1\n");
}

TEST(StorageMetricsPoller, SumsTheNodesThatAnswerAndGoesOnPastDeadOnes) {
  testing::ServedStatsNode a, b, stalled;
  a.node->set_stats(testing::counters(1, 100));
  b.node->set_stats(testing::counters(2, 200));
  stalled.node->set_stats(testing::counters(6, 1000));
  stalled.node->stall();
  SilentListener silent;
  // A node that is down, one that takes connections but never speaks, one that never answers
  // the call, one whose address makes no endpoint: each costs the cycle at most its bounded
  // wait, and the nodes after it are still asked.
  auto metadata = catalogue_with({{1, a.address(), "r"},
                                  {3, "127.0.0.1:1", "r"},
                                  {4, fmt::format("127.0.0.1:{}", silent.port), "r"},
                                  {6, stalled.address(), "r"},
                                  {5, "http://[bad", "r"},
                                  {2, "http://" + b.address(), "r"}});
  // Short beside the bound checked below, long enough for a healthy node's first call on a
  // loaded machine; under a sanitizer beside a parallel run, that call took over a second.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const FetchTimeouts short_waits{5s, 5s};
#else
  const FetchTimeouts short_waits{1s, 1s};
#endif
  const auto started = std::chrono::steady_clock::now();
  poll_storage_metrics_once(*metadata, short_waits);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  const std::string scrape = metrics::gather_metrics();
  EXPECT_NE(scrape.find("\nzududor_wal_bytes_written_total 300\n"), std::string::npos) << scrape;
  EXPECT_NE(scrape.find("\nzududor_memtable_flush_total 1800\n"), std::string::npos) << scrape;

  // The text is replaced each cycle: node b's figures go when it stops answering.
  b.server->shutdown();
  b.server.reset();
  poll_storage_metrics_once(*metadata, short_waits);
  const std::string after = metrics::gather_metrics();
  EXPECT_NE(after.find("\nzududor_wal_bytes_written_total 100\n"), std::string::npos) << after;
  std::size_t families = 0;
  for (std::size_t at = after.find("# TYPE zududor_wal_bytes_written_total"); at != std::string::npos;
       at = after.find("# TYPE zududor_wal_bytes_written_total", at + 1)) {
    ++families;
  }
  EXPECT_EQ(families, 1u);
}

TEST(StorageMetricsPoller, NoNodeGivesZeros) {
  auto metadata = catalogue_with({});
  poll_storage_metrics_once(*metadata, {});
  EXPECT_NE(metrics::gather_metrics().find("\nzududor_block_cache_hits_total 0\n"), std::string::npos);
}

}  // namespace
}  // namespace zududor::network::gateway_admin
