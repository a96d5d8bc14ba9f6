/*
 * Measures and decodes LEB128 varints, and uses the decoder to take length-prefixed strings off
 * the front of a view.
 */
#include "util/coding.h"

namespace zududor::coding {

// Seven bits go in each byte: 127 takes 1 byte, 128 takes 2, and 0 still takes 1.
int varint_length(std::uint64_t v) {
  int len = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++len;
  }
  return len;
}

std::optional<std::uint64_t> get_varint(std::string_view& in, int max_bytes) {
  std::uint64_t result = 0;
  const int limit = std::min<int>(max_bytes, static_cast<int>(std::min<std::size_t>(in.size(), 16)));
  for (int i = 0; i < limit; ++i) {
    const auto byte = static_cast<std::uint8_t>(in[i]);
    const int shift = 7 * i;
    // Shifting a 64-bit value by 64 or more is undefined, so later bytes add nothing to the
    // result.
    if (shift < 64) result |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      in.remove_prefix(i + 1);
      return result;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> get_length_prefixed(std::string_view& in) {
  // Works on a copy, so `in` is unchanged when the length is malformed or too large.
  std::string_view rest = in;
  const auto len = get_varint32(rest);
  if (!len || *len > rest.size()) return std::nullopt;
  in = rest.substr(*len);
  return rest.substr(0, *len);
}

}  // namespace zududor::coding
