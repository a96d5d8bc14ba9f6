#include "util/json/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace zududor::json {

namespace {

// The layout limits of ryu's format32 / format64, in terms of kk = decimal exponent of the
// leading digit + 1: plain notation for -low < kk <= high.
struct Layout {
  int high;
  int low;
};
constexpr Layout kF64Layout{16, 5};
constexpr Layout kF32Layout{13, 6};

template <class F>
void append_shortest(std::string& out, F value, Layout layout) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx.
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;    // exponent of the last digit

  if (0 <= k && kk <= layout.high) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= layout.high) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (-layout.low < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

}  // namespace

void append_f64(std::string& out, double value) { append_shortest(out, value, kF64Layout); }
void append_f32(std::string& out, float value) { append_shortest(out, value, kF32Layout); }

}  // namespace zududor::json
