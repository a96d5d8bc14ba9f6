/*
 * Builds a compact, sorted table of packed key bytes from an index block and narrows a lookup to
 * the few entries that could match. build decodes each index entry once, strips the shared prefix
 * and refuses input it cannot represent; candidates compares the prefix, picks a group through
 * group_last_ and then searches inside it. The resulting range may hold several entries or none,
 * so the full keys still decide.
 */
#include "engine/sst/block/index_prefixes.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/mem/internal_key.h"
#include "engine/sst/format.h"

namespace zududor::engine::sst::block {

namespace {

// The 8 bytes of `key` from `from` on, zero-padded, big-endian.
std::uint64_t pack(std::string_view key, std::size_t from) {
  // Padding makes "a" and "a" followed by a zero byte pack alike, which is why equal values do not
  // prove equal keys.
  std::uint64_t packed = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::size_t at = from + i;
    packed = (packed << 8) | (at < key.size() ? static_cast<std::uint8_t>(key[at]) : 0);
  }
  return packed;
}

constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

}  // namespace

IndexPrefixes::IndexPrefixes(std::string common, std::vector<Entry> entries, std::string_view filters)
    : common_(std::move(common)), entries_(std::move(entries)), filters_(filters) {
  group_last_.reserve((entries_.size() + kGroup - 1) / kGroup);
  // The last group may be partial: 70 entries record the values of entries 31, 63 and 69.
  for (std::size_t end = kGroup; end - kGroup < entries_.size(); end += kGroup) {
    group_last_.push_back(entries_[std::min(end, entries_.size()) - 1].packed);
  }
}

std::optional<IndexPrefixes> IndexPrefixes::build(const IndexBlock& index, const FilterBlock* filter) {
  const std::uint32_t count = index.empty() ? 0 : index.restart_count();
  std::vector<std::string_view> keys;
  std::vector<Entry> entries;
  keys.reserve(count);
  entries.reserve(count);
  const std::string_view filters = filter != nullptr ? filter->data() : std::string_view();
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto entry = index.decode_entry(index.restart_offset(i));
    // A nonzero shared length would mean that key_suffix is only part of the key.
    if (!entry || entry->shared != 0) return std::nullopt;
    const auto handle = BlockHandle::decode_from_bytes(entry->value);
    // Offset and size are narrowed to 32 bits below, so larger values must be refused here.
    if (!handle || handle->offset > kMax32 || handle->size > kMax32) return std::nullopt;
    const std::string_view covering = filter != nullptr ? filter->filter_for(handle->offset) : std::string_view();
    keys.push_back(mem::extract_user_key(entry->key_suffix));
    // The packed value waits until the common prefix is known. The filter is kept as a position
    // within the filter block, which location() turns back into a view; an empty one gets position
    // 0, as its pointer need not lie in that block.
    entries.push_back({0, static_cast<std::uint32_t>(handle->offset), static_cast<std::uint32_t>(handle->size),
                       static_cast<std::uint32_t>(covering.empty() ? 0 : covering.data() - filters.data()),
                       static_cast<std::uint32_t>(covering.size())});
  }
  std::string common;
  if (!keys.empty()) {
    const std::string_view first = keys.front();
    const std::string_view last = keys.back();
    // In sorted keys, whatever the first and last share, those between share too. With a single
    // entry the whole key becomes the prefix and its packed value is 0.
    const auto mismatch = std::mismatch(first.begin(), first.end(), last.begin(), last.end());
    common.assign(first.begin(), mismatch.first);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    entries[i].packed = pack(keys[i], common.size());
    // Sorted index keys give sorted packed values; anything else (a damaged table) gets no aid.
    if (i > 0 && entries[i].packed < entries[i - 1].packed) return std::nullopt;
  }
  return IndexPrefixes(std::move(common), std::move(entries), filters);
}

template <bool Strict>
std::uint32_t IndexPrefixes::bound_in_group(std::uint32_t group, std::uint64_t target) const {
  const auto begin = entries_.begin() + group * kGroup;
  const auto end = entries_.begin() + std::min<std::size_t>((group + 1) * std::size_t{kGroup}, entries_.size());
  // Binary search, valid because build rejects falling packed values. Strict also skips entries
  // equal to the target, so the two forms give the end and the start of an equal run.
  const auto found = std::partition_point(begin, end, [target](const Entry& entry) {
    return Strict ? entry.packed <= target : entry.packed < target;
  });
  return static_cast<std::uint32_t>(found - entries_.begin());
}

// With packed values 5, 7, 7, 9, a target of 7 gives {1, 3}, and 8 gives the empty range {3, 3},
// placed at the first greater entry.
std::pair<std::uint32_t, std::uint32_t> IndexPrefixes::candidates(std::string_view user_key) const {
  const auto count = static_cast<std::uint32_t>(entries_.size());
  const std::size_t shared = std::min(user_key.size(), common_.size());
  // Skips memcmp for zero length, where an empty view's data pointer may be null.
  const int order = shared == 0 ? 0 : std::memcmp(user_key.data(), common_.data(), shared);
  if (order < 0 || (order == 0 && user_key.size() < common_.size())) return {0, 0};  // below every key
  if (order > 0) return {count, count};                                                // above every key
  const std::uint64_t target = pack(user_key, common_.size());
  // The first group whose last entry is not below the target holds the first candidate.
  const auto group = static_cast<std::uint32_t>(std::lower_bound(group_last_.begin(), group_last_.end(), target) -
                                                group_last_.begin());
  if (group == group_last_.size()) return {count, count};
  const std::uint32_t first = bound_in_group<false>(group, target);
  std::uint32_t last = bound_in_group<true>(group, target);
  // Equal values may run on past the group's end (rare: keys alike in those 8 bytes).
  if (last == std::min<std::size_t>((group + 1) * std::size_t{kGroup}, count) && last < count) {
    // If entries 30 to 70 of 100 equal the target, the search above stops at 32; the first group
    // ending above the target is group 2, where the strict bound gives 71.
    const auto next = static_cast<std::uint32_t>(std::upper_bound(group_last_.begin() + group, group_last_.end(), target) -
                                                 group_last_.begin());
    last = next == group_last_.size() ? count : bound_in_group<true>(next, target);
  }
  return {first, last};
}

}  // namespace zududor::engine::sst::block
