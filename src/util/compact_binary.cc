/*
 * Writes and reads the compact record form on top of the fixed-width coding helpers. Every read on
 * the reader's side ends in take(), the one place that advances the input, and every failure goes
 * through fail(). Lengths and counts are read with u64() and checked against the remaining input
 * before use.
 */
#include "util/compact_binary.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "util/coding.h"
#include "util/text.h"

namespace zududor::util {

void CompactWriter::u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
void CompactWriter::u16(std::uint16_t v) { coding::put_fixed16(out_, v); }
void CompactWriter::u32(std::uint32_t v) { coding::put_fixed32(out_, v); }
void CompactWriter::u64(std::uint64_t v) { coding::put_fixed64(out_, v); }
void CompactWriter::f32(float v) { coding::put_fixed32(out_, std::bit_cast<std::uint32_t>(v)); }

void CompactWriter::bytes(std::string_view s) {
  u64(s.size());
  out_.append(s);
}

void CompactReader::fail(std::string message) {
  // `message` must not be empty, because ok() tests whether error_ is empty.
  if (ok()) error_ = std::move(message);
  // Dropping the input makes remaining() 0 after a failure.
  in_ = {};
}

std::string_view CompactReader::take(std::size_t n) {
  if (!ok()) return {};
  if (n > in_.size()) {
    fail("unexpected end of input");
    return {};
  }
  const std::string_view out = in_.substr(0, n);
  in_.remove_prefix(n);
  return out;
}

std::uint8_t CompactReader::u8() {
  const std::string_view b = take(1);
  // An empty view can only mean failure here, since the integer readers ask for at least one byte.
  return b.empty() ? 0 : static_cast<std::uint8_t>(b[0]);
}

std::uint16_t CompactReader::u16() {
  const std::string_view b = take(2);
  return b.empty() ? 0 : coding::decode_fixed16(b.data());
}

std::uint32_t CompactReader::u32() {
  const std::string_view b = take(4);
  return b.empty() ? 0 : coding::decode_fixed32(b.data());
}

std::uint64_t CompactReader::u64() {
  const std::string_view b = take(8);
  return b.empty() ? 0 : coding::decode_fixed64(b.data());
}

float CompactReader::f32() { return std::bit_cast<float>(u32()); }

std::string CompactReader::bytes() {
  const std::uint64_t n = u64();
  // Compared as 64 bits, before the cast to size_t. After a failed u64(), n is 0 and take()
  // returns an empty view, so the first error stands.
  if (n > in_.size()) {
    fail("unexpected end of input");
    return {};
  }
  return std::string(take(static_cast<std::size_t>(n)));
}

std::string CompactReader::text() {
  std::string s = bytes();
  if (ok() && !text::is_valid_utf8(s)) {
    fail("invalid utf-8 in string");
    return {};
  }
  return s;
}

std::uint64_t CompactReader::count(std::size_t min_element_size) {
  const std::uint64_t n = u64();
  // Dividing avoids the overflow that n * min_element_size could have. With 20 bytes left and
  // elements of at least 8, a count of 2 passes and 3 fails.
  if (n > in_.size() / min_element_size) {
    fail("unexpected end of input");
    return 0;
  }
  return n;
}

std::uint32_t CompactReader::variant(std::uint32_t variant_count) {
  const std::uint32_t index = u32();
  if (ok() && index >= variant_count) {
    fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, variant_count));
    return 0;
  }
  return index;
}

}  // namespace zududor::util
