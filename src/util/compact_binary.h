// The compact binary record form: fixed-width little-endian integers, a u64 length before
// every string, byte string, list and map, a u32 variant index for every enumeration, and
// records as their fields one after another with nothing between them. The catalogue's
// snapshot payload and the records inside it use this form.
//
// CompactWriter appends to a byte buffer and cannot fail. CompactReader reads from a byte
// view and keeps the first failure: once a read fails, every later read returns a zero value
// without advancing, so a decoder reads all its fields and checks ok() once at the end.
//
//   std::string buf;
//   CompactWriter w(buf);
//   w.u64(id);
//   w.text(name);
//
//   CompactReader r(buf);
//   const std::uint64_t id = r.u64();
//   std::string name = r.text();
//   if (!r.ok()) return r.error();
//
// Decoding never trusts a length: a string or list longer than what remains fails before
// anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zududor::util {

class CompactWriter {
 public:
  explicit CompactWriter(std::string& out) : out_(out) {}

  void u8(std::uint8_t v);
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void f32(float v);
  // A text or byte string: its u64 byte count, then the bytes.
  void bytes(std::string_view s);
  void text(std::string_view s) { bytes(s); }
  // The u64 element count that opens a list or a map.
  void count(std::size_t n) { u64(n); }
  // An enumeration's index, as a u32.
  void variant(std::uint32_t index) { u32(index); }

 private:
  std::string& out_;
};

class CompactReader {
 public:
  explicit CompactReader(std::string_view in) : in_(in) {}

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  float f32();
  // A byte string.
  std::string bytes();
  // A string that must be valid UTF-8.
  std::string text();
  // The element count of a list or map whose elements take at least `min_element_size`
  // (> 0) bytes each; a count that cannot fit in the remaining input fails.
  std::uint64_t count(std::size_t min_element_size);
  // An enumeration's index; `variant_count` or more fails with "invalid value: integer `5`,
  // expected variant index 0 <= i < 5".
  std::uint32_t variant(std::uint32_t variant_count);

  bool ok() const { return error_.empty(); }
  // The first failure's message; empty while ok().
  const std::string& error() const { return error_; }
  std::size_t remaining() const { return in_.size(); }

  // Records a failure of the caller's own (the first one wins).
  void fail(std::string message);

 private:
  // The next n bytes, or an empty view after failing "unexpected end of input".
  std::string_view take(std::size_t n);

  std::string_view in_;
  std::string error_;
};

}  // namespace zududor::util
