// SpFreshIndex::from_bytes: the legacy SPFresh byte form, read only. Little-endian, no gaps:
//   "SPFR", u32 (not interpreted), u32 L, L bytes of SpFreshConfig JSON, u8 trained flag (1 =
//   trained), u64 V, V × (u64 id, dim × f32); when trained: u32 num_lists, u64 N, N × f32
//   centroids, u64 Q, Q bytes of quantizer, u32 P, P × (u64 E, E × (u64 id, u32 C, C bytes of
//   code)), u64 M, M × (u64 id, u64 posting), then split, merge and compaction counts (u64).
// Bytes after the last field read are ignored.
#include <fmt/format.h>

#include "engine/vector/spfresh.h"

namespace zududor::engine::vector {
namespace {

// Room for `count` items of `width` bytes each between `pos` and the end.
bool holds(std::string_view bytes, std::size_t pos, std::uint64_t count, std::size_t width) {
  return (bytes.size() - pos) / width >= count;
}

}  // namespace

TextResult<std::unique_ptr<SpFreshIndex>> SpFreshIndex::from_bytes(std::string_view bytes) {
  if (bytes.size() < 4 || bytes.substr(0, 4) != "SPFR") return text_error("invalid SpFreshIndex magic");
  std::size_t pos = 4;
  if (auto skipped = read_u32(bytes, pos); !skipped) return text_error("unexpected EOF reading u32");
  auto config_len = read_u32(bytes, pos);
  if (!config_len) return text_error("unexpected EOF reading u32");
  if (bytes.size() - pos < *config_len) return text_error("unexpected EOF reading config");
  auto config = SpFreshConfig::from_json(bytes.substr(pos, *config_len));
  if (!config) return text_error("config deserialize: " + config.error().to_string());
  pos += *config_len;
  if (pos >= bytes.size()) return text_error("unexpected EOF reading trained flag");
  SpFreshSnapshot s;
  s.config = *config;
  s.trained = bytes[pos++] == 1;

  const std::size_t dim = s.config.dim;
  auto count = read_u64(bytes, pos);
  if (!count) return std::unexpected(count.error());
  // Each vector takes 8 + 4·dim bytes: no room is reserved for more than the input holds.
  if (!holds(bytes, pos, *count, 8 + 4 * dim)) {
    // Read up to the fault so that the error names the field that ran out.
    for (std::uint64_t i = 0;; ++i) {
      if (auto id = read_u64(bytes, pos); !id) return std::unexpected(id.error());
      for (std::size_t j = 0; j < dim; ++j) {
        if (auto x = read_f32(bytes, pos); !x) return std::unexpected(x.error());
      }
    }
  }
  s.vectors.reserve(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    const std::uint64_t id = *read_u64(bytes, pos);
    std::vector<float> v(dim);
    for (float& x : v) x = *read_f32(bytes, pos);
    s.vectors.emplace_back(id, std::move(v));
  }
  if (!s.trained) return from_snapshot(std::move(s));

  auto num_lists = read_u32(bytes, pos);
  if (!num_lists) return std::unexpected(num_lists.error());
  s.num_lists = *num_lists;
  auto floats = read_u64(bytes, pos);
  if (!floats) return std::unexpected(floats.error());
  if (!holds(bytes, pos, *floats, 4)) return text_error("unexpected EOF reading f32");
  s.centroids.resize(*floats);
  for (float& x : s.centroids) x = *read_f32(bytes, pos);
  auto pq_len = read_u64(bytes, pos);
  if (!pq_len) return std::unexpected(pq_len.error());
  if (bytes.size() - pos < *pq_len) return text_error("unexpected EOF reading PQ data");
  const std::string_view pq_bytes = bytes.substr(pos, *pq_len);
  pos += *pq_len;
  // A quantizer that does not decode fails here, as it always did for this format.
  if (auto pq = ProductQuantizer::from_bytes(pq_bytes); !pq) return std::unexpected(pq.error());
  s.pq_bytes = std::string(pq_bytes);
  auto lists = read_u32(bytes, pos);
  if (!lists) return std::unexpected(lists.error());
  for (std::uint32_t p = 0; p < *lists; ++p) {
    auto entries = read_u64(bytes, pos);
    if (!entries) return std::unexpected(entries.error());
    std::vector<PostingEntry> live;
    for (std::uint64_t e = 0; e < *entries; ++e) {
      auto id = read_u64(bytes, pos);
      if (!id) return std::unexpected(id.error());
      auto code_len = read_u32(bytes, pos);
      if (!code_len) return std::unexpected(code_len.error());
      if (bytes.size() - pos < *code_len) return text_error("unexpected EOF reading PQ code");
      const auto* code = reinterpret_cast<const std::uint8_t*>(bytes.data() + pos);
      live.push_back({*id, {code, code + *code_len}});
      pos += *code_len;
    }
    if (!live.empty()) s.postings.emplace_back(p, std::move(live));
  }
  auto map_len = read_u64(bytes, pos);
  if (!map_len) return std::unexpected(map_len.error());
  for (std::uint64_t i = 0; i < *map_len; ++i) {
    auto id = read_u64(bytes, pos);
    if (!id) return std::unexpected(id.error());
    auto p = read_u64(bytes, pos);
    if (!p) return std::unexpected(p.error());
    if (*p > 0xFFFFFFFFull) return text_error(fmt::format("Corruption: id map names list {}", *p));
    s.id_map.emplace_back(*id, static_cast<std::uint32_t>(*p));
  }
  for (std::uint64_t* counter : {&s.counters.split_count, &s.counters.merge_count, &s.counters.compaction_count}) {
    auto value = read_u64(bytes, pos);
    if (!value) return std::unexpected(value.error());
    *counter = *value;
  }
  return from_snapshot(std::move(s));
}

}  // namespace zududor::engine::vector
