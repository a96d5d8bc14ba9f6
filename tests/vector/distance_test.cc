#include "engine/vector/distance.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "engine/vector/config_json.h"
#include "engine/vector/sq.h"
#include "engine/vector/utils.h"

namespace zududor::engine::vector {
namespace {

TEST(DistanceTest, MetricExamples) {
  struct Case {
    DistanceMetric metric;
    std::vector<float> a, b;
    float expected;
  };
  const Case cases[] = {
      {DistanceMetric::L2, {1, 2, 3}, {1, 2, 5}, 4.0f},
      {DistanceMetric::L2, {1, 2, 3}, {1, 2}, 0.0f},  // only the common components count
      {DistanceMetric::Cosine, {1, 0}, {2, 0}, 0.0f},
      {DistanceMetric::Cosine, {1, 0}, {0, 1}, 1.0f},
      {DistanceMetric::Cosine, {1, 0}, {-1, 0}, 2.0f},
      {DistanceMetric::Cosine, {0, 0}, {1, 1}, 1.0f},
      {DistanceMetric::Cosine, {}, {}, 1.0f},
      {DistanceMetric::InnerProduct, {1, 2}, {3, 4}, -11.0f},
      {DistanceMetric::InnerProduct, {}, {}, 0.0f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.metric.distance(c.a, c.b), c.expected) << c.metric.name();
  }
}

TEST(DistanceTest, BytesAndNames) {
  for (std::uint8_t b = 0; b < 3; ++b) {
    const auto m = DistanceMetric::from_byte(b);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->to_byte(), b);
    EXPECT_EQ(DistanceMetric::from_name(m->name()), m);
  }
  EXPECT_FALSE(DistanceMetric::from_byte(3));
  EXPECT_FALSE(DistanceMetric::from_name("IP"));
}

// The batched kernels evaluate rows side by side; each row's result must equal the one-by-one
// kernel bit for bit, for every metric, for dimensions that exercise the 8-, 4- and 1-wide paths,
// and for every batch size up to and past one kernel call.
TEST(DistanceTest, BatchedDistancesAreBitIdenticalToScalar) {
  std::mt19937 rng(7);
  std::normal_distribution<float> g(0.0f, 3.0f);
  for (const std::size_t dim : {1u, 3u, 4u, 7u, 8u, 13u, 16u, 100u, 128u}) {
    std::vector<std::vector<float>> rows(40, std::vector<float>(dim));
    for (auto& r : rows) {
      for (auto& x : r) x = g(rng);
    }
    std::vector<float> query(dim);
    for (auto& x : query) x = g(rng);
    std::vector<const float*> ptrs;
    for (const auto& r : rows) ptrs.push_back(r.data());
    for (const DistanceMetric metric : {DistanceMetric::L2, DistanceMetric::Cosine, DistanceMetric::InnerProduct}) {
      const QueryDistance qd(metric, query);
      for (const std::size_t count : {1u, 2u, 5u, 8u, 9u, 16u, 17u, 40u}) {
        std::vector<float> out(count);
        qd.distances(ptrs.data(), count, out.data());
        for (std::size_t i = 0; i < count; ++i) {
          ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(metric.distance(query, rows[i])))
              << metric.name() << " dim " << dim << " count " << count << " row " << i;
        }
      }
    }
    // Row-major and transposed layouts.
    std::vector<float> flat;
    std::vector<float> columns(rows.size() * dim);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      flat.insert(flat.end(), rows[i].begin(), rows[i].end());
      for (std::size_t j = 0; j < dim; ++j) columns[j * rows.size() + i] = rows[i][j];
    }
    std::vector<float> out(rows.size());
    std::vector<float> out_columns(rows.size());
    std::vector<float> dot_columns(rows.size());
    squared_l2_to_rows(query.data(), dim, flat.data(), rows.size(), dim, out.data());
    squared_l2_to_columns(query.data(), dim, columns.data(), rows.size(), out_columns.data());
    dot_to_columns(query.data(), dim, columns.data(), rows.size(), dot_columns.data());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto l2 = std::bit_cast<std::uint32_t>(squared_l2(query.data(), rows[i].data(), dim));
      ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), l2);
      ASSERT_EQ(std::bit_cast<std::uint32_t>(out_columns[i]), l2);
      ASSERT_EQ(std::bit_cast<std::uint32_t>(-dot_columns[i]),
                std::bit_cast<std::uint32_t>(DistanceMetric(DistanceMetric::InnerProduct).distance(query, rows[i])));
    }
  }
}

// Distances to scalar-quantizer codes decoded on the fly equal decoding and then measuring, and
// under L2 also the quantizer's table sums, bit for bit.
TEST(DistanceTest, DecodedDistancesAreBitIdenticalToDecodingFirst) {
  std::mt19937 rng(9);
  std::normal_distribution<float> g(0.0f, 2.0f);
  for (const std::size_t dim : {1u, 3u, 4u, 7u, 16u, 129u}) {
    std::vector<std::vector<float>> train(30, std::vector<float>(dim));
    for (auto& v : train) {
      for (auto& x : v) x = g(rng);
    }
    train[0][0] = 1.0f;
    train[1][0] = 1.0f;  // not flat: other rows vary too
    std::vector<float> query(dim);
    for (auto& x : query) x = g(rng);
    for (const DistanceMetric metric : {DistanceMetric::L2, DistanceMetric::Cosine, DistanceMetric::InnerProduct}) {
      const auto sq = *ScalarQuantizer::train(dim, metric, train);
      std::vector<std::vector<std::uint8_t>> codes;
      std::vector<const std::uint8_t*> ptrs;
      for (const auto& v : train) codes.push_back(sq.encode(v));
      codes.push_back(std::vector<std::uint8_t>(dim, 255));  // the extremes of every dimension
      codes.push_back(std::vector<std::uint8_t>(dim, 0));
      for (const auto& c : codes) ptrs.push_back(c.data());
      const auto table = sq.build_distance_table(query);
      const QueryDistance qd(metric, query);
      for (const std::size_t count : {1u, 2u, 8u, 9u, 17u, 32u}) {
        std::vector<float> out(count);
        qd.decoded_distances(sq.scale().data(), sq.min().data(), ptrs.data(), count, out.data());
        for (std::size_t i = 0; i < count; ++i) {
          const auto bits = std::bit_cast<std::uint32_t>(out[i]);
          ASSERT_EQ(bits, std::bit_cast<std::uint32_t>(metric.distance(query, sq.decode(codes[i]))))
              << metric.name() << " dim " << dim << " count " << count << " row " << i;
          if (metric == DistanceMetric::L2) {
            ASSERT_EQ(bits, std::bit_cast<std::uint32_t>(sq.table_distance(table, codes[i])));
          }
        }
      }
    }
  }
}

TEST(DistanceTest, MetricJson) {
  EXPECT_EQ(to_json(DistanceMetric(DistanceMetric::InnerProduct)), "\"InnerProduct\"");
  EXPECT_EQ(json::from_json<DistanceMetric>("\"InnerProduct\""), DistanceMetric::InnerProduct);
  EXPECT_EQ(json::from_json<DistanceMetric>(" {\"Cosine\":null}"), DistanceMetric::Cosine);
  EXPECT_EQ(json::from_json<DistanceMetric>("\"IP\"").error().to_string(),
            "unknown variant `IP`, expected one of `L2`, `Cosine`, `InnerProduct` at line 1 column 4");
  EXPECT_FALSE(json::from_json<DistanceMetric>("1"));
  EXPECT_FALSE(json::from_json<DistanceMetric>("{\"L2\":1}"));
  EXPECT_FALSE(json::from_json<DistanceMetric>(""));
}

// The name alone: a string only, matched with exact case.
TEST(DistanceTest, MetricNameReader) {
  const auto read = [](std::string_view text) -> json::Result<DistanceMetric> {
    DistanceMetric metric = DistanceMetric::InnerProduct;
    if (auto s = json::read_document(text, [&](json::Deserializer& d) { return read_metric_name(d, metric); }); !s) {
      return std::unexpected(s.error());
    }
    return metric;
  };
  EXPECT_EQ(read("\"L2\""), DistanceMetric::L2);
  EXPECT_EQ(read(" \n\t\"Cosine\""), DistanceMetric::Cosine);
  EXPECT_EQ(read("\"InnerProduct\" "), DistanceMetric::InnerProduct);
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"\"cosine\"", "unknown variant `cosine`, expected one of `L2`, `Cosine`, `InnerProduct` at line 1 column 8"},
      {"\"\"", "unknown variant ``, expected one of `L2`, `Cosine`, `InnerProduct` at line 1 column 2"},
      {"1", "invalid type: integer `1`, expected variant identifier at line 1 column 1"},
      {"null", "invalid type: null, expected variant identifier at line 1 column 4"},
      {"{\"L2\":null}", "invalid type: map, expected variant identifier at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
  };
  for (const auto& [text, error] : refused) EXPECT_EQ(read(text).error().to_string(), error) << text;
}

std::vector<std::span<const float>> views(const std::vector<std::vector<float>>& rows) {
  return {rows.begin(), rows.end()};
}

TEST(KmeansTest, SeedsAndEdgeCases) {
  std::vector<std::vector<float>> rows;
  for (int i = 0; i < 10; ++i) rows.push_back({static_cast<float>(i * i), static_cast<float>(-i)});
  const auto v = views(rows);
  // k above the row count: every row seeds and keeps its own centroid, in row order.
  std::vector<float> expected;
  for (const auto& r : rows) expected.insert(expected.end(), r.begin(), r.end());
  EXPECT_EQ(kmeans(v, 20, 2, 10), expected);
  EXPECT_TRUE(kmeans(v, 0, 2, 10).empty());
  EXPECT_TRUE(kmeans({}, 3, 2, 10).empty());
  // max_iter 0: the seeds, rows 0 and 5 for k = 2 and n = 10.
  EXPECT_EQ(kmeans(v, 2, 2, 0), (std::vector<float>{0, 0, 25, -5}));
}

TEST(KmeansTest, ConvergesToMeansAndKeepsEmptyCentroids) {
  // Two tight groups; seeds are rows 0 and 2 (both in the first group), so the second centroid
  // moves to the second group's mean.
  const std::vector<std::vector<float>> rows = {{0, 0}, {0, 2}, {10, 0}, {10, 2}};
  EXPECT_EQ(kmeans(views(rows), 2, 2, 10), (std::vector<float>{0, 1, 10, 1}));
  // Seeds rows 0 and 1 (of 3) are equal: every row is nearest to centroid 0 (ties go low), so nothing
  // moves and the seeds come back unchanged.
  const std::vector<std::vector<float>> same = {{1, 1}, {1, 1}, {3, 3}};
  EXPECT_EQ(kmeans(views(same), 2, 2, 10), (std::vector<float>{1, 1, 1, 1}));
  // A centroid left without rows keeps its values (no division by a zero count): seeds {1}, {1},
  // {5}; rows 0 and 1 tie to centroid 0, so centroid 1 owns nothing while centroid 2 moves to 7.
  const std::vector<std::vector<float>> one_d = {{1}, {1}, {5}, {9}};
  EXPECT_EQ(kmeans(views(one_d), 3, 1, 10), (std::vector<float>{1, 1, 7}));
}

TEST(NearestCentroidsTest, OrderTiesAndBounds) {
  const std::vector<float> centroids = {0, 0, 2, 0, -2, 0, 5, 5};
  const std::vector<float> q = {0, 0};
  EXPECT_EQ(find_nearest_centroids_topk(centroids, q, 4, 2, 4), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(find_nearest_centroids_topk(centroids, std::vector<float>{1, 0}, 4, 2, 2),
            (std::vector<std::size_t>{0, 1}));  // 0 and 1 tie at 1.0: lower index first
  EXPECT_EQ(find_nearest_centroids_topk(centroids, q, 4, 2, 10).size(), 4u);
  EXPECT_TRUE(find_nearest_centroids_topk(centroids, q, 4, 2, 0).empty());
  // A row count beyond the list is cut to the rows held in full; a NaN distance comes last.
  EXPECT_EQ(find_nearest_centroids_topk(centroids, q, 1000, 2, 1000).size(), 4u);
  const std::vector<float> with_nan = {std::nanf(""), 0, 3, 0, 1, 0};
  EXPECT_EQ(find_nearest_centroids_topk(with_nan, q, 3, 2, 3), (std::vector<std::size_t>{2, 1, 0}));
  // A shorter query compares its own components only.
  EXPECT_EQ(find_nearest_centroids_topk(centroids, std::vector<float>{4.9f}, 4, 2, 1), (std::vector<std::size_t>{3}));
}

TEST(ReadersTest, LittleEndianAndEof) {
  std::size_t pos = 0;
  EXPECT_EQ(read_u32(std::string_view("\x01\x00\x00", 3), pos).error(), "unexpected EOF reading u32");
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(read_u32(std::string_view("\x01\x00\x00\x00", 4), pos), 1u);
  EXPECT_EQ(pos, 4u);
  pos = 1;
  EXPECT_EQ(read_u64(std::string_view("\0\x02\0\0\0\0\0\0\0", 9), pos), 2u);
  pos = 0;
  EXPECT_EQ(read_u64(std::string_view("1234567", 7), pos).error(), "unexpected EOF reading u64");
  const float f = 1.5f;
  EXPECT_EQ(read_f32(std::string_view(reinterpret_cast<const char*>(&f), 4), pos), 1.5f);
  EXPECT_EQ(read_f32(std::string_view("ab", 2), pos).error(), "unexpected EOF reading f32");
}

TEST(SortTest, NanLastAndStable) {
  std::vector<Neighbor> v = {{1, std::nanf("")}, {2, 1.0f}, {3, 0.5f}, {4, 1.0f}, {5, -std::numeric_limits<float>::infinity()}};
  sort_by_distance(v);
  std::vector<std::uint64_t> ids;
  for (const auto& n : v) ids.push_back(n.id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{5, 3, 2, 4, 1}));
  EXPECT_EQ(saturating_mul(4, std::numeric_limits<std::size_t>::max() / 2), std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(saturating_mul(4, 10), 40u);
}

}  // namespace
}  // namespace zududor::engine::vector
