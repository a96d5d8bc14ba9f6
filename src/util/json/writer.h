// Writer: compact JSON text, as serde_json writes it.
//
// No whitespace anywhere; members and elements appear in the order they are written; the
// writer inserts the commas itself. Strings escape only '"', '\\' and the control characters
// below 0x20 (\b \t \n \f \r, the others as \u00xx with lower-case hex); every other byte is
// copied as is, so strings must be UTF-8. Integers are plain decimal, floats the shortest
// text that reads back to the same value (float_text.h) and null when not finite.
//
//   Writer w;
//   w.begin_object().key("id").value(std::uint64_t{7}).key("label").value("x").end_object();
//   std::string text = std::move(w).take();   // {"id":7,"label":"x"}
//
// The caller keeps the structure well formed: a key before every member value, every
// container closed. Byte strings are written as arrays of numbers with byte_array().
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zududor::json {

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::size_t capacity) { out_.reserve(capacity); }

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The key of the next member.
  Writer& key(std::string_view name);

  Writer& null();
  Writer& value(bool b);
  Writer& value(std::string_view s);
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Writer& value(T n) {
    if constexpr (std::is_signed_v<T>) {
      return signed_value(n);
    } else {
      return unsigned_value(n);
    }
  }
  Writer& value(double d);
  Writer& value(float f);
  // An array of the bytes as numbers 0-255: [97,98].
  Writer& byte_array(std::span<const std::uint8_t> bytes);
  Writer& byte_array(std::string_view bytes) {
    return byte_array({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }

  // The text written so far.
  const std::string& text() const { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  Writer& signed_value(std::int64_t n);
  Writer& unsigned_value(std::uint64_t n);
  // Writes the comma that separates this value from the previous one, if any.
  void separate() {
    if (need_comma_) out_ += ',';
    need_comma_ = true;
  }

  std::string out_;
  bool need_comma_ = false;
};

// Appends s as a JSON string (quotes included) with the writer's escapes.
void append_string(std::string& out, std::string_view s);

}  // namespace zududor::json
