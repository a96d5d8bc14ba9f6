/*
 * Compares the metrics text with exact expected strings, at two levels. The encode_text tests use
 * a registry or families of their own, so nothing outside them affects the result. The
 * gather_metrics tests read the process-wide registry, followed by the text last given to
 * set_extra_metrics, and both outlive a single test. They therefore use separate method labels for
 * their series and clear the extra text where it would disturb a comparison. The test that spoils
 * the process-wide registry does so in a child process.
 */
#include "metrics/exposition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "metrics/metrics.h"
#include "scrape_text.h"

namespace zududor::metrics {
namespace {

using testing::family_blocks;
using testing::lines_containing;

TEST(EncodeTextTest, FamiliesSortedSeriesSortedValuesAndEscapes) {
  prometheus::Registry registry;
  auto& requests = prometheus::BuildCounter()
                       .Name("b_requests_total")
                       .Help("Requests\\ with \"quotes\"\nand lines")
                       .Register(registry);
  // The labels are given as zone, method but come out as method, zone. The zone value holds a
  // backslash, a quote and a newline, and all three are escaped in a label value. In the help text
  // above, the quotes stay as they are and only the backslash and the newline are escaped.
  requests.Add({{"zone", "a\\b\"c\nd"}, {"method", "put"}}).Increment(3);
  // Added after the put series but printed before it, since series are ordered by their labels.
  // The value 0.5 stays fractional, while the 3 above prints without a decimal point.
  requests.Add({{"method", "get"}, {"zone", "x"}}).Increment(0.5);
  // Registered second but first in the output, which shows that families are sorted by name.
  // Having no labels, its series prints without braces.
  prometheus::BuildGauge().Name("a_gauge").Help("g").Register(registry).Add({}).Set(-2.5);
  // A family without series leaves no trace in the expected text, not even its HELP and TYPE
  // lines.
  prometheus::BuildCounter().Name("c_unused_total").Help("no series yet").Register(registry);
  // Bucket counts are cumulative: 0.75 is above 0.5 and below 1, so the buckets read 0, 1 and 1
  // for +Inf. The le label comes after the series' own labels instead of being sorted among them.
  prometheus::BuildHistogram()
      .Name("d_seconds")
      .Help("h")
      .Register(registry)
      .Add({{"m", "x"}}, prometheus::Histogram::BucketBoundaries{0.5, 1})
      .Observe(0.75);
  // One series for each way a number can print: exponents for 1e20 and 1e-7, plain digits for
  // 123456789, and the special spellings +Inf, -Inf and NaN.
  auto& values = prometheus::BuildGauge().Name("e_values").Help("v").Register(registry);
  values.Add({{"v", "big"}}).Set(1e20);
  values.Add({{"v", "inf"}}).Set(std::numeric_limits<double>::infinity());
  values.Add({{"v", "int"}}).Set(123456789);
  values.Add({{"v", "minf"}}).Set(-std::numeric_limits<double>::infinity());
  values.Add({{"v", "nan"}}).Set(std::numeric_limits<double>::quiet_NaN());
  values.Add({{"v", "small"}}).Set(1e-7);

  const auto text = encode_text(registry.Collect());
  // The result holds either the text or an error, so this check must come before the dereference
  // below.
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "# HELP a_gauge g\n"
            "# TYPE a_gauge gauge\n"
            "a_gauge -2.5\n"
            "# HELP b_requests_total Requests\\\\ with \"quotes\"\\nand lines\n"
            "# TYPE b_requests_total counter\n"
            "b_requests_total{method=\"get\",zone=\"x\"} 0.5\n"
            "b_requests_total{method=\"put\",zone=\"a\\\\b\\\"c\\nd\"} 3\n"
            "# HELP d_seconds h\n"
            "# TYPE d_seconds histogram\n"
            "d_seconds_bucket{m=\"x\",le=\"0.5\"} 0\n"
            "d_seconds_bucket{m=\"x\",le=\"1\"} 1\n"
            "d_seconds_bucket{m=\"x\",le=\"+Inf\"} 1\n"
            "d_seconds_sum{m=\"x\"} 0.75\n"
            "d_seconds_count{m=\"x\"} 1\n"
            "# HELP e_values v\n"
            "# TYPE e_values gauge\n"
            "e_values{v=\"big\"} 1e+20\n"
            "e_values{v=\"inf\"} +Inf\n"
            "e_values{v=\"int\"} 123456789\n"
            "e_values{v=\"minf\"} -Inf\n"
            "e_values{v=\"nan\"} NaN\n"
            "e_values{v=\"small\"} 1e-07\n");
}

TEST(EncodeTextTest, RejectsWhatTheFormatCannotCarry) {
  // Builds a family with a single metric, which gets one label with the value "v" unless the label
  // name is empty. Making the structure by hand gets names to the encoder without passing through
  // a registry.
  const auto family = [](std::string name, prometheus::MetricType type, std::string label) {
    prometheus::MetricFamily f{.name = std::move(name), .help = "h", .type = type, .metric = {{}}};
    if (!label.empty()) f.metric[0].label.push_back({label, "v"});
    return f;
  };
  struct Case {
    prometheus::MetricFamily family;
    const char* error;
  };
  // One case for each refusal: the metric name, a label name, a label that clashes with the
  // encoder's own, and an unsupported kind. The label errors also name the metric.
  const Case cases[] = {
      {family("bad name", prometheus::MetricType::Counter, ""), "invalid metric name \"bad name\""},
      {family("ok", prometheus::MetricType::Gauge, "bad-label"), "invalid label name \"bad-label\" in metric ok"},
      {family("ok", prometheus::MetricType::Histogram, "le"), "invalid label name \"le\" in metric ok"},
      {family("ok", prometheus::MetricType::Summary, ""), "metric ok has a kind that cannot be encoded"},
  };
  for (const auto& c : cases) {
    const auto text = encode_text({c.family});
    ASSERT_FALSE(text) << *text;
    EXPECT_EQ(text.error(), c.error);
  }
  // The label name le is refused only for histograms, where it would collide with the label that
  // marks each bucket's upper bound. On a counter it is an ordinary label.
  EXPECT_TRUE(encode_text({family("ok", prometheus::MetricType::Counter, "le")}));
}

TEST(GatherMetricsTest, StorageCountersStartAtZero) {
  // family_blocks keeps every line up to the next HELP line, so leftover extra text would be
  // counted as part of the last block, that of the WAL counter.
  set_extra_metrics("");
  // This call alone makes the six counters appear with 0, before anything has incremented them.
  // The exact zeros hold only while no other code in the process has counted on them.
  init_storage_metrics();
  const std::vector<std::string> names = {
      "zududor_block_cache_hits_total", "zududor_block_cache_misses_total", "zududor_block_cache_evictions_total",
      "zududor_memtable_freeze_total",  "zududor_memtable_flush_total",     "zududor_wal_bytes_written_total"};
  // The expected order is that of the scrape, not of names: evictions comes before hits although
  // it is listed third.
  EXPECT_EQ(family_blocks(gather_metrics(), names),
            "# HELP zududor_block_cache_evictions_total Total number of blocks evicted from the block cache\n"
            "# TYPE zududor_block_cache_evictions_total counter\n"
            "zududor_block_cache_evictions_total 0\n"
            "# HELP zududor_block_cache_hits_total Total number of block cache lookups that hit a cached block\n"
            "# TYPE zududor_block_cache_hits_total counter\n"
            "zududor_block_cache_hits_total 0\n"
            "# HELP zududor_block_cache_misses_total Total number of block cache lookups that missed\n"
            "# TYPE zududor_block_cache_misses_total counter\n"
            "zududor_block_cache_misses_total 0\n"
            "# HELP zududor_memtable_flush_total Total number of memtable flushes to SST files completed\n"
            "# TYPE zududor_memtable_flush_total counter\n"
            "zududor_memtable_flush_total 0\n"
            "# HELP zududor_memtable_freeze_total Total number of memtable freeze operations "
            "(active \xE2\x86\x92 immutable)\n"
            "# TYPE zududor_memtable_freeze_total counter\n"
            "zududor_memtable_freeze_total 0\n"
            "# HELP zududor_wal_bytes_written_total Total bytes written to the WAL\n"
            "# TYPE zududor_wal_bytes_written_total counter\n"
            "zududor_wal_bytes_written_total 0\n");
}

TEST(GatherMetricsTest, RequestCounterAndLatencyHistogram) {
  // The series lives as long as the process, so the exact counts below need this to be the only
  // use of the put label in the program. A second run of the test in the same process would see 2.
  RPC_REQUESTS_TOTAL.with({"put"}).Increment();
  RPC_DURATION_SECONDS.with({"put"}).Observe(0.0003);
  const std::string text = gather_metrics();

  EXPECT_EQ(lines_containing(text, "zududor_rpc_requests_total{method=\"put\"}"),
            "zududor_rpc_requests_total{method=\"put\"} 1\n");
  // HELP and TYPE lines carry no labels, so the label filters used in this test cannot find them
  // and they are matched in the full text.
  EXPECT_THAT(text, ::testing::HasSubstr("# HELP zududor_rpc_requests_total Total number of KV gRPC requests "
                                         "received\n# TYPE zududor_rpc_requests_total counter\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("# HELP zududor_rpc_duration_seconds Latency distribution of KV gRPC "
                                         "requests\n# TYPE zududor_rpc_duration_seconds histogram\n"));
  // The needle leaves out the closing brace so that it also matches bucket lines, where le follows
  // method. 0.0003 lies between 0.0001 and 0.0005, so the first bucket reads 0 and all later ones
  // 1.
  EXPECT_EQ(lines_containing(text, "{method=\"put\""),
            "zududor_rpc_duration_seconds_bucket{method=\"put\",le=\"0.0001\"} 0\n"
            "zududor_rpc_duration_seconds_bucket{method=\"put\",le=\"0.0005\"} 1\n"
            "zududor_rpc_duration_seconds_bucket{method=\"put\",le=\"0.001\"} 1\n"
            "zududor_rpc_duration_seconds_bucket{method=\"put\",le=\"0.005\"} 1\n"
            "zududor_rpc_duration_seconds_bucket{method=\"put\",le=\"0.01\"} 1\n"
            "zududor_rpc_duration_seconds_bucket{method=\"put\",le=\"0.05\"} 1\n"
            "zududor_rpc_duration_seconds_bucket{method=\"put\",le=\"0.1\"} 1\n"
            "zududor_rpc_duration_seconds_bucket{method=\"put\",le=\"0.5\"} 1\n"
            "zududor_rpc_duration_seconds_bucket{method=\"put\",le=\"1\"} 1\n"
            "zududor_rpc_duration_seconds_bucket{method=\"put\",le=\"5\"} 1\n"
            "zududor_rpc_duration_seconds_bucket{method=\"put\",le=\"+Inf\"} 1\n"
            "zududor_rpc_duration_seconds_sum{method=\"put\"} 0.0003\n"
            "zududor_rpc_duration_seconds_count{method=\"put\"} 1\n"
            "zududor_rpc_requests_total{method=\"put\"} 1\n");
}

TEST(GatherMetricsTest, UpperBoundsAreInclusive) {
  // 0.001 equals a bucket bound and is counted in that bucket, so the counts go 0, 0, 1. The 7
  // below exceeds the largest bound, 5, and shows only in +Inf, which reads 2. The get label keeps
  // these samples out of the put series.
  RPC_DURATION_SECONDS.with({"get"}).Observe(0.001);
  RPC_DURATION_SECONDS.with({"get"}).Observe(7);
  EXPECT_EQ(lines_containing(gather_metrics(), "zududor_rpc_duration_seconds_bucket{method=\"get\""),
            "zududor_rpc_duration_seconds_bucket{method=\"get\",le=\"0.0001\"} 0\n"
            "zududor_rpc_duration_seconds_bucket{method=\"get\",le=\"0.0005\"} 0\n"
            "zududor_rpc_duration_seconds_bucket{method=\"get\",le=\"0.001\"} 1\n"
            "zududor_rpc_duration_seconds_bucket{method=\"get\",le=\"0.005\"} 1\n"
            "zududor_rpc_duration_seconds_bucket{method=\"get\",le=\"0.01\"} 1\n"
            "zududor_rpc_duration_seconds_bucket{method=\"get\",le=\"0.05\"} 1\n"
            "zududor_rpc_duration_seconds_bucket{method=\"get\",le=\"0.1\"} 1\n"
            "zududor_rpc_duration_seconds_bucket{method=\"get\",le=\"0.5\"} 1\n"
            "zududor_rpc_duration_seconds_bucket{method=\"get\",le=\"1\"} 1\n"
            "zududor_rpc_duration_seconds_bucket{method=\"get\",le=\"5\"} 1\n"
            "zududor_rpc_duration_seconds_bucket{method=\"get\",le=\"+Inf\"} 2\n");
}

TEST(GatherMetricsTest, ExtraTextEndsTheScrapeAndIsReplacedWhole) {
  init_storage_metrics();
  set_extra_metrics("");
  // The baseline is taken with empty extra text, so that the later scrapes can be compared with it
  // plus a known suffix. No metric may change between these calls.
  const std::string registry_text = gather_metrics();
  // The WAL counter must be the last registry line. A series whose family name sorts after it, or
  // a byte counted on it, would stop the test here.
  ASSERT_TRUE(registry_text.ends_with("zududor_wal_bytes_written_total 0\n")) << registry_text;

  set_extra_metrics("zududor_cluster_keys 10\nzududor_cluster_bytes 2048\n");
  EXPECT_EQ(gather_metrics(), registry_text + "zududor_cluster_keys 10\nzududor_cluster_bytes 2048\n");
  // The new text has one line where the old had two. If it were appended or merged, the bytes line
  // would still be there.
  set_extra_metrics("zududor_cluster_keys 11\n");
  EXPECT_EQ(gather_metrics(), registry_text + "zududor_cluster_keys 11\n");
  // The extra text is process-wide, so it is cleared for the tests that follow.
  set_extra_metrics("");
}

// One family that cannot be encoded replaces the whole registry part with a single error line,
// while the extra text still follows it. The child writes the scrape to stderr because that is the
// stream EXPECT_EXIT matches, and Eq demands that nothing else is written there.
TEST(GatherMetricsTest, EncodingFailureBecomesOneErrorLine) {
  // A summary is a kind the encoder does not write. It goes into the process-wide registry,
  // so the check runs in a child process.
  EXPECT_EXIT(
      {
        prometheus::BuildSummary()
            .Name("zududor_test_summary")
            .Help("h")
            .Register(default_registry())
            .Add({}, prometheus::Summary::Quantiles{});
        set_extra_metrics("extra_line 1\n");
        std::fputs(gather_metrics().c_str(), stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      ::testing::Eq("# ERROR encoding metrics: metric zududor_test_summary has a kind that cannot be encoded\n"
                    "extra_line 1\n"));
}

}  // namespace
}  // namespace zududor::metrics
