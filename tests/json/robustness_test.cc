// Damaged input: every reader fails cleanly on truncated or mutated text, never reading past
// the end (run under ASan), and never accepts a cut-off record.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "outcome.h"

namespace zududor::json::testing {
namespace {

const std::pair<std::string_view, std::string_view> kDocuments[] = {
    {"branch_meta", R"({"id":1,"parent_id":0,"parent_snapshot_seq":5,"created_at":99,"status":{"Merged":null},"label":"a\"\u00e9\ud83d\ude00"})"},
    {"causal_step", R"([1,"agent","Tool",2,0,18446744073709551615,[0,1,255]])"},
    {"op", R"({"BatchUpdateShardStatus":{"updates":[[1,"Normal"],[2,"Merging"]],"skip":[{"x":-1.5e-3},true,null]}})"},
    {"op", R"({"CreateColumnFamily":{"name":"c","cf_id":2,"options":{"a":"\n"}}})"},
    {"vim", R"({"index_name":"v","node_ids":[1],"coarse_centroids":[0.5,-1e-7,3]})"},
};

TEST(Robustness, EveryTruncationFails) {
  for (const auto& [type, text] : kDocuments) {
    ASSERT_EQ(outcome(type, text).substr(0, 3), "OK ") << text;
    for (std::size_t n = 0; n < text.size(); ++n) {
      const std::string cut(text.substr(0, n));
      EXPECT_NE(outcome(type, cut).substr(0, 3), "OK ") << cut;
      EXPECT_NE(tree_outcome(type, cut).substr(0, 3), "OK ") << cut;
    }
  }
}

TEST(Robustness, MutatedInputsFailCleanly) {
  const int rounds = std::getenv("ZUDUDOR_STRESS") ? 200000 : 4000;
  std::mt19937 rng(7);
  const std::string_view alphabet = "{}[]\",:\\-+.eE0123456789 \n\tabcdefnrtuxlsz\x01\x7f\xc3\xa9\xff";
  for (int i = 0; i < rounds; ++i) {
    const auto& [type, text] = kDocuments[rng() % std::size(kDocuments)];
    std::string input(text);
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !input.empty(); ++e) {
      const std::size_t at = rng() % input.size();
      switch (rng() % 3) {
        case 0: input[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: input.erase(at, 1 + rng() % 3); break;
        default: input.insert(at, 1, alphabet[rng() % alphabet.size()]);
      }
    }
    // Either outcome is fine; what matters is a clean answer for every input. Parsing a
    // tree checks skipped members fully (UTF-8, surrogates) where skipping does not, so a
    // record read from a tree is always one the pull parser reads the same way.
    const std::string direct = outcome(type, input);
    const std::string tree = tree_outcome(type, input);
    if (tree.starts_with("OK ")) {
      EXPECT_EQ(direct, tree) << input;
    }
  }
}

}  // namespace
}  // namespace zududor::json::testing
