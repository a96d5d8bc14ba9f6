/*
 * Composes the message texts of JSON data errors and attaches positions to them. An Unexpected
 * renders the value found, the Error factories embed that text in a message without a position,
 * and placed() adds line and column later, which to_string() then appends.
 */
#include "util/json/error.h"

#include <fmt/format.h>

#include "util/json/float_text.h"
#include "util/text.h"

namespace zududor::json {

Unexpected Unexpected::boolean(bool value) { return Unexpected(value ? "boolean `true`" : "boolean `false`"); }

Unexpected Unexpected::unsigned_integer(std::uint64_t value) { return Unexpected(fmt::format("integer `{}`", value)); }

Unexpected Unexpected::signed_integer(std::int64_t value) { return Unexpected(fmt::format("integer `{}`", value)); }

// f64_text keeps the ".0" of integral values, so 5.0 is shown as `5.0` and stays distinct from the
// integer `5`.
Unexpected Unexpected::floating(double value) { return Unexpected(fmt::format("floating point `{}`", f64_text(value))); }

// No quotes are added here; the quoted form comes from debug_str.
Unexpected Unexpected::string(std::string_view value) { return Unexpected("string " + text::debug_str(value)); }

Error Error::invalid_type(const Unexpected& found, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", found.text(), expected));
}

Error Error::invalid_value(const Unexpected& found, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", found.text(), expected));
}

Error Error::invalid_length(std::size_t length, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", length, expected));
}

Error Error::unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  // The wording depends on the count, and the empty list needs its own case because the others
  // index into variants.
  switch (variants.size()) {
    case 0:
      return Error(fmt::format("unknown variant `{}`, there are no variants", name));
    case 1:
      return Error(fmt::format("unknown variant `{}`, expected `{}`", name, variants[0]));
    case 2:
      return Error(fmt::format("unknown variant `{}`, expected `{}` or `{}`", name, variants[0], variants[1]));
    default: {
      std::string message = fmt::format("unknown variant `{}`, expected one of ", name);
      for (std::size_t i = 0; i < variants.size(); ++i) {
        // The separator goes before every name but the first, so three names give `A`, `B`, `C`
        // with no trailing comma.
        if (i > 0) message += ", ";
        fmt::format_to(std::back_inserter(message), "`{}`", variants[i]);
      }
      return Error(std::move(message));
    }
  }
}

Error Error::missing_field(std::string_view name) { return Error(fmt::format("missing field `{}`", name)); }

Error Error::duplicate_field(std::string_view name) { return Error(fmt::format("duplicate field `{}`", name)); }

std::string Error::to_string() const {
  if (!has_position()) return message_;
  return fmt::format("{} at line {} column {}", message_, line_, column_);
}

Error Error::placed(std::size_t line, std::size_t column) && {
  if (!has_position()) {
    line_ = line;
    column_ = column;
  }
  // *this is an lvalue even in an rvalue-qualified method; without the move the message would be
  // copied.
  return std::move(*this);
}

}  // namespace zududor::json
