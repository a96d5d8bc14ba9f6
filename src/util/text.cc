#include "util/text.h"

#include <fmt/format.h>

namespace zududor::text {

namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not a valid sequence.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  std::size_t len;
  std::uint32_t min_code;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) { len = 2; min_code = 0x80; }
  else if ((lead & 0xF0) == 0xE0) { len = 3; min_code = 0x800; }
  else if ((lead & 0xF8) == 0xF0) { len = 4; min_code = 0x10000; }
  else return 0;
  if (i + len > s.size()) return 0;
  std::uint32_t code = lead & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  if (code < min_code || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return len;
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
    if (const std::size_t len = utf8_sequence_length(s, i)) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    // Skip the lead byte and the continuation bytes that still fit a valid sequence: the
    // second byte's range depends on the lead (no overlong forms, surrogates or values past
    // U+10FFFF), later ones are 80..BF.
    const unsigned char lead = static_cast<unsigned char>(s[i]);
    std::size_t want = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) want = 1;
    else if (lead >= 0xE0 && lead <= 0xEF) {
      want = 2;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      want = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    std::size_t used = 1;
    for (std::size_t k = 0; k < want && i + used < s.size(); ++k) {
      const unsigned char c = static_cast<unsigned char>(s[i + used]);
      if (c < lo || c > hi) break;
      ++used;
      lo = 0x80;
      hi = 0xBF;
    }
    out += "\xEF\xBF\xBD";
    i += used;
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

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
