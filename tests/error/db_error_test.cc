/*
 * Checks how a DBError turns into text, how an errno becomes an Io error, and how errors travel
 * through Result. The helpers half and quarter exist for the last part: quarter chains two
 * fallible calls through the propagation macro, so either one can end it early.
 */
#include "error/db_error.h"

#include <gtest/gtest.h>

namespace zududor {
namespace {

TEST(DBErrorTest, DisplayTextsPerVariant) {
  // Each text is the variant's label, a colon and a space, then the payload unchanged, even where
  // the payload repeats the label's words.
  struct Case { DBError error; const char* text; };
  const Case cases[] = {
      {DBError::config("bad"), "Config error: bad"},
      {DBError::column_family_exists("ColumnFamilyId 3 already exists"), "Column family exists: ColumnFamilyId 3 already exists"},
      {DBError::unknown_column_family("Unknown column family id: 9"), "Unknown column family: Unknown column family id: 9"},
      {DBError::invalid_column_family("CF id 4 not found"), "Invalid column family: CF id 4 not found"},
      {DBError::invalid_key_order("k"), "Invalid key order: k"},
      {DBError::empty_table("t"), "Empty table: t"},
      {DBError::corruption("unexpected eof"), "Corruption: unexpected eof"},
      {DBError::invalid_argument("a"), "Invalid argument: a"},
      {DBError::not_found("n"), "Not found: n"},
      {DBError::no_merge_operator("CF id 1 does not have merge operator"), "No merge operator: CF id 1 does not have merge operator"},
      {DBError::memtable_busy("m"), "MemTable busy: m"},
      {DBError::file_not_found("f"), "File not found: f"},
      {DBError::other("o"), "Other: o"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(DBErrorTest, IoErrorCarriesSystemDescription) {
  const DBError e = DBError::io_errno(ENOENT);
  EXPECT_EQ(e.kind(), DBError::Kind::Io);
  EXPECT_EQ(e.to_string(), "IO error: No such file or directory");
  // The code keeps the errno value in the system category, so callers can compare it without
  // parsing the text.
  EXPECT_EQ(e.code(), std::error_code(ENOENT, std::system_category()));
}

TEST(DBErrorTest, DebugNamesVariantAndQuotesPayload) {
  EXPECT_EQ(DBError::other("x").debug(), "Other(\"x\")");
  // The payload a"b comes out with its quote escaped by a backslash, so the quoted form stays
  // unambiguous.
  EXPECT_EQ(DBError::corruption("a\"b").debug(), "Corruption(\"a\\\"b\")");
}

// Negative odd numbers fail as well, since their remainder is -1 and still counts as true.
Result<int> half(int v) {
  if (v % 2) return fail(DBError::invalid_argument("odd"));
  return v / 2;
}

Result<int> quarter(int v) {
  // On failure the macro returns the error from quarter at once; otherwise it declares h with the
  // unwrapped value.
  ZUDUDOR_ASSIGN_OR_RETURN(int h, half(v));
  ZUDUDOR_ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

TEST(DBErrorTest, PropagationMacros) {
  // 8 goes to 4 and then 2. For 6 the first half gives 3 and the second refuses it, so the error
  // comes from the later call.
  EXPECT_EQ(quarter(8).value(), 2);
  ASSERT_FALSE(quarter(6).has_value());
  EXPECT_EQ(quarter(6).error().to_string(), "Invalid argument: odd");
}

}  // namespace
}  // namespace zududor
