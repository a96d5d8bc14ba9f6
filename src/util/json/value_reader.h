// ValueReader: typed reading from a Value tree, so that the helpers of read.h read records
// from a parsed document as they read them from JSON text.
//
// Behaviour follows serde_json's reading of its own Value tree: the same type errors as the
// pull parser; an array with more elements than a struct or tuple takes fails "invalid
// length <n>, expected fewer elements in array"; an enum is a string, or an object with a
// single member (else "invalid value: map, expected map with a single key", or "invalid
// type: <found>, expected string or map"). Errors carry the position of the value they are
// about, when the tree has positions.
//
// With ValueReaderOptions::scalars_from_text a string is also accepted where a number or a boolean is
// read (a JSON number literal; "true" or "false"), for trees built from formats whose values
// are all text, like INI.
#pragma once

#include "util/json/deserializer.h"
#include "util/json/value.h"

namespace zududor::json {

struct ValueReaderOptions {
  bool scalars_from_text = false;
};

class ValueReader final : public Deserializer {
 public:
  using Options = ValueReaderOptions;

  // Reads `value`, which must outlive the reader.
  explicit ValueReader(const Value& value, Options options = {}) : value_(&value), options_(options) {}

  Result<Number> read_number(std::string_view expected, bool single_precision = false) override;
  Result<bool> read_bool() override;
  Status read_string(std::string& out, std::string_view expected = "a string") override;
  Status read_unit(std::string_view expected = "unit") override;
  Result<bool> take_null() override;
  Status read_seq(std::string_view expected, FunctionRef<Status(SeqAccess&)> visit) override;
  Status read_struct(std::string_view expected, StructVisitor& visitor) override;
  Status read_enum(std::span<const std::string_view> variants, VariantVisitor visit) override;
  Status skip_value() override { return {}; }
  Error fix_position(Error error) const override;

 private:
  friend class ValueSeqAccess;
  friend class ValueMapAccess;

  // The type error for this node.
  Error invalid_type(std::string_view expected) const;
  Status visit_elements(FunctionRef<Status(SeqAccess&)> visit);

  const Value* value_;
  Options options_;
};

// Reads a whole tree with `read`.
Status read_tree(const Value& value, FunctionRef<Status(Deserializer&)> read, ValueReaderOptions options = {});

}  // namespace zududor::json
