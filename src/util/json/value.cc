/*
 * Turns JSON text into a Value tree, writes a tree back through a Writer, and looks up object
 * members by key. parse_value runs a ValueParser, which chooses by the first byte of a value and
 * recurses through the callbacks given to the reader's read_seq and read_struct. All levels of
 * that recursion share one Reader, and with it the read position and the string buffer. Numbers
 * are checked while parsing but kept as text, so write_value parses them again.
 */
#include "util/json/value.h"

#include "util/json/reader.h"
#include "util/json/writer.h"

namespace zududor::json {

// Linear scan in document order: with members a=1 and a=2, a search for a returns the 1. The
// pointer refers into this tree and may dangle once the member vector is modified.
const Value* Value::find(std::string_view key) const {
  if (kind() != Kind::kObject) return nullptr;
  for (const Member& m : as_object()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Builds a tree with the Reader's own tokenizer, so that syntax errors and their positions
// are those of the pull parser.
class ValueParser {
 public:
  explicit ValueParser(std::string_view text) : r_(text) {}

  Result<Value> parse() {
    auto value = parse_any();
    if (!value) return value;
    if (auto s = r_.finish(); !s) return std::unexpected(std::move(s).error());
    return value;
  }

 private:
  using Code = Reader::Code;

  // Position of the next byte. Values start in increasing order, so the line count advances
  // incrementally over the input.
  Position here() {
    for (; scanned_ < r_.index_; ++scanned_) {
      if (r_.input_[scanned_] == '\n') {
        ++line_;
        line_start_ = scanned_ + 1;
      }
    }
    return {line_, r_.index_ - line_start_ + 1};
  }

  Result<Value> parse_any() {
    const int c = r_.parse_whitespace();
    const Position at = here();
    switch (c) {
      case -1: return std::unexpected(r_.peek_error(Code::EofWhileParsingValue));
      case 'n':
      case 't':
      case 'f': {
        r_.eat();
        if (auto s = r_.parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse"); !s) {
          return std::unexpected(std::move(s).error());
        }
        return c == 'n' ? Value::null(at) : Value::boolean(c == 't', at);
      }
      case '"': {
        r_.eat();
        // parse_str may return a view into scratch_, so the buffer is emptied first and the text
        // is copied into the node before another string can reuse it.
        r_.scratch_.clear();
        auto s = r_.parse_str();
        if (!s) return std::unexpected(std::move(s).error());
        return Value::string(std::string(*s), at);
      }
      case '[': return parse_array(at);
      case '{': return parse_object(at);
      default: break;
    }
    if (c != '-' && (c < '0' || c > '9')) return std::unexpected(r_.peek_error(Code::ExpectedSomeValue));
    const std::size_t start = r_.index_;
    if (c == '-') r_.eat();
    // Run for its check and its advance of index_; the parsed number is dropped. The slice begins
    // at start, before the sign was eaten, so -12 is stored with its minus.
    if (auto n = r_.parse_integer(c != '-', false); !n) return std::unexpected(std::move(n).error());
    return Value::number(std::string(r_.input_.substr(start, r_.index_ - start)), at);
  }

  Result<Value> parse_array(Position at) {
    Value::Array elements;
    auto s = r_.read_seq("", [&](SeqAccess& access) -> Status {
      for (;;) {
        // A null element marks the end of the array. Otherwise the returned deserializer goes
        // unused, because parse_any reads the element straight from the shared r_.
        auto element = access.next_element();
        if (!element) return std::unexpected(std::move(element).error());
        if (*element == nullptr) return {};
        auto value = parse_any();
        if (!value) return std::unexpected(std::move(value).error());
        elements.push_back(std::move(*value));
      }
    });
    if (!s) return std::unexpected(std::move(s).error());
    return Value::array(std::move(elements), at);
  }

  // Collects the members of an object (the array form never occurs: parse_any saw '{').
  class MembersVisitor final : public StructVisitor {
   public:
    explicit MembersVisitor(ValueParser& parser) : parser_(parser) {}

    Status visit_map(MapAccess& access) override {
      for (;;) {
        auto key = access.next_key();
        if (!key) return std::unexpected(std::move(key).error());
        if (!*key) return {};
        // The key view may lie in scratch_, which a string value clears, so the name is copied
        // before the value is read.
        std::string name(**key);
        if (auto v = access.next_value(); !v) return std::unexpected(std::move(v).error());
        auto value = parser_.parse_any();
        if (!value) return std::unexpected(std::move(value).error());
        members.push_back({std::move(name), std::move(*value)});
      }
    }
    Status visit_seq(SeqAccess&) override { return {}; }

    Value::Object members;

   private:
    ValueParser& parser_;
  };

  Result<Value> parse_object(Position at) {
    MembersVisitor visitor(*this);
    if (auto s = r_.read_struct("", visitor); !s) return std::unexpected(std::move(s).error());
    return Value::object(std::move(visitor.members), at);
  }

  Reader r_;
  std::size_t scanned_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

Result<Value> parse_value(std::string_view text) { return ValueParser(text).parse(); }

void write_value(Writer& w, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      w.null();
      return;
    case Value::Kind::kBool:
      w.value(value.as_bool());
      return;
    case Value::Kind::kNumber: {
      Reader r(value.number_literal());
      auto n = r.read_number("a number");
      // finish() catches text that merely starts with a number: 12x reads as 12, then fails here
      // and is written as the string 12x.
      if (!n || !r.finish()) {  // not a JSON number literal: kept as text
        w.value(value.number_literal());
        return;
      }
      std::visit([&](auto v) { w.value(v); }, *n);
      return;
    }
    case Value::Kind::kString:
      w.value(value.as_string());
      return;
    case Value::Kind::kArray:
      w.begin_array();
      for (const Value& element : value.as_array()) write_value(w, element);
      w.end_array();
      return;
    case Value::Kind::kObject:
      w.begin_object();
      for (const Value::Member& m : value.as_object()) {
        w.key(m.key);
        write_value(w, m.value);
      }
      w.end_object();
      return;
  }
}

}  // namespace zududor::json
