// Helpers for the compaction tests: stored values with expiry prefixes and merge operators
// with a visible result.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/mem/internal_key.h"
#include "engine/version/merge_operator.h"
#include "util/coding.h"

namespace zududor::engine::version::compaction::testing {

// A Merge or PutWithTTL stored value: the 8-byte little-endian expiry, then the payload.
inline std::string with_expiry(std::uint64_t expiry, std::string_view payload) {
  std::string out;
  zududor::coding::put_fixed64(out, expiry);
  out.append(payload);
  return out;
}

// A merge operand without expiry, as the write path stores it.
inline std::string operand(std::string_view payload) { return with_expiry(0, payload); }

// Merging appends: the base (when any), then the operands from oldest to newest, joined by
// commas. The partial merge of a newer left and an older right operand is "right,left".
class AppendOperator final : public MergeOperator {
 public:
  std::optional<std::string> full_merge(std::string_view, std::optional<std::string_view> existing,
                                        std::span<const std::string_view> operands) const override {
    std::string out = existing ? std::string(*existing) : std::string();
    bool first = !existing.has_value();
    for (auto it = operands.rbegin(); it != operands.rend(); ++it) {
      if (!first) out += ',';
      out.append(*it);
      first = false;
    }
    return out;
  }
  std::optional<std::string> partial_merge(std::string_view, std::string_view left,
                                           std::string_view right) const override {
    return std::string(right) + "," + std::string(left);
  }
};

// Declines every merge.
class DecliningOperator final : public MergeOperator {
 public:
  std::optional<std::string> full_merge(std::string_view, std::optional<std::string_view>,
                                        std::span<const std::string_view>) const override {
    return std::nullopt;
  }
  std::optional<std::string> partial_merge(std::string_view, std::string_view, std::string_view) const override {
    return std::nullopt;
  }
};

}  // namespace zududor::engine::version::compaction::testing
