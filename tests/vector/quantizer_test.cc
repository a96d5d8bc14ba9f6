/*
 * Compresses float vectors into short byte codes and scores those codes against a query, for a
 * product quantizer and a scalar one. The usual path is to train on a small set, encode vectors,
 * build a table from the query and then sum one table entry per code byte. Many expected values
 * are computed from the trained codebooks or scales themselves, so a test follows whatever the
 * training produced. The product quantizer is also sent through its byte form and its config
 * through JSON, with damaged input as well as good. Wrong sizes are mostly expected back as an
 * error text or as kMaxDistance.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "engine/vector/config_json.h"
#include "engine/vector/pq.h"
#include "engine/vector/sq.h"
#include "test_data.h"

namespace zududor::engine::vector {
namespace {

// The values are passed by position, so their order must follow the fields of PqConfig. The JSON
// array form tested further down uses the same order.
PqConfig pq_config(std::size_t dim, std::size_t num_sub, std::size_t num_centroids,
                   DistanceMetric metric = DistanceMetric::L2, std::size_t max_iter = 10) {
  return {dim, num_sub, num_centroids, metric, max_iter};
}

TEST(ProductQuantizerTest, ShapesOfCodesAndTables) {
  const auto data = testing::clustered(10, 8, 3, 1);
  auto pq = ProductQuantizer::train(pq_config(8, 2, 256), data);
  ASSERT_TRUE(pq) << pq.error();
  EXPECT_EQ(pq->subspace_dim(), 4u);
  // 256 centroids are asked for but only ten vectors exist, so k is capped at 10. The other sizes
  // follow from it: a codebook holds 10 centroids of 4 floats, which is 40, and the table holds 2
  // subspaces of 10 entries, which is 20.
  EXPECT_EQ(pq->k(), 10u);
  for (const auto& book : pq->codebooks()) EXPECT_EQ(book.size(), 40u);
  for (const auto& v : data) {
    const auto code = pq->encode(v);
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 2u);
    for (const auto b : *code) EXPECT_LT(b, 10);
  }
  const auto table = pq->build_distance_table(data[0]);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->size(), 20u);
  EXPECT_EQ(pq->encode(std::vector<float>(7)).error(), "vector dimension mismatch");
  EXPECT_EQ(pq->build_distance_table(std::vector<float>(9)).error(), "query dimension mismatch");
}

TEST(ProductQuantizerTest, TrainingErrors) {
  const auto data = testing::clustered(10, 8, 3, 1);
  struct Case {
    PqConfig config;
    const char* error;
  };
  // The data has 8 components throughout, yet the first case expects the complaint about dim 10,
  // so the config is checked before the vectors. Zero needs checks of its own: a num_sub of 0 must
  // be caught before it is used as a divisor, and a dim of 0 would pass the divisibility test,
  // since 0 % 2 is 0.
  const Case cases[] = {
      {pq_config(10, 4, 16), "dim (10) must be divisible by num_sub (4)"},
      {pq_config(8, 2, 257), "num_centroids must be <= 256 for u8 codes"},
      {pq_config(8, 0, 16), "num_sub must be > 0"},
      {pq_config(0, 2, 16), "dim must be > 0"},
      {pq_config(8, 2, 0), "num_centroids must be > 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProductQuantizer::train(c.config, {data.begin(), data.end()}).error(), c.error);
  }
  // 256 is the largest accepted count, because a u8 code can name centroids 0 to 255. The limit
  // applies to the configured number: 257 is refused above although ten vectors would have capped
  // k far below it.
  EXPECT_TRUE(ProductQuantizer::train(pq_config(8, 2, 256), data));
  EXPECT_EQ(ProductQuantizer::train(pq_config(8, 2, 16), {}).error(), "training data must not be empty");
  auto short_one = data;
  // One short vector among ten is enough to refuse the whole training set.
  short_one[3].resize(7);
  EXPECT_EQ(ProductQuantizer::train(pq_config(8, 2, 16), short_one).error(), "training vector dimension mismatch");
}

TEST(ProductQuantizerTest, SeedsEncodeToThemselvesAndTablesFollowTheMetric) {
  const auto data = testing::clustered(6, 4, 6, 2);
  // max_iter 0 keeps the seeds: with k = n every row seeds centroid i.
  auto pq = ProductQuantizer::train(pq_config(4, 2, 256, DistanceMetric::InnerProduct, 0), data);
  ASSERT_TRUE(pq);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Both halves of row i coincide with centroid i of their subspace, hence the code {i, i}. The
    // metric is InnerProduct, under which a row's own centroid need not score best, so this
    // expects centroids to be assigned by closeness and not by dot product.
    EXPECT_EQ(*pq->encode(data[i]), (std::vector<std::uint8_t>{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i)}));
  }
  const std::vector<float> q = {1, 2, 3, 4};
  const auto table = *pq->build_distance_table(q);
  for (std::size_t c = 0; c < pq->k(); ++c) {
    // With dim 4 and two subspaces a centroid spans 2 floats, and subspace 1 covers q[2] and q[3].
    // The table keeps k entries per subspace one after the other, so centroid c of subspace 1 is
    // at k + c. Entries are negated dot products, which lets smaller mean better as it does for
    // L2.
    const float* p = pq->codebooks()[1].data() + c * 2;
    EXPECT_EQ(table[1 * pq->k() + c], -(q[2] * p[0] + q[3] * p[1]));
  }
  // A larger dot product gives a smaller summed distance.
  const std::vector<std::uint8_t> code = *pq->encode(data[0]);
  EXPECT_EQ(pq->table_distance(table, code), table[code[0]] + table[pq->k() + code[1]]);
  // Codes this quantizer cannot have made never read outside the table.
  EXPECT_EQ(pq->table_distance(table, std::vector<std::uint8_t>{0}), kMaxDistance);
  // With k = 6 the table has 12 entries, and code 200 in subspace 1 would index 6 + 200 = 206. The
  // code before it fails for another reason, having one byte for two subspaces. Both get the worst
  // distance instead of an error.
  EXPECT_EQ(pq->table_distance(table, std::vector<std::uint8_t>{0, 200}), kMaxDistance);

  // The tables of one kind ignore the configured metric: plain dot products and squared L2.
  const auto dots = *pq->build_dot_table(q);
  const auto l2 = *pq->build_squared_l2_table(q);
  ASSERT_EQ(dots.size(), table.size());
  ASSERT_EQ(l2.size(), table.size());
  // Exact comparison works here because negating a float never rounds.
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(dots[i], -table[i]);
  const float* p = pq->codebooks()[1].data() + 2;  // subspace 1, centroid 1
  EXPECT_EQ(l2[pq->k() + 1], (q[2] - p[0]) * (q[2] - p[0]) + (q[3] - p[1]) * (q[3] - p[1]));
  EXPECT_EQ(pq->build_dot_table(std::vector<float>(3)).error(), "query dimension mismatch");
  EXPECT_EQ(pq->build_squared_l2_table(std::vector<float>(5)).error(), "query dimension mismatch");
}

TEST(ProductQuantizerTest, BytesRoundTripBitForBit) {
  const auto data = testing::clustered(50, 16, 4, 3);
  auto pq = ProductQuantizer::train(pq_config(16, 4, 8, DistanceMetric::Cosine, 5), data);
  ASSERT_TRUE(pq);
  const std::string bytes = pq->to_bytes();
  const std::string json = R"({"dim":16,"num_sub":4,"num_centroids":8,"metric":"Cosine","max_iter":5})";
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x47\0\0\0", 4));  // 71 bytes of JSON
  EXPECT_EQ(bytes.substr(4, json.size()), json);
  // After the 4-byte prefix and 71 bytes of JSON come four codebooks, each a 4-byte count and 8
  // centroids of 4 floats at 4 bytes, so 132 bytes. The total is 4 + 71 + 528 = 603.
  EXPECT_EQ(bytes.size(), 4 + json.size() + 4 * (4 + 8 * 4 * 4));
  auto back = ProductQuantizer::from_bytes(bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->config(), pq->config());
  ASSERT_EQ(back->codebooks().size(), pq->codebooks().size());
  for (std::size_t s = 0; s < pq->codebooks().size(); ++s) {
    ASSERT_EQ(back->codebooks()[s].size(), pq->codebooks()[s].size());
    // Comparing memory is stricter than comparing floats, since == treats 0 and -0 as equal.
    EXPECT_EQ(std::memcmp(back->codebooks()[s].data(), pq->codebooks()[s].data(), pq->codebooks()[s].size() * 4), 0);
  }
  EXPECT_EQ(back->to_bytes(), bytes);
  // Trailing bytes are ignored.
  EXPECT_TRUE(ProductQuantizer::from_bytes(bytes + "xyz"));
}

// Frames a config as the byte form does, with its length in front, and appends `rest` unchecked,
// so that a case can supply codebooks that are cut short or do not fit the config.
std::string with_config(std::string_view json, std::string_view rest) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(json.size());
  // Copies the length in the host's byte order, which matches the low-byte-first prefix of the
  // format on a little-endian machine.
  out.append(reinterpret_cast<const char*>(&n), 4);
  out += json;
  out += rest;
  return out;
}

TEST(ProductQuantizerTest, FromBytesErrors) {
  const std::string config = R"({"dim":4,"num_sub":1,"num_centroids":2,"metric":"L2","max_iter":1})";
  struct Case {
    std::string bytes;
    std::string error;
  };
  // A codebook's length counts floats, not bytes: a length of 4 needs 16 bytes, so 8 are too few.
  // Codebooks are all read before they are judged, which is why the huge num_sub reports EOF and
  // not its empty first codebook. In the last case 2 and 4 floats both fit subspace dimension 2,
  // but they make one centroid against two.
  const Case cases[] = {
      {std::string("\x05\x00\x00", 3), "unexpected EOF reading config length"},
      {std::string("\x09\x00\x00\x00{}", 6), "unexpected EOF reading config"},
      {with_config(config, std::string("\x04\x00\x00\x00", 4) + std::string(8, '\0')), "unexpected EOF reading codebook data"},
      {with_config(config, "\x04\x00"), "unexpected EOF reading codebook length"},
      {with_config(R"({"dim":4})", ""), "config deserialize: missing field `num_sub` at line 1 column 9"},
      // A num_sub far beyond the input ends in the EOF error, without reserving room for it.
      {with_config(R"({"dim":18446744073709551615,"num_sub":18446744073709551615,"num_centroids":2,"metric":"L2","max_iter":1})",
                   std::string("\x00\x00\x00\x00", 4)),
       "unexpected EOF reading codebook length"},
      // Inputs that read but could not be used are refused as well.
      {with_config(config, std::string("\x03\x00\x00\x00", 4) + std::string(12, '\0')),
       "invalid quantizer: codebook of 3 floats for subspace dimension 4"},
      {with_config(config, std::string("\x00\x00\x00\x00", 4)), "invalid quantizer: codebook of 0 floats for subspace dimension 4"},
      {with_config(R"({"dim":4,"num_sub":0,"num_centroids":2,"metric":"L2","max_iter":1})", ""),
       "invalid quantizer: num_sub must be > 0"},
      {with_config(R"({"dim":4,"num_sub":2,"num_centroids":2,"metric":"L2","max_iter":1})",
                   std::string("\x02\x00\x00\x00", 4) + std::string(8, '\0') + std::string("\x04\x00\x00\x00", 4) + std::string(16, '\0')),
       "invalid quantizer: codebooks differ in size"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProductQuantizer::from_bytes(c.bytes).error(), c.error);
}

// Every truncation and many single-byte corruptions of a valid byte form either fail cleanly or
// give a quantizer that encodes and scores without reading out of bounds (run under ASan).
TEST(ProductQuantizerTest, DamagedBytesNeverCrash) {
  const auto data = testing::clustered(40, 8, 4, 4);
  const std::string bytes = ProductQuantizer::train(pq_config(8, 2, 4), data)->to_bytes();
  auto exercise = [&](const std::string& input) {
    auto pq = ProductQuantizer::from_bytes(input);
    if (!pq) return;
    // The vector takes its length from the decoded config, so a changed dim does not merely end in
    // a length mismatch and the encoding and table code really run.
    const std::vector<float> v(pq->config().dim, 0.5f);
    const auto code = pq->encode(v);
    const auto table = pq->build_distance_table(v);
    if (code && table) (void)pq->table_distance(*table, *code);
  };
  for (std::size_t n = 0; n < bytes.size(); ++n) exercise(bytes.substr(0, n));
  // A fixed seed makes a failing corruption repeatable.
  std::mt19937 rng(5);
  for (int i = 0; i < 2000; ++i) {
    std::string damaged = bytes;
    damaged[rng() % damaged.size()] = static_cast<char>(rng());
    exercise(damaged);
  }
}

TEST(PqConfigJsonTest, WriteAndRead) {
  const PqConfig c = pq_config(128, 32, 256, DistanceMetric::L2, 20);
  EXPECT_EQ(to_json(c), R"({"dim":128,"num_sub":32,"num_centroids":256,"metric":"L2","max_iter":20})");
  EXPECT_EQ(json::from_json<PqConfig>(to_json(c)), c);
  // Fields may come in any order, unknown ones are skipped and the metric may be written as an
  // object holding null. The skipped value contains an escaped quote and a brace inside a string,
  // which would end it too early if braces were merely counted.
  EXPECT_EQ(json::from_json<PqConfig>(R"( {"max_iter":20,"x":[1,{"y":"\"}"}],"metric":{"L2":null},"num_centroids":256,"num_sub":32,"dim":128} )"), c);
  EXPECT_EQ(json::from_json<PqConfig>(R"([128,32,256,"L2",20])"), c);
  struct Case {
    const char* json;
    const char* error;
  };
  // The column is where reading stopped: a missing field is noticed at the closing brace, column
  // 53, but a duplicate already at the end of its second key, column 14, before the value is read.
  const Case cases[] = {
      {R"({"dim":1,"num_sub":1,"num_centroids":1,"metric":"L2"})", "missing field `max_iter` at line 1 column 53"},
      {R"({"dim":1,"dim":2})", "duplicate field `dim` at line 1 column 14"},
      {R"({"dim":1,"num_sub":1,"num_centroids":1,"metric":"IP","max_iter":1})",
       "unknown variant `IP`, expected one of `L2`, `Cosine`, `InnerProduct` at line 1 column 52"},
      {R"({"dim":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"dim":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 10"},
      {R"({"dim":"8"})", "invalid type: string \"8\", expected u64 at line 1 column 10"},
      {R"([1,2,3])", "invalid length 3, expected struct PqConfig with 5 elements at line 1 column 7"},
      {R"([1,2,3,"L2",5,6])", "trailing characters at line 1 column 15"},
      {R"(7)", "invalid type: integer `7`, expected struct PqConfig at line 1 column 1"},
      {R"({"dim":1,"num_sub":1,"num_centroids":1,"metric":"L2","max_iter":1} x)", "trailing characters at line 1 column 68"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& cs : cases) EXPECT_EQ(json::from_json<PqConfig>(cs.json).error().to_string(), cs.error) << cs.json;
}

TEST(ScalarQuantizerTest, TrainEncodeDecode) {
  const std::vector<std::vector<float>> data = {{0, 10}, {10, 10}};
  auto sq = ScalarQuantizer::train(2, DistanceMetric::L2, data);
  ASSERT_TRUE(sq);
  EXPECT_EQ(sq->min(), (std::vector<float>{0, 10}));
  // Component 0 spans 0 to 10 over 255 steps. Component 1 is constant, so its scale and inverse
  // are both 0 instead of a division by zero, and every value there encodes to 0, even 99.
  EXPECT_EQ(sq->scale(), (std::vector<float>{10.0f / 255.0f, 0}));
  EXPECT_EQ(sq->inv_scale(), (std::vector<float>{25.5f, 0}));
  // 5 * 25.5 is 127.5, which rounds up to 128. Below, -3 and 20 fall outside the trained range and
  // are clamped to 0 and 255, and NaN becomes 0.
  EXPECT_EQ(sq->encode(std::vector<float>{5, 10}), (std::vector<std::uint8_t>{128, 0}));
  EXPECT_EQ(sq->encode(std::vector<float>{-3, 99}), (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(sq->encode(std::vector<float>{20, 10}), (std::vector<std::uint8_t>{255, 0}));
  EXPECT_EQ(sq->encode(std::vector<float>{std::nanf(""), 10}), (std::vector<std::uint8_t>{0, 0}));
  // Components past dim have no slot and are not read.
  EXPECT_EQ(sq->encode(std::vector<float>{5, 10, 7}).size(), 2u);
  const auto decoded = sq->decode(std::vector<std::uint8_t>{128, 0});
  EXPECT_NEAR(decoded[0], 5.0196f, 1e-4f);
  EXPECT_EQ(decoded[1], 10.0f);
  EXPECT_EQ(ScalarQuantizer::train(2, DistanceMetric::L2, {}).error(), "cannot train SQ on empty data");
}

// Every table entry is the formula evaluated in single precision, bit for bit, under both kinds.
TEST(ScalarQuantizerTest, TablesMatchTheFormula) {
  const auto data = testing::clustered(50, 12, 3, 8);
  const auto query = testing::clustered(1, 12, 3, 9)[0];
  for (const DistanceMetric metric : {DistanceMetric::L2, DistanceMetric::InnerProduct}) {
    const auto sq = *ScalarQuantizer::train(12, metric, data);
    const auto table = sq.build_distance_table(query);
    for (std::size_t i = 0; i < 12; ++i) {
      for (int c = 0; c < 256; ++c) {
        const float v = static_cast<float>(c) * sq.scale()[i] + sq.min()[i];
        const float d = query[i] - v;
        // Unlike the product quantizer's table, this one holds the dot product without negating
        // it.
        const float expected = metric == DistanceMetric::L2 ? d * d : v * query[i];
        ASSERT_EQ(std::bit_cast<std::uint32_t>(table[i * 256 + c]), std::bit_cast<std::uint32_t>(expected));
      }
    }
  }
}

TEST(ScalarQuantizerTest, TablesAndSingleVectorTraining) {
  const std::vector<std::vector<float>> data = {{0, 10}, {10, 10}};
  const auto l2 = *ScalarQuantizer::train(2, DistanceMetric::L2, data);
  const auto table = l2.build_distance_table(std::vector<float>{1, 10});
  ASSERT_EQ(table.size(), 512u);
  EXPECT_EQ(table[0], 1.0f);
  // Component 1 has scale 0, so all 256 codes stand for 10, which equals the query there.
  for (int c = 0; c < 256; ++c) EXPECT_EQ(table[256 + c], 0.0f);
  const std::vector<std::uint8_t> code = {128, 0};
  EXPECT_EQ(l2.table_distance(table, code), table[128] + table[256]);
  EXPECT_EQ(l2.table_distance(table, std::vector<std::uint8_t>{1, 2, 3}), kMaxDistance);

  const auto ip = *ScalarQuantizer::train(2, DistanceMetric::InnerProduct, data);
  const auto ip_table = ip.build_distance_table(std::vector<float>{2, 3});
  EXPECT_EQ(ip_table[200], (200.0f * ip.scale()[0] + 0.0f) * 2.0f);
  EXPECT_EQ(ip_table[256 + 7], 10.0f * 3.0f);

  const std::vector<std::vector<float>> one = {{1.5f, -2, 7}};
  // With one training vector the minimum equals the maximum in every component, so all codes are 0
  // and decoding returns the minimum, which is the vector itself, exactly.
  const auto flat = *ScalarQuantizer::train(3, DistanceMetric::L2, one);
  EXPECT_EQ(flat.encode(one[0]), (std::vector<std::uint8_t>{0, 0, 0}));
  EXPECT_EQ(flat.decode(flat.encode(one[0])), one[0]);
}

}  // namespace
}  // namespace zududor::engine::vector
