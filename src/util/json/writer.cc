/*
 * Builds JSON text in one string from a sequence of calls. Whatever starts a key or a value passes
 * through separate(), which writes a comma if need_comma_ is set and then sets it. The begin calls
 * and key() clear the flag so that the next item follows directly, and the end calls leave it set
 * because a closed container counts as a written value.
 */
#include "util/json/writer.h"

#include <charconv>
#include <cmath>

#include "util/json/float_text.h"

namespace zududor::json {

namespace {

template <class T>
void append_integer(std::string& out, T n) {
  // The longest 64-bit texts, such as -9223372036854775808, take 20 characters, so to_chars cannot
  // run out of room and its error code needs no check.
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, result.ptr);
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Plain bytes only extend the pending run, which is copied in one piece at the next escape or
    // at the end. The unsigned cast keeps UTF-8 bytes from 0x80 up out of the control range.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s, run);
  out += '"';
}

Writer& Writer::begin_object() {
  separate();
  out_ += '{';
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_object() {
  out_ += '}';
  need_comma_ = true;
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_ += '[';
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_array() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  separate();
  append_string(out_, name);
  out_ += ':';
  need_comma_ = false;
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::value(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::value(std::string_view s) {
  separate();
  append_string(out_, s);
  return *this;
}

Writer& Writer::signed_value(std::int64_t n) {
  separate();
  append_integer(out_, n);
  return *this;
}

Writer& Writer::unsigned_value(std::uint64_t n) {
  separate();
  append_integer(out_, n);
  return *this;
}

Writer& Writer::value(double d) {
  // Tested before separate(), because null() calls it too and a second call would write a second
  // comma.
  if (!std::isfinite(d)) return null();
  separate();
  append_f64(out_, d);
  return *this;
}

Writer& Writer::value(float f) {
  if (!std::isfinite(f)) return null();
  separate();
  append_f32(out_, f);
  return *this;
}

Writer& Writer::byte_array(std::span<const std::uint8_t> bytes) {
  begin_array();
  for (std::uint8_t b : bytes) unsigned_value(b);
  return end_array();
}

}  // namespace zududor::json
