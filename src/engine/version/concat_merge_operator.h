// ConcatMergeOperator: a merge operand appends its bytes to the value beneath it (Redis APPEND
// and the Merge call on client keys, in every family a client writes). Operands on a key that
// holds nothing make the value by themselves. It never declines, so a key's operands always
// resolve: a family without an operator would show a lone operand in place of the value beneath
// it and hide the key once a second operand came (the storage node refuses merges there).
#pragma once

#include "engine/version/merge_operator.h"

namespace zududor::engine::version {

class ConcatMergeOperator final : public MergeOperator {
 public:
  // `existing` followed by the operands oldest first (they come newest first).
  std::optional<std::string> full_merge(std::string_view key, std::optional<std::string_view> existing,
                                        std::span<const std::string_view> operands) const override;
  // `left` is the newer operand: the older `right` comes first.
  std::optional<std::string> partial_merge(std::string_view key, std::string_view left,
                                           std::string_view right) const override;
};

// The operator of every family a client writes: one shared ConcatMergeOperator. A family
// created for client keys while the node runs is to be created with it.
MergeOperatorPtr client_merge_operator();
// The operators a storage node opens its databases with: both built-in families, "cf_system"
// and "cf_user", concatenate.
MergeOperatorMap client_merge_operators();

}  // namespace zududor::engine::version
