// Result types shared by the in-memory vector indexes.
//
// The indexes report plain error texts ("vector dimension mismatch", ...) that their owners pass
// on unchanged, so their results carry a std::string rather than a DBError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>

namespace zududor::engine::vector {

template <class T>
using TextResult = std::expected<T, std::string>;
using TextStatus = std::expected<void, std::string>;

inline std::unexpected<std::string> text_error(std::string text) { return std::unexpected(std::move(text)); }

// One search hit: a vector id and its distance to the query (lower is nearer).
struct Neighbor {
  std::uint64_t id = 0;
  float distance = 0.0f;
  friend bool operator==(const Neighbor&, const Neighbor&) = default;
};

// The largest finite single-precision value: the starting "best" of every nearest search.
inline constexpr float kMaxDistance = std::numeric_limits<float>::max();

// a * b, or SIZE_MAX when the product does not fit: over-fetch sizes such as 4·k never wrap.
inline std::size_t saturating_mul(std::size_t a, std::size_t b) {
  std::size_t product;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::size_t>::max() : product;
}

}  // namespace zududor::engine::vector
