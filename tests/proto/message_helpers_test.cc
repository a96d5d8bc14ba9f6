// Coded fields: index settings with their defaults and refusals, metric and kind codes and
// names, edge-type hashes, key templates, shard status codes and agent text codes.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "network/grpc_service/message_helpers.h"

namespace zududor::network::grpc_service {
namespace {

// Builds a request with nothing but dim set. Calling mutable_config makes the config present even
// for dim 0, which keeps a zero dim distinct from a missing config.
CreateVectorIndexRequest with_config(std::uint32_t dim) {
  CreateVectorIndexRequest request;
  request.mutable_config()->set_dim(dim);
  return request;
}

// The two refusals have separate texts: the first request has no config at all, the second has one
// whose dim is 0.
TEST(VectorIndexSettings, RefusesMissingConfigAndZeroDim) {
  EXPECT_EQ(settle_vector_index_config(CreateVectorIndexRequest{}).error(), "missing vector index config");
  EXPECT_EQ(settle_vector_index_config(with_config(0)).error(), "dim must be > 0");
}

// Every setting other than dim is left at zero in the request, and zero is read as "not given".
// Most then get a nonzero default, while the split and merge thresholds simply stay 0.
TEST(VectorIndexSettings, OnlyDimGivesHnswWithDefaults) {
  const auto settings = settle_vector_index_config(with_config(8)).value();
  EXPECT_EQ(settings.index_type, VectorIndexType::Hnsw);
  EXPECT_EQ(settings.metric, DistanceMetric::L2);
  EXPECT_EQ(settings.m, 16u);
  EXPECT_EQ(settings.m_max0, 32u);
  EXPECT_EQ(settings.ef_construction, 200u);
  EXPECT_EQ(settings.ef_search, 64u);
  EXPECT_EQ(settings.nlist, 256u);
  EXPECT_EQ(settings.nprobe, 8u);
  EXPECT_EQ(settings.pq_num_centroids, 256u);
  EXPECT_EQ(settings.pq_max_iter, 20u);
  EXPECT_EQ(settings.ivf_max_iter, 20u);
  EXPECT_EQ(settings.split_threshold, 0u);
  EXPECT_EQ(settings.merge_threshold, 0u);
  EXPECT_FLOAT_EQ(settings.compact_delete_ratio, 0.3f);
  EXPECT_EQ(settings.nprobe_coarse, 1u);
}

// When m_max0 is not given it becomes twice the m that was settled on, so m must be settled first:
// m 0 becomes 16 and gives 32, m 10 gives 20. A given m_max0 is kept even when it is below m, as
// with 40 and 5.
TEST(VectorIndexSettings, GraphParameterDefaultsFollowTheSettledM) {
  struct Case {
    std::uint32_t m, m_max0, want_m, want_m_max0;
  };
  for (const Case c : {Case{0, 0, 16, 32}, Case{10, 0, 10, 20}, Case{0, 5, 16, 5}, Case{40, 5, 40, 5}}) {
    auto request = with_config(4);
    request.mutable_config()->set_m(c.m);
    request.mutable_config()->set_m_max0(c.m_max0);
    const auto settings = settle_vector_index_config(request).value();
    EXPECT_EQ(settings.m, c.want_m);
    EXPECT_EQ(settings.m_max0, c.want_m_max0);
  }
}

// The default is dim / 4 in whole numbers, raised to 1 when that gives 0: 3 / 4 is 0 and becomes
// 1, 130 / 4 is 32.
TEST(VectorIndexSettings, SubspacesDefaultToAQuarterOfDimAtLeastOne) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {128, 32}, {130, 32}};
  for (const auto& [dim, want] : cases) {
    EXPECT_EQ(settle_vector_index_config(with_config(dim))->pq_num_sub, want) << dim;
  }
  // A given count is taken as it is, even though 128 is not a multiple of 7.
  auto request = with_config(128);
  request.mutable_config()->set_pq_num_sub(7);
  EXPECT_EQ(settle_vector_index_config(request)->pq_num_sub, 7u);
}

// NaN is the case to watch: it compares false with everything, so a check for "at or below zero"
// would let it through, while "not above zero" catches it. Small positive ratios such as 0.05 are
// kept.
TEST(VectorIndexSettings, CompactDeleteRatioNotAboveZeroBecomesPointThree) {
  const float cases[][2] = {{0.0f, 0.3f}, {-0.5f, 0.3f}, {std::numeric_limits<float>::quiet_NaN(), 0.3f}, {0.05f, 0.05f}};
  for (const auto& [given, want] : cases) {
    auto request = with_config(4);
    request.mutable_config()->set_compact_delete_ratio(given);
    EXPECT_FLOAT_EQ(settle_vector_index_config(request)->compact_delete_ratio, want) << given;
  }
}

// Given values must reach the settings unchanged, in contrast to the defaults above; here the kind
// and the metric arrive as integer codes.
TEST(VectorIndexSettings, KindAndMetricCodes) {
  auto request = with_config(4);
  auto& config = *request.mutable_config();
  config.set_index_type(6);
  config.set_metric(2);
  config.set_nprobe_coarse(5);
  config.set_split_threshold(9);
  const auto settings = settle_vector_index_config(request).value();
  EXPECT_EQ(settings.index_type, VectorIndexType::SpfreshLsmPq);
  EXPECT_EQ(settings.metric, DistanceMetric::InnerProduct);
  EXPECT_EQ(settings.nprobe_coarse, 5u);
  EXPECT_EQ(settings.split_threshold, 9u);
}

// Codes 0 to 6 survive the trip to the enum and back. Anything else, negative codes included,
// falls back to Hnsw without an error, so the original code is lost.
TEST(Codes, IndexTypeCodesOutsideTheTableAreHnsw) {
  for (std::int32_t code = 0; code <= 6; ++code) {
    EXPECT_EQ(index_type_code(index_type_from_code(code)), code);
  }
  for (std::int32_t code : {7, 100, -1, std::numeric_limits<std::int32_t>::min()}) {
    EXPECT_EQ(index_type_from_code(code), VectorIndexType::Hnsw) << code;
  }
  EXPECT_EQ(metadata::name_of(VectorIndexType::SpfreshIvfPq), "SpfreshIvfPq");
  // The stats names are a separate set from name_of: code 6 is the enumerator SpfreshLsmPq but
  // reads SPFresh_LSM here. The array is indexed by code, so its order matters.
  const char* const stats[] = {"HNSW", "PQ_HNSW", "SQ_HNSW", "IVF_PQ", "IVF_SQ", "SPFresh", "SPFresh_LSM"};
  for (std::int32_t code = 0; code <= 6; ++code) EXPECT_EQ(index_type_stats_name(index_type_from_code(code)), stats[code]);
}

// Unknown metrics are not refused either: codes outside 0 to 2 and unrecognised names both become
// L2.
TEST(Codes, MetricCodesAndNames) {
  EXPECT_EQ(metric_from_code(0), DistanceMetric::L2);
  EXPECT_EQ(metric_from_code(1), DistanceMetric::Cosine);
  EXPECT_EQ(metric_from_code(2), DistanceMetric::InnerProduct);
  EXPECT_EQ(metric_from_code(3), DistanceMetric::L2);
  EXPECT_EQ(metric_from_code(-1), DistanceMetric::L2);
  EXPECT_EQ(metric_code(DistanceMetric::Cosine), 1);
  // Names match in any mix of upper and lower case but are not trimmed, which is why "cosine "
  // with a trailing space ends up as L2.
  const std::pair<const char*, DistanceMetric> names[] = {
      {"cosine", DistanceMetric::Cosine},       {"COSINE", DistanceMetric::Cosine},
      {"CoSiNe", DistanceMetric::Cosine},       {"ip", DistanceMetric::InnerProduct},
      {"IP", DistanceMetric::InnerProduct},     {"Inner_Product", DistanceMetric::InnerProduct},
      {"l2", DistanceMetric::L2},               {"", DistanceMetric::L2},
      {"euclid", DistanceMetric::L2},           {"cosine ", DistanceMetric::L2},
  };
  for (const auto& [name, metric] : names) EXPECT_EQ(metric_from_name(name), metric) << name;
  EXPECT_EQ(DistanceMetric(DistanceMetric::InnerProduct).name(), "InnerProduct");
}

// One request is changed step by step, so the order of the setters matters: each refusal is
// provoked while the other required field is valid.
TEST(GraphIndexSettings, RefusalsAndDefaults) {
  CreateGraphIndexRequest request;
  request.set_dim(4);
  EXPECT_EQ(parse_graph_index_request(request).error(), "graph index name must not be empty");
  request.set_name("g");
  request.set_dim(0);
  EXPECT_EQ(parse_graph_index_request(request).error(), "dim must be > 0");
  request.set_dim(4);
  request.set_edge_segment_duration(77);
  // The metric and the graph parameters are still unset at this point, so the values below are
  // defaults; only the segment duration was given.
  const auto parsed = parse_graph_index_request(request);
  ASSERT_TRUE(parsed);
  const GraphIndexSettings& settings = *parsed;
  EXPECT_EQ(settings.name, "g");
  EXPECT_EQ(settings.m, 16u);
  EXPECT_EQ(settings.m_max0, 32u);
  EXPECT_EQ(settings.ef_construction, 200u);
  EXPECT_EQ(settings.ef_search, 64u);
  EXPECT_EQ(settings.metric, DistanceMetric::L2);
  EXPECT_EQ(settings.edge_segment_duration, 77u);
  // Here the metric is text, not a code as in the vector index config. As there, m_max0 follows m:
  // 10 gives 20.
  request.set_metric("Cosine");
  request.set_m(10);
  EXPECT_EQ(parse_graph_index_request(request)->metric, DistanceMetric::Cosine);
  EXPECT_EQ(parse_graph_index_request(request)->m_max0, 20u);
}

// The hash multiplies by 31 and adds the next byte, keeping 16 bits: "ab" is 97 * 31 + 98 = 3105.
TEST(EdgeTypes, SixteenBitHashAndStoredName) {
  EXPECT_EQ(edge_type_hash(""), 0);
  EXPECT_EQ(edge_type_hash("a"), 97);
  EXPECT_EQ(edge_type_hash("ab"), 97 * 31 + 98);
  // Wraps modulo 2^16 at every step.
  std::uint32_t h = 0;
  // Recomputes the hash independently. The cast to unsigned char matters where char is signed,
  // since a byte above 7f would otherwise be added as a negative number.
  for (char c : std::string("follows_the_long_type_name")) h = (h * 31 + static_cast<unsigned char>(c)) & 0xFFFF;
  EXPECT_EQ(edge_type_hash("follows_the_long_type_name"), h);
  // A signed reading of this byte would give -1, which wraps to 65535 instead of 255.
  EXPECT_EQ(edge_type_hash("\xff"), 255);
  // Two names with one hash are one type.
  EXPECT_EQ(edge_type_hash("Aa"), edge_type_hash("BB"));
  // The text is made from the hash alone, so the given name cannot be recovered: "Aa" and "BB"
  // both hash to 2112 and both read "type_2112".
  EXPECT_EQ(edge_type_text(edge_type_hash("")), "type_0");
  EXPECT_EQ(edge_type_text(65535), "type_65535");
}

// Only the exact text {timestamp} is replaced, at every place it occurs. An unclosed placeholder
// stays as it is, and doubled braces are no escape: the outer pair remains around the number.
TEST(KeyTemplates, EveryPlaceholderIsReplaced) {
  const std::tuple<const char*, std::uint64_t, const char*> cases[] = {
      {"metrics/{timestamp}", 42, "metrics/42"},
      {"fixed", 42, "fixed"},
      {"{timestamp}-{timestamp}", 7, "7-7"},
      {"{timestamp}{timestamp}", 0, "00"},
      {"a{timestamp", 1, "a{timestamp"},
      {"{{timestamp}}", 5, "{5}"},
      {"t={timestamp}", 18446744073709551615ull, "t=18446744073709551615"},
      {"", 3, ""},
  };
  for (const auto& [key_template, timestamp, want] : cases) {
    EXPECT_EQ(expand_key_template(key_template, timestamp), want) << key_template;
  }
}

// The two code tables treat unknown input differently: an unknown write op counts as Put, while an
// unknown shard status yields no value and leaves the decision to the caller.
TEST(Codes, WriteOpAndShardStatus) {
  EXPECT_EQ(write_op_from_code(0), WriteOp::Put);
  EXPECT_EQ(write_op_from_code(1), WriteOp::Delete);
  EXPECT_EQ(write_op_from_code(2), WriteOp::Merge);
  EXPECT_EQ(write_op_from_code(7), WriteOp::Put);
  EXPECT_EQ(write_op_from_code(-1), WriteOp::Put);
  const char* const names[] = {"Normal", "Splitting", "Merging", "Migrating", "Recovering"};
  for (std::int32_t code = 0; code <= 4; ++code) {
    const auto status = shard_status_from_code(code);
    // Stops here if a code is refused, because the next lines dereference the status.
    ASSERT_TRUE(status);
    EXPECT_EQ(shard_status_code(*status), code);
    EXPECT_EQ(metadata::name_of(*status), names[code]);
  }
  EXPECT_FALSE(shard_status_from_code(5));
  EXPECT_FALSE(shard_status_from_code(-1));
}

// Unlike metric names, these texts are case-sensitive, and a mismatch is an error that repeats the
// rejected text.
TEST(AgentTextCodes, NamesAreMatchedExactly) {
  const char* const steps[] = {"Observe", "Think", "Act", "Tool", "Result"};
  for (int i = 0; i < 5; ++i) {
    // The cast ties the order of the names to the enum's numeric values, so reordering either one
    // breaks the test.
    EXPECT_EQ(parse_step_type(steps[i]).value(), static_cast<StepType>(i));
    EXPECT_EQ(agent::name_of(static_cast<StepType>(i)), steps[i]);
  }
  const char* const edges[] = {"Triggers", "Informs", "Branches", "Merges"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(parse_edge_type(edges[i]).value(), static_cast<CausalEdgeType>(i));
    EXPECT_EQ(edge_type_name(static_cast<CausalEdgeType>(i)), edges[i]);
  }
  EXPECT_EQ(parse_step_type("observe").error(), "unknown step_type: observe");
  EXPECT_EQ(parse_edge_type("triggers").error(), "unknown edge_type: triggers");
  EXPECT_EQ(parse_edge_type("").error(), "unknown edge_type: ");
  EXPECT_EQ(parse_traverse_direction("forward").value(), TraverseDirection::Forward);
  EXPECT_EQ(parse_traverse_direction("backward").value(), TraverseDirection::Backward);
  EXPECT_EQ(parse_traverse_direction("both").value(), TraverseDirection::Both);
  EXPECT_EQ(parse_traverse_direction("Both").error(), "unknown direction: Both");
  EXPECT_EQ(agent::name_of(BranchStatus::Discarded), "Discarded");
  // The flag says whether the write was a deletion; anything else is reported as "put".
  EXPECT_EQ(write_event_op(true), "delete");
  EXPECT_EQ(write_event_op(false), "put");
}

}  // namespace
}  // namespace zududor::network::grpc_service
