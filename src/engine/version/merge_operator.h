// MergeOperator: how a column family combines merge operands with the value beneath them.
//
// Operators are shared by reference count and called from any thread (writers' reads,
// compactions, flushes), so implementations keep no unsynchronised state. Callers keep the
// operands unmerged when an operator declines.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zududor::engine::version {

class MergeOperator {
 public:
  virtual ~MergeOperator() = default;

  // The value that results from applying `operands` to `existing` (or to nothing). Readers
  // and compactions pass the operands newest first. Nothing when the operator declines.
  virtual std::optional<std::string> full_merge(std::string_view key, std::optional<std::string_view> existing,
                                                std::span<const std::string_view> operands) const = 0;
  // One operand standing for `left` followed by `right`; nothing when the operator declines.
  virtual std::optional<std::string> partial_merge(std::string_view key, std::string_view left,
                                                   std::string_view right) const = 0;
};

using MergeOperatorPtr = std::shared_ptr<const MergeOperator>;
// Merge operators by column-family name: a column family created or recovered under a name
// gets the operator registered for it.
using MergeOperatorMap = std::unordered_map<std::string, MergeOperatorPtr>;

}  // namespace zududor::engine::version
