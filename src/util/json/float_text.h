// Float texts as serde_json writes them: the shortest decimal that reads back to the same
// value, laid out as the ryu crate lays it out.
//
//   f64: plain notation while the decimal exponent of the leading digit is in [-5, 15]
//        (1.0, 0.1, 123.45, 0.00001, 1000000000000000.0), otherwise 1e16, 1.5e-7, 1e-6;
//   f32: the same with [-6, 12] (0.000001, 1000000000000.0, 1e13, 1e-7).
// Integral values in plain notation keep ".0"; zero is "0.0" or "-0.0"; exponents carry a
// sign only when negative.
#pragma once

#include <string>

namespace zududor::json {

// Appends the text of a finite value. Non-finite values get "NaN", "inf" or "-inf" (the
// JSON writer writes null for them instead).
void append_f64(std::string& out, double value);
void append_f32(std::string& out, float value);

inline std::string f64_text(double value) {
  std::string s;
  append_f64(s, value);
  return s;
}
inline std::string f32_text(float value) {
  std::string s;
  append_f32(s, value);
  return s;
}

}  // namespace zududor::json
