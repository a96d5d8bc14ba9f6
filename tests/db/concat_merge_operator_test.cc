// The merge operator of the client family: operands append their bytes in write order, and
// folding operands together first (as compactions do, newest first) gives the same value.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "engine/version/concat_merge_operator.h"

namespace zududor::engine::version {
namespace {

TEST(ConcatMergeOperator, AppendsOperandsInWriteOrderWhetherFoldedOrNot) {
  const auto operators = client_merge_operators();
  ASSERT_TRUE(operators.contains("cf_user"));
  const MergeOperator& op = *operators.at("cf_user");
  // Newest first, as readers and compactions pass them: written "a", then "b", then "c".
  const std::array<std::string_view, 3> operands = {"c", "b", "a"};
  EXPECT_EQ(op.full_merge("k", std::string_view("base"), operands), "baseabc");
  EXPECT_EQ(op.full_merge("k", std::nullopt, operands), "abc");
  EXPECT_EQ(op.full_merge("k", std::string_view(""), {}), "");

  std::string folded(operands[0]);
  for (std::size_t i = 1; i < operands.size(); ++i) folded = *op.partial_merge("k", folded, operands[i]);
  const std::array<std::string_view, 1> one = {folded};
  EXPECT_EQ(op.full_merge("k", std::string_view("base"), one), "baseabc");
}

}  // namespace
}  // namespace zududor::engine::version
