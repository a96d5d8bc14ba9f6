/*
 * Converts between raw bytes and unpadded base64url text. Both directions rest on one alphabet
 * string: encoding indexes it by 6-bit value, decoding uses a 256-entry reverse table built from
 * it at compile time. Decoding checks the symbols first, then the length, and only then gathers
 * bits.
 */
#include "network/auth/base64url.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace zududor::network::auth {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Bytes outside the alphabet keep -1, which the decoder tests as below zero. The unsigned char
// index keeps bytes from 0x80 up from becoming negative subscripts.
constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> values{};
  for (auto& v : values) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}
constexpr std::array<std::int8_t, 256> kValues = make_values();

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                            std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The absent low bytes count as zero, so the last symbol's unused bits are zero, as the
    // decoder demands: "A" (65) gives 16 and 16, hence "QQ".
    std::uint32_t n = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) n |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (rest == 2) out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::expected<std::string, std::string> base64url_decode(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kValues[static_cast<unsigned char>(text[i])] < 0) {
      return std::unexpected(fmt::format("Invalid byte {}, offset {}.", static_cast<unsigned char>(text[i]), i));
    }
  }
  // A lone symbol in the last group carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::unexpected(std::string("Invalid input length."));
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    // High bits shifted out of acc are already written; at most the low 12 are still needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(kValues[static_cast<unsigned char>(c)]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The bits left over must be zero: otherwise two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "QR" leaves 4 bits holding 1 and is refused here with symbol 82, offset 1.
    const std::size_t last = text.size() - 1;
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last));
  }
  return out;
}

}  // namespace zududor::network::auth
