#include "engine/vector/config_json.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <optional>

namespace zududor::engine::vector {
namespace {

// A strict recursive-descent reader over one text, enough for flat settings records: it reads
// unsigned integers, strings and the metric, and skips any other JSON value whole.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The error text with the position where reading stopped.
  std::string fail(std::string_view message) const {
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return fmt::format("{} at line {} column {}", message, line, column);
  }

  void skip_ws() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) ++pos_;
  }
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  bool consume(char c) {
    skip_ws();
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // What the value ahead is, for "invalid type" messages; leaves the position unchanged.
  std::string describe_ahead() {
    skip_ws();
    const std::size_t start = pos_;
    std::string out;
    switch (peek()) {
      case '"': {
        std::string s;
        out = read_string(s) ? fmt::format("string \"{}\"", s) : "string";
        break;
      }
      case '{': out = "map"; break;
      case '[': out = "sequence"; break;
      case 't': out = "boolean `true`"; break;
      case 'f': out = "boolean `false`"; break;
      case 'n': out = "null"; break;
      default: {
        const std::size_t end = text_.find_first_of(",]} \t\r\n", pos_);
        const std::string_view num = text_.substr(pos_, end == std::string_view::npos ? text_.size() - pos_ : end - pos_);
        out = num.find_first_of(".eE") != std::string_view::npos ? fmt::format("floating point `{}`", num)
                                                                 : fmt::format("integer `{}`", num);
      }
    }
    pos_ = start;
    return out;
  }

  // A JSON string without escapes beyond the standard ones; returns false on a malformed string.
  bool read_string(std::string& out) {
    skip_ws();
    if (peek() != '"') return false;
    ++pos_;
    out.clear();
    while (!at_end()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_end()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case '"': case '\\': case '/': out.push_back(e); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          if (text_.size() - pos_ < 4) return false;
          unsigned code = 0;
          const auto r = std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, code, 16);
          if (r.ptr != text_.data() + pos_ + 4) return false;
          pos_ += 4;
          // Setting names are ASCII; other code points are kept as a marker only.
          out.push_back(code < 0x80 ? static_cast<char>(code) : '?');
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  // Skips one JSON value of any kind.
  std::optional<std::string> skip_value(int depth = 0) {
    if (depth > 128) return fail("recursion limit exceeded");
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    const char c = peek();
    if (c == '"') {
      std::string s;
      if (!read_string(s)) return fail("invalid string");
      return std::nullopt;
    }
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++pos_;
      if (consume(close)) return std::nullopt;
      while (true) {
        if (c == '{') {
          std::string key;
          skip_ws();
          if (!read_string(key)) return fail("key must be a string");
          if (!consume(':')) return fail("expected `:`");
        }
        if (auto e = skip_value(depth + 1)) return e;
        if (consume(',')) continue;
        if (consume(close)) return std::nullopt;
        return fail(c == '{' ? "expected `,` or `}`" : "expected `,` or `]`");
      }
    }
    for (std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return std::nullopt;
      }
    }
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    while (!at_end() && std::string_view("0123456789.eE+-").find(peek()) != std::string_view::npos) ++pos_;
    if (pos_ == start) return fail("expected value");
    return std::nullopt;
  }

  // An unsigned 64-bit integer literal (no sign, fraction or exponent).
  std::optional<std::string> read_u64(std::uint64_t& out) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    const char c = peek();
    if (c < '0' || c > '9') {
      if (c == '-') {
        const std::string what = describe_ahead();
        if (what.starts_with("integer")) return fail(fmt::format("invalid value: {}, expected u64", what));
      }
      return fail(fmt::format("invalid type: {}, expected u64", describe_ahead()));
    }
    const std::string what = describe_ahead();
    if (what.starts_with("floating")) return fail(fmt::format("invalid type: {}, expected u64", what));
    const auto r = std::from_chars(text_.data() + pos_, text_.data() + text_.size(), out);
    if (r.ec != std::errc()) return fail("number out of range");
    pos_ = static_cast<std::size_t>(r.ptr - text_.data());
    return std::nullopt;
  }

  // A metric: its name as a string, or a one-key object whose key names it and whose value is null.
  std::optional<std::string> read_metric(DistanceMetric& out) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    const bool wrapped = peek() == '{';
    if (wrapped) ++pos_;
    skip_ws();
    std::string name;
    if (peek() != '"') return fail(wrapped ? "expected value" : fmt::format("invalid type: {}, expected enum DistanceMetric", describe_ahead()));
    if (!read_string(name)) return fail("invalid string");
    const auto metric = DistanceMetric::from_name(name);
    if (!metric) return fail(fmt::format("unknown variant `{}`, expected one of `L2`, `Cosine`, `InnerProduct`", name));
    if (wrapped) {
      if (!consume(':')) return fail("expected `:`");
      skip_ws();
      if (text_.substr(pos_, 4) != "null") return fail(fmt::format("invalid type: {}, expected unit variant", describe_ahead()));
      pos_ += 4;
      if (!consume('}')) return fail("expected `}`");
    }
    out = *metric;
    return std::nullopt;
  }

  std::optional<std::string> expect_end() {
    skip_ws();
    if (!at_end()) return fail("trailing characters");
    return std::nullopt;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

constexpr std::array<std::string_view, 5> kPqFields = {"dim", "num_sub", "num_centroids", "metric", "max_iter"};

std::optional<std::string> read_pq_field(Reader& r, std::size_t field, PqConfig& c) {
  std::uint64_t v = 0;
  switch (field) {
    case 3: return r.read_metric(c.metric);
    default:
      if (auto e = r.read_u64(v)) return e;
  }
  switch (field) {
    case 0: c.dim = v; break;
    case 1: c.num_sub = v; break;
    case 2: c.num_centroids = v; break;
    case 4: c.max_iter = v; break;
  }
  return std::nullopt;
}

}  // namespace

std::string metric_to_json(DistanceMetric metric) { return fmt::format("\"{}\"", metric.name()); }

TextResult<DistanceMetric> metric_from_json(std::string_view text) {
  Reader r(text);
  DistanceMetric metric;
  if (auto e = r.read_metric(metric)) return text_error(*e);
  if (auto e = r.expect_end()) return text_error(*e);
  return metric;
}

std::string pq_config_to_json(const PqConfig& c) {
  return fmt::format(R"({{"dim":{},"num_sub":{},"num_centroids":{},"metric":{},"max_iter":{}}})", c.dim, c.num_sub,
                     c.num_centroids, metric_to_json(c.metric), c.max_iter);
}

TextResult<PqConfig> pq_config_from_json(std::string_view text) {
  Reader r(text);
  PqConfig config;
  r.skip_ws();
  if (r.at_end()) return text_error(r.fail("EOF while parsing a value"));
  if (r.consume('[')) {
    for (std::size_t i = 0; i < kPqFields.size(); ++i) {
      if (i > 0 && !r.consume(',')) {
        if (r.consume(']')) {
          return text_error(r.fail(fmt::format("invalid length {}, expected struct PqConfig with 5 elements", i)));
        }
        return text_error(r.fail("expected `,` or `]`"));
      }
      r.skip_ws();
      if (i == 0 && r.peek() == ']') {
        r.consume(']');
        return text_error(r.fail("invalid length 0, expected struct PqConfig with 5 elements"));
      }
      if (auto e = read_pq_field(r, i, config)) return text_error(*e);
    }
    if (!r.consume(']')) return text_error(r.fail("trailing characters"));
  } else if (r.consume('{')) {
    std::array<bool, kPqFields.size()> seen{};
    if (!r.consume('}')) {
      while (true) {
        std::string key;
        r.skip_ws();
        if (!r.read_string(key)) return text_error(r.fail("key must be a string"));
        if (!r.consume(':')) return text_error(r.fail("expected `:`"));
        std::size_t field = kPqFields.size();
        for (std::size_t i = 0; i < kPqFields.size(); ++i) {
          if (kPqFields[i] == key) field = i;
        }
        if (field == kPqFields.size()) {
          if (auto e = r.skip_value()) return text_error(*e);
        } else {
          if (seen[field]) return text_error(r.fail(fmt::format("duplicate field `{}`", key)));
          seen[field] = true;
          if (auto e = read_pq_field(r, field, config)) return text_error(*e);
        }
        if (r.consume(',')) continue;
        if (r.consume('}')) break;
        return text_error(r.fail("expected `,` or `}`"));
      }
    }
    for (std::size_t i = 0; i < kPqFields.size(); ++i) {
      if (!seen[i]) return text_error(r.fail(fmt::format("missing field `{}`", kPqFields[i])));
    }
  } else {
    return text_error(r.fail(fmt::format("invalid type: {}, expected struct PqConfig", r.describe_ahead())));
  }
  if (auto e = r.expect_end()) return text_error(*e);
  return config;
}

}  // namespace zududor::engine::vector
