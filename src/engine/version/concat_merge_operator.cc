/*
 * Joins merge operands to a value as plain bytes, without a separator, and supplies one shared
 * operator for both built-in column families.
 */
#include "engine/version/concat_merge_operator.h"

#include "engine/version/version_set.h"

namespace zududor::engine::version {

std::optional<std::string> ConcatMergeOperator::full_merge(std::string_view, std::optional<std::string_view> existing,
                                                           std::span<const std::string_view> operands) const {
  std::string out(existing.value_or(""));
  // Walks the newest-first operands backwards: on "a", the operands {"c", "b"} give "abc".
  for (auto it = operands.rbegin(); it != operands.rend(); ++it) out += *it;
  return out;
}

std::optional<std::string> ConcatMergeOperator::partial_merge(std::string_view, std::string_view left,
                                                              std::string_view right) const {
  // Folding the newer "c" and the older "b" into "bc" leaves a later full_merge with the same
  // result.
  std::string out(right);
  out += left;
  return out;
}

MergeOperatorPtr client_merge_operator() {
  static const MergeOperatorPtr shared = std::make_shared<ConcatMergeOperator>();
  return shared;
}

MergeOperatorMap client_merge_operators() {
  return {{std::string(VersionSet::kSystemCfName), client_merge_operator()},
          {std::string(VersionSet::kUserCfName), client_merge_operator()}};
}

}  // namespace zududor::engine::version
