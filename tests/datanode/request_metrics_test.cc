// The request metrics of the standalone data-plane service: the six metered methods count
// requests, errors and durations; scan, ping and node statistics count nothing.
#include <gtest/gtest.h>

#include "metrics/metrics.h"
#include "network/service/grpc_kv_service.h"
#include "solo_group.h"

namespace zududor::datanode_testing {
namespace {

using network::grpc_service::CallContext;
using network::service::GrpcKvService;

// A reading of one method's three metrics. The defaulted equality lets a single EXPECT_EQ check
// them together, so a stray error or a missing duration fails the test too.
struct Counts {
  double requests;
  double errors;
  std::uint64_t observations;
  friend bool operator==(const Counts&, const Counts&) = default;
};

// Reads the metrics from outside any service object, so tests compare against an earlier reading
// rather than assume a fresh start.
Counts counts(std::string_view method) {
  return {metrics::RPC_REQUESTS_TOTAL.with({method}).Value(), metrics::RPC_ERRORS_TOTAL.with({method}).Value(),
          metrics::RPC_DURATION_SECONDS.with({method}).Collect().histogram.sample_count};
}

TEST(RequestMetricsTest, MeteredMethodsCountRequestsErrorsAndDurations) {
  db::testing::TempDir dir;
  SoloGroup group(dir.path());
  GrpcKvService service(group.kv);
  CallContext call({}, "test", {});

  PutRequest put;
  put.set_cf(kUserCf);
  put.set_key("k");
  Counts before = counts("put");
  ASSERT_TRUE(service.put(call, put));
  EXPECT_EQ(counts("put"), (Counts{before.requests + 1, before.errors, before.observations + 1}));

  put.set_key("_raft/x");  // refused
  ASSERT_FALSE(service.put(call, put));
  put.set_key("k");
  put.set_cf(77);  // a family the database lacks
  ASSERT_FALSE(service.put(call, put));
  // Still measured from the first reading: one success and two failures give 3 requests, 2 errors
  // and 3 durations, so failed calls are timed as well.
  EXPECT_EQ(counts("put"), (Counts{before.requests + 3, before.errors + 2, before.observations + 3}));

  BatchWriteRequest batch;
  batch.add_entries()->set_op(7);
  const Counts batch_before = counts("batch_write");
  ASSERT_FALSE(service.batch_write(call, batch));
  EXPECT_EQ(counts("batch_write"),
            (Counts{batch_before.requests + 1, batch_before.errors + 1, batch_before.observations + 1}));

  const Counts scan_before = counts("scan");
  const Counts ping_before = counts("ping");
  // These calls must succeed, or the unchanged counts below would prove little.
  ASSERT_TRUE(service.scan(call, ScanRequest()));
  ASSERT_TRUE(service.ping(call, PingRequest()));
  ASSERT_TRUE(service.get_node_stats(call, GetNodeStatsRequest()));
  EXPECT_EQ(counts("scan"), scan_before);
  EXPECT_EQ(counts("ping"), ping_before);
  // Compared with zero instead of an earlier reading, so this holds only while nothing else in the
  // process counts under this label.
  EXPECT_EQ(counts("get_node_stats"), (Counts{0, 0, 0}));
}

}  // namespace
}  // namespace zududor::datanode_testing
