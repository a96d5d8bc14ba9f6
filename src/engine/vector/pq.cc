/*
 * Turns vectors into short byte codes and scores those codes against a query by table lookup. Both
 * train and from_bytes check their input before they reach the private constructor, which derives
 * k_ and the transposed columns_ from the codebooks. encode reads the codebooks row by row and
 * build_table reads the columns, but both number the centroids alike, so a code byte written by
 * encode indexes the table directly.
 */
#include "engine/vector/pq.h"

#include <fmt/format.h>

#include <cstring>

#include "engine/vector/config_json.h"
#include "engine/vector/utils.h"
#include "util/coding.h"

namespace zududor::engine::vector {
namespace {

constexpr std::size_t kMaxCentroids = 256;

// The checks every usable configuration passes, in the order training reports them.
TextStatus check_config(const PqConfig& config) {
  if (config.num_sub == 0) return text_error("num_sub must be > 0");
  if (config.dim % config.num_sub != 0) {
    return text_error(fmt::format("dim ({}) must be divisible by num_sub ({})", config.dim, config.num_sub));
  }
  if (config.num_centroids > kMaxCentroids) return text_error("num_centroids must be <= 256 for u8 codes");
  // A zero dimension would make every sub-vector empty and the codebook size a division by zero;
  // zero centroids would leave the distance table empty while codes still index it.
  if (config.dim == 0) return text_error("dim must be > 0");
  if (config.num_centroids == 0) return text_error("num_centroids must be > 0");
  return {};
}

}  // namespace

ProductQuantizer::ProductQuantizer(PqConfig config, std::vector<std::vector<float>> codebooks)
    : config_(config), codebooks_(std::move(codebooks)) {
  // Taken from the data, not from the config: training on 100 vectors with 256 wanted centroids
  // asks kmeans for 100 only. The division needs a nonzero subspace dimension, which both callers
  // have checked.
  k_ = codebooks_.empty() ? config_.num_centroids : codebooks_[0].size() / subspace_dim();
  const std::size_t sub_dim = subspace_dim();
  for (const auto& book : codebooks_) {
    std::vector<float> cols(k_ * sub_dim);
    for (std::size_t c = 0; c < k_; ++c) {
      // With sub_dim 2 and k 3, the rows a0 a1 b0 b1 c0 c1 become a0 b0 c0 a1 b1 c1: b1 moves from
      // 1·2 + 1 = 3 to 1·3 + 1 = 4.
      for (std::size_t j = 0; j < sub_dim; ++j) cols[j * k_ + c] = book[c * sub_dim + j];
    }
    columns_.push_back(std::move(cols));
  }
}

TextResult<ProductQuantizer> ProductQuantizer::train(const PqConfig& config,
                                                     std::span<const std::vector<float>> data) {
  if (data.empty()) return text_error("training data must not be empty");
  if (auto ok = check_config(config); !ok) return std::unexpected(ok.error());
  for (const auto& v : data) {
    if (v.size() != config.dim) return text_error("training vector dimension mismatch");
  }
  const std::size_t sub_dim = config.dim / config.num_sub;
  const std::size_t k = std::min(data.size(), config.num_centroids);
  std::vector<std::span<const float>> rows(data.size());
  std::vector<std::vector<float>> codebooks;
  codebooks.reserve(config.num_sub);
  for (std::size_t s = 0; s < config.num_sub; ++s) {
    // Views into data, refilled for each subspace, so no floats are copied: with dim 8 and num_sub
    // 4, s = 3 covers components 6 and 7.
    for (std::size_t i = 0; i < data.size(); ++i) rows[i] = std::span<const float>(data[i]).subspan(s * sub_dim, sub_dim);
    codebooks.push_back(kmeans(rows, k, sub_dim, config.max_iter));
  }
  return ProductQuantizer(config, std::move(codebooks));
}

std::string ProductQuantizer::to_bytes() const {
  const std::string json = to_json(config_);
  std::string out;
  coding::put_fixed32(out, static_cast<std::uint32_t>(json.size()));
  out += json;
  for (const auto& book : codebooks_) {
    coding::put_fixed32(out, static_cast<std::uint32_t>(book.size()));
    out.append(reinterpret_cast<const char*>(book.data()), book.size() * sizeof(float));
  }
  return out;
}

TextResult<ProductQuantizer> ProductQuantizer::from_bytes(std::string_view bytes) {
  if (bytes.size() < 4) return text_error("unexpected EOF reading config length");
  const std::uint32_t config_len = coding::decode_fixed32(bytes.data());
  if (bytes.size() - 4 < config_len) return text_error("unexpected EOF reading config");
  auto config = json::from_json<PqConfig>(bytes.substr(4, config_len));
  if (!config) return text_error("config deserialize: " + config.error().to_string());
  std::size_t pos = 4 + config_len;
  // No room is reserved from num_sub: every codebook needs at least its 4-byte count, so a
  // num_sub beyond what the input holds ends in the EOF error below.
  std::vector<std::vector<float>> codebooks;
  for (std::size_t s = 0; s < config->num_sub; ++s) {
    auto count = read_u32(bytes, pos);
    if (!count) return text_error("unexpected EOF reading codebook length");
    // Checked before the book is allocated, so a damaged count cannot ask for gigabytes. Dividing
    // drops a partial float: 10 bytes left hold 2 floats, and a count of 3 is refused.
    if ((bytes.size() - pos) / sizeof(float) < *count) return text_error("unexpected EOF reading codebook data");
    std::vector<float> book(*count);
    // An empty book has no storage: memcpy must not be handed its null pointer.
    if (*count != 0) std::memcpy(book.data(), bytes.data() + pos, *count * sizeof(float));
    pos += *count * sizeof(float);
    codebooks.push_back(std::move(book));
  }
  // Past this check num_sub is at least 1, so the loop above has stored a codebook and
  // codebooks[0] exists; the sub-vector length is also nonzero for the divisions that follow.
  if (auto ok = check_config(*config); !ok) return text_error("invalid quantizer: " + ok.error());
  const std::size_t sub_dim = config->dim / config->num_sub;
  const std::size_t first = codebooks[0].size();
  // For sub_dim 4, 1024 floats are 256 centroids and pass, 1028 would be 257, and 1022 do not make
  // whole rows. num_centroids is not compared, since training on few vectors leaves fewer.
  if (first == 0 || first % sub_dim != 0 || first / sub_dim > kMaxCentroids) {
    return text_error(fmt::format("invalid quantizer: codebook of {} floats for subspace dimension {}", first, sub_dim));
  }
  for (const auto& book : codebooks) {
    // k_ comes from the first codebook alone, and the constructor would read past the end of a
    // shorter one.
    if (book.size() != first) return text_error("invalid quantizer: codebooks differ in size");
  }
  return ProductQuantizer(*config, std::move(codebooks));
}

TextResult<std::vector<std::uint8_t>> ProductQuantizer::encode(std::span<const float> vector) const {
  if (vector.size() != config_.dim) return text_error("vector dimension mismatch");
  const std::size_t sub_dim = subspace_dim();
  std::vector<std::uint8_t> code(config_.num_sub, 0);
  if (k_ == 0) return code;
  for (std::size_t s = 0; s < config_.num_sub; ++s) {
    // The cast loses nothing: k_ is at most 256, so the index is at most 255.
    code[s] = static_cast<std::uint8_t>(nearest_centroid(codebooks_[s], k_, sub_dim, vector.data() + s * sub_dim));
  }
  return code;
}

// The callers check that query has dim floats; nothing is checked here. Subspace s fills its own
// run of k_ entries: with k_ 100, s = 2 writes entries 200 to 299.
std::vector<float> ProductQuantizer::build_table(const float* query, bool dot) const {
  const std::size_t sub_dim = subspace_dim();
  std::vector<float> table(config_.num_sub * k_);
  for (std::size_t s = 0; s < config_.num_sub; ++s) {
    const float* q = query + s * sub_dim;
    float* out = table.data() + s * k_;
    if (dot) {
      dot_to_columns(q, sub_dim, columns_[s].data(), k_, out);
    } else {
      squared_l2_to_columns(q, sub_dim, columns_[s].data(), k_, out);
    }
  }
  return table;
}

TextResult<std::vector<float>> ProductQuantizer::build_distance_table(std::span<const float> query) const {
  if (query.size() != config_.dim) return text_error("query dimension mismatch");
  if (config_.metric != DistanceMetric::InnerProduct) return build_table(query.data(), false);
  std::vector<float> table = build_table(query.data(), true);
  // Smaller must mean nearer, as with squared L2, so a dot product of 3 is entered as -3 and beats
  // one of 2.
  for (float& entry : table) entry = -entry;
  return table;
}

TextResult<std::vector<float>> ProductQuantizer::build_squared_l2_table(std::span<const float> query) const {
  if (query.size() != config_.dim) return text_error("query dimension mismatch");
  return build_table(query.data(), false);
}

TextResult<std::vector<float>> ProductQuantizer::build_dot_table(std::span<const float> query) const {
  if (query.size() != config_.dim) return text_error("query dimension mismatch");
  return build_table(query.data(), true);
}

float ProductQuantizer::table_distance(std::span<const float> table, std::span<const std::uint8_t> code) const {
  if (code.size() != config_.num_sub || table.size() != config_.num_sub * k_) return kMaxDistance;
  float sum = 0.0f;
  bool out_of_range = false;
  for (std::size_t s = 0; s < code.size(); ++s) {
    // A byte at or above k_ reads entry 0 of its row to stay inside the table, and the flag then
    // discards the whole sum: with k_ 100, byte 120 reads entry s·100.
    out_of_range |= code[s] >= k_;
    sum = sum + table[s * k_ + (code[s] < k_ ? code[s] : 0)];
  }
  return out_of_range ? kMaxDistance : sum;
}

}  // namespace zududor::engine::vector
