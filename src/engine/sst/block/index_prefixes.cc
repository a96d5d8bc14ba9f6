#include "engine/sst/block/index_prefixes.h"

#include <algorithm>
#include <cstring>

#include "engine/mem/internal_key.h"

namespace zududor::engine::sst::block {

namespace {

// The 8 bytes of `key` from `from` on, zero-padded, big-endian.
std::uint64_t pack(std::string_view key, std::size_t from) {
  std::uint64_t packed = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::size_t at = from + i;
    packed = (packed << 8) | (at < key.size() ? static_cast<std::uint8_t>(key[at]) : 0);
  }
  return packed;
}

}  // namespace

std::optional<IndexPrefixes> IndexPrefixes::build(const IndexBlock& index) {
  const std::uint32_t count = index.empty() ? 0 : index.restart_count();
  std::vector<std::string_view> keys;
  keys.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto entry = index.decode_entry(index.restart_offset(i));
    if (!entry || entry->shared != 0) return std::nullopt;
    keys.push_back(mem::extract_user_key(entry->key_suffix));
  }
  std::string common;
  if (!keys.empty()) {
    const std::string_view first = keys.front();
    const std::string_view last = keys.back();
    const auto mismatch = std::mismatch(first.begin(), first.end(), last.begin(), last.end());
    common.assign(first.begin(), mismatch.first);
  }
  std::vector<std::uint64_t> packed;
  packed.reserve(keys.size());
  for (const std::string_view key : keys) packed.push_back(pack(key, common.size()));
  // Sorted index keys give a sorted array; anything else (a damaged table) gets no aid.
  if (!std::is_sorted(packed.begin(), packed.end())) return std::nullopt;
  return IndexPrefixes(std::move(common), std::move(packed));
}

std::pair<std::uint32_t, std::uint32_t> IndexPrefixes::candidates(std::string_view user_key) const {
  const auto count = static_cast<std::uint32_t>(packed_.size());
  const std::size_t shared = std::min(user_key.size(), common_.size());
  const int order = shared == 0 ? 0 : std::memcmp(user_key.data(), common_.data(), shared);
  if (order < 0 || (order == 0 && user_key.size() < common_.size())) return {0, 0};  // below every key
  if (order > 0) return {count, count};                                                // above every key
  const std::uint64_t target = pack(user_key, common_.size());
  const auto first = std::lower_bound(packed_.begin(), packed_.end(), target);
  const auto last = std::upper_bound(first, packed_.end(), target);
  return {static_cast<std::uint32_t>(first - packed_.begin()), static_cast<std::uint32_t>(last - packed_.begin())};
}

}  // namespace zududor::engine::sst::block
