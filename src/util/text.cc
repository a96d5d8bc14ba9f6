#include "util/text.h"

#include <fmt/format.h>

namespace zududor::text {

namespace {

// One UTF-8 sequence read at s[i]. A valid sequence gives its length. An invalid one gives the
// length of its longest prefix that could start a valid sequence (at least 1), or 0 when the
// input ends inside a sequence that was valid so far. This is the "maximal subpart" rule of
// Unicode, which is also what the error descriptions below count.
struct Utf8Step {
  bool valid;
  std::size_t length;
};

Utf8Step utf8_step(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {true, 1};
  std::size_t width;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    if (lead == 0xE0) low = 0xA0;         // overlong
    if (lead == 0xED) high = 0x9F;        // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    if (lead == 0xF0) low = 0x90;         // overlong
    if (lead == 0xF4) high = 0x8F;        // past U+10FFFF
  } else {
    return {false, 1};
  }
  for (std::size_t k = 1; k < width; ++k) {
    if (i + k >= s.size()) return {false, 0};
    const unsigned char c = byte(k);
    const bool ok = k == 1 ? (c >= low && c <= high) : (c & 0xC0) == 0x80;
    if (!ok) return {false, k};
  }
  return {true, width};
}

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not a valid sequence.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const Utf8Step step = utf8_step(s, i);
  return step.valid ? step.length : 0;
}

std::uint32_t decode_two_byte(std::string_view s, std::size_t i) {
  return ((static_cast<unsigned char>(s[i]) & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
}

// The Unicode White_Space characters, UTF-8 encoded.
constexpr std::string_view kWhitespace[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001",
    "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

}  // namespace

std::string_view trim_whitespace(std::string_view s) {
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (std::string_view w : kWhitespace) {
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        trimmed = true;
      }
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        trimmed = true;
      }
    }
  }
  return s;
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
  const auto whitespace_at = [&](std::size_t i) -> std::size_t {
    for (std::string_view w : kWhitespace) {
      if (s.substr(i).starts_with(w)) return w.size();
    }
    return 0;
  };
  std::vector<std::string_view> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t w = whitespace_at(i)) {
      if (i > start) words.push_back(s.substr(start, i - start));
      i += w;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < s.size()) words.push_back(s.substr(start));
  return words;
}

std::string from_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_step(s, i);
    if (step.valid) {
      out.append(s.substr(i, step.length));
      i += step.length;
    } else {
      // One replacement for the maximal ill-formed part; a sequence cut short by the end of
      // the input is the rest of it.
      out += "\xEF\xBF\xBD";
      i += step.length == 0 ? s.size() - i : step.length;
    }
  }
  return out;
}

std::optional<Utf8Fault> find_utf8_fault(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_step(s, i);
    if (!step.valid) {
      return Utf8Fault{i, step.length == 0 ? std::nullopt : std::optional<std::size_t>(step.length)};
    }
    i += step.length;
  }
  return std::nullopt;
}

std::string Utf8Fault::describe() const {
  if (length) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *length, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

bool is_valid_utf8(std::string_view s) { return !find_utf8_fault(s); }

std::string debug_str(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (len == 1) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
          else out += static_cast<char>(c);
      }
    } else if (len == 2 && decode_two_byte(s, i) < 0xA0) {
      out += fmt::format("\\u{{{:x}}}", decode_two_byte(s, i));  // C1 control characters
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string debug_bytes(std::span<const std::uint8_t> bytes) {
  return fmt::format("[{}]", fmt::join(bytes, ", "));
}

std::string debug_list(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, ", "));
}

std::string debug_option(const std::optional<std::string>& rendered) {
  return rendered ? fmt::format("Some({})", *rendered) : std::string("None");
}

std::string debug_option_str(const std::optional<std::string_view>& value) {
  return value ? fmt::format("Some({})", debug_str(*value)) : std::string("None");
}

std::string error_report(std::string_view message, const std::vector<std::string>& causes) {
  std::string out = fmt::format("Error: {}", message);
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  if (causes.size() == 1) {
    out += fmt::format("\n    {}", causes.front());
  } else {
    for (std::size_t i = 0; i < causes.size(); ++i) out += fmt::format("\n    {}: {}", i, causes[i]);
  }
  return out;
}

}  // namespace zududor::text
