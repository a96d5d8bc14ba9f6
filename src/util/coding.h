// Fixed-width integers (little- and big-endian) and LEB128 varints.
//
// Encoders append to a std::string used as a byte buffer. Decoders never read past the end
// of their input: they return std::nullopt (or false) when the input is too short or a varint
// runs longer than its maximum length.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace zududor::coding {

// ---- fixed width, little-endian ----
inline void put_fixed16(std::string& dst, std::uint16_t v) { dst.append(reinterpret_cast<const char*>(&v), 2); }
inline void put_fixed32(std::string& dst, std::uint32_t v) { dst.append(reinterpret_cast<const char*>(&v), 4); }
inline void put_fixed64(std::string& dst, std::uint64_t v) { dst.append(reinterpret_cast<const char*>(&v), 8); }
inline void encode_fixed32(char* dst, std::uint32_t v) { std::memcpy(dst, &v, 4); }
inline void encode_fixed64(char* dst, std::uint64_t v) { std::memcpy(dst, &v, 8); }
inline std::uint16_t decode_fixed16(const char* p) { std::uint16_t v; std::memcpy(&v, p, 2); return v; }
inline std::uint32_t decode_fixed32(const char* p) { std::uint32_t v; std::memcpy(&v, p, 4); return v; }
inline std::uint64_t decode_fixed64(const char* p) { std::uint64_t v; std::memcpy(&v, p, 8); return v; }

// ---- fixed width, big-endian ----
inline void put_fixed32_be(std::string& dst, std::uint32_t v) { put_fixed32(dst, __builtin_bswap32(v)); }
inline void put_fixed64_be(std::string& dst, std::uint64_t v) { put_fixed64(dst, __builtin_bswap64(v)); }
inline void encode_fixed64_be(char* dst, std::uint64_t v) { encode_fixed64(dst, __builtin_bswap64(v)); }
inline std::uint32_t decode_fixed32_be(const char* p) { return __builtin_bswap32(decode_fixed32(p)); }
inline std::uint64_t decode_fixed64_be(const char* p) { return __builtin_bswap64(decode_fixed64(p)); }

// ---- varints ----
constexpr int kMaxVarint32Bytes = 5;
constexpr int kMaxVarint64Bytes = 10;

inline void put_varint64(std::string& dst, std::uint64_t v) {
  char buf[kMaxVarint64Bytes];
  int n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  dst.append(buf, n);
}
inline void put_varint32(std::string& dst, std::uint32_t v) { put_varint64(dst, v); }
int varint_length(std::uint64_t v);

// Reads a varint of at most `max_bytes` bytes from the front of `in` and advances `in` past it.
// Returns std::nullopt (leaving `in` unchanged) when the input ends first or the varint is
// longer than `max_bytes`. With max_bytes 5 the value is truncated to 32 bits.
std::optional<std::uint64_t> get_varint(std::string_view& in, int max_bytes);
inline std::optional<std::uint32_t> get_varint32(std::string_view& in) {
  auto v = get_varint(in, kMaxVarint32Bytes);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}
inline std::optional<std::uint64_t> get_varint64(std::string_view& in) { return get_varint(in, kMaxVarint64Bytes); }

// Length-prefixed byte strings with a varint32 length.
inline void put_length_prefixed(std::string& dst, std::string_view value) {
  put_varint32(dst, static_cast<std::uint32_t>(value.size()));
  dst.append(value);
}
// Checks the length against what remains before taking the bytes.
std::optional<std::string_view> get_length_prefixed(std::string_view& in);

}  // namespace zududor::coding
