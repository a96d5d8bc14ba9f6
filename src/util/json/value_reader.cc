/*
 * Reads typed values out of a Value tree through the same Deserializer interface that Reader
 * implements for text. read_tree wraps the root in a ValueReader; ValueSeqAccess and
 * ValueMapAccess walk arrays and objects and hand out child readers that carry the same options
 * down. Readers only point at nodes and consume nothing, so the tree must outlive them. Errors
 * pass through fix_position on the way out, which applies the node's position when it is known.
 */
#include "util/json/value_reader.h"

#include "util/json/reader.h"

namespace zududor::json {

namespace {

// What a child reader points at before its first element or member.
const Value kNoValue;

// The number a literal holds, or nothing when the text is not exactly one JSON number
// (surrounding whitespace included).
std::optional<Number> number_from_text(std::string_view text, std::string_view expected, bool single_precision) {
  // Leading whitespace is refused here because the reader would skip it; the offset test below
  // refuses anything after the number. So 12 passes, while 12x stops at offset 2 of 3 and yields
  // nothing.
  if (text.empty() || (text.front() != '-' && (text.front() < '0' || text.front() > '9'))) return std::nullopt;
  Reader r(text);
  auto n = r.read_number(expected, single_precision);
  if (!n || r.offset() != text.size()) return std::nullopt;
  return *n;
}

Unexpected unexpected_value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return Unexpected::null();
    case Value::Kind::kBool: return Unexpected::boolean(v.as_bool());
    case Value::Kind::kNumber:
      if (auto n = number_from_text(v.number_literal(), "", false)) return unexpected_number(*n);
      // A literal that does not parse as a JSON number is reported as a string.
      return Unexpected::string(v.number_literal());
    case Value::Kind::kString: return Unexpected::string(v.as_string());
    case Value::Kind::kArray: return Unexpected::sequence();
    case Value::Kind::kObject: return Unexpected::map();
  }
  return Unexpected::null();
}

}  // namespace

// Walks an array with a single child reader that is pointed at each element in turn, so a
// deserializer from next_element changes its value on the following call. An element left unread
// needs no skipping, since the place is kept by index.
class ValueSeqAccess final : public SeqAccess {
 public:
  ValueSeqAccess(const Value::Array& elements, ValueReader::Options options)
      : elements_(elements), element_(kNoValue, options) {}

  Result<Deserializer*> next_element() override {
    if (next_ == elements_.size()) return nullptr;
    element_.value_ = &elements_[next_++];
    return &element_;
  }

  std::size_t remaining() const { return elements_.size() - next_; }

 private:
  const Value::Array& elements_;
  std::size_t next_ = 0;
  ValueReader element_;
};

// next_key points the one child reader at the member's value while returning the key, so
// next_value must come after it. Calling next_key again without reading the value skips that
// value.
class ValueMapAccess final : public MapAccess {
 public:
  ValueMapAccess(const Value::Object& members, ValueReader::Options options)
      : members_(members), member_(kNoValue, options) {}

  Result<std::optional<std::string_view>> next_key() override {
    if (next_ == members_.size()) return std::nullopt;
    member_.value_ = &members_[next_].value;
    return std::optional<std::string_view>(members_[next_++].key);
  }

  Result<Deserializer*> next_value() override { return &member_; }

 private:
  const Value::Object& members_;
  std::size_t next_ = 0;
  ValueReader member_;
};

Error ValueReader::fix_position(Error error) const {
  const Position at = value_->position();
  if (at.line == 0) return error;
  return std::move(error).placed(at.line, at.column);
}

Error ValueReader::invalid_type(std::string_view expected) const {
  return fix_position(Error::invalid_type(unexpected_value(*value_), expected));
}

// Text that fails to parse falls through to the type error at the end. With scalars_from_text the
// string 42 reads as the number 42; without it, the same string is a type error.
Result<Number> ValueReader::read_number(std::string_view expected, bool single_precision) {
  const Value& v = *value_;
  if (v.kind() == Value::Kind::kNumber) {
    if (auto n = number_from_text(v.number_literal(), expected, single_precision)) return *n;
  } else if (v.kind() == Value::Kind::kString && options_.scalars_from_text) {
    if (auto n = number_from_text(v.as_string(), expected, single_precision)) return *n;
  }
  return std::unexpected(invalid_type(expected));
}

Result<bool> ValueReader::read_bool() {
  const Value& v = *value_;
  if (v.kind() == Value::Kind::kBool) return v.as_bool();
  if (v.kind() == Value::Kind::kString && options_.scalars_from_text) {
    // Exact match only: the texts True and 1 are type errors.
    if (v.as_string() == "true") return true;
    if (v.as_string() == "false") return false;
  }
  return std::unexpected(invalid_type("a boolean"));
}

Status ValueReader::read_string(std::string& out, std::string_view expected) {
  if (value_->kind() != Value::Kind::kString) return std::unexpected(invalid_type(expected));
  out = value_->as_string();
  return {};
}

Status ValueReader::read_unit(std::string_view expected) {
  if (value_->kind() != Value::Kind::kNull) return std::unexpected(invalid_type(expected));
  return {};
}

// Leaves value_ in place, so after a false result the next read sees the same value.
Result<bool> ValueReader::take_null() { return value_->kind() == Value::Kind::kNull; }

Status ValueReader::visit_elements(FunctionRef<Status(SeqAccess&)> visit) {
  const Value::Array& elements = value_->as_array();
  ValueSeqAccess access(elements, options_);
  if (auto s = visit(access); !s) return std::unexpected(fix_position(std::move(s).error()));
  // Checked only once the visitor has succeeded. The error carries the whole length: with 2 of 3
  // elements taken, it reports 3.
  if (access.remaining() != 0) {
    return std::unexpected(fix_position(Error::invalid_length(elements.size(), "fewer elements in array")));
  }
  return {};
}

Status ValueReader::read_seq(std::string_view expected, FunctionRef<Status(SeqAccess&)> visit) {
  if (value_->kind() != Value::Kind::kArray) return std::unexpected(invalid_type(expected));
  return visit_elements(visit);
}

Status ValueReader::read_struct(std::string_view expected, StructVisitor& visitor) {
  if (value_->kind() == Value::Kind::kArray) {
    return visit_elements([&](SeqAccess& access) { return visitor.visit_seq(access); });
  }
  if (value_->kind() != Value::Kind::kObject) return std::unexpected(invalid_type(expected));
  ValueMapAccess access(value_->as_object(), options_);
  if (auto s = visitor.visit_map(access); !s) return std::unexpected(fix_position(std::move(s).error()));
  return {};
}

Status ValueReader::read_enum(std::span<const std::string_view> variants, VariantVisitor visit) {
  const Value& v = *value_;
  const auto variant_index = [&](std::string_view name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i] == name) return i;
    }
    return std::unexpected(fix_position(Error::unknown_variant(name, variants)));
  };
  if (v.kind() == Value::Kind::kString) {
    auto index = variant_index(v.as_string());
    if (!index) return std::unexpected(std::move(index).error());
    // A bare string names a variant without a payload, which the null pointer conveys.
    VariantAccess access(nullptr);
    if (auto s = visit(*index, access); !s) return std::unexpected(fix_position(std::move(s).error()));
    return {};
  }
  if (v.kind() != Value::Kind::kObject) return std::unexpected(invalid_type("string or map"));
  const Value::Object& members = v.as_object();
  // The single key is the variant name and its value the payload; an empty object or one with two
  // members is refused before any name is looked up.
  if (members.size() != 1) {
    return std::unexpected(fix_position(Error::invalid_value(Unexpected::map(), "map with a single key")));
  }
  auto index = variant_index(members.front().key);
  if (!index) return std::unexpected(std::move(index).error());
  ValueReader payload(members.front().value, options_);
  VariantAccess access(&payload);
  if (auto s = visit(*index, access); !s) return std::unexpected(fix_position(std::move(s).error()));
  return {};
}

// The reader lives only for this call, so read must not keep the reference it is given.
Status read_tree(const Value& value, FunctionRef<Status(Deserializer&)> read, ValueReaderOptions options) {
  ValueReader reader(value, options);
  return read(reader);
}

}  // namespace zududor::json
