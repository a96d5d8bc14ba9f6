// CRC-32C (Castagnoli): the standard algorithm with initial and final inversion.
// Uses the SSE4.2 crc32 instruction when the CPU has it, a table otherwise; both give
// identical results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zududor::crc32c {

// CRC of data appended to a message whose CRC is `crc` (0 for an empty message).
std::uint32_t extend(std::uint32_t crc, const void* data, std::size_t n);

inline std::uint32_t value(const void* data, std::size_t n) { return extend(0, data, n); }
inline std::uint32_t value(std::string_view s) { return value(s.data(), s.size()); }
inline std::uint32_t value(std::span<const std::uint8_t> s) { return value(s.data(), s.size()); }

// The two implementations, exposed so tests can check that they agree.
std::uint32_t extend_table(std::uint32_t crc, const void* data, std::size_t n);
std::uint32_t extend_hardware(std::uint32_t crc, const void* data, std::size_t n);
bool hardware_available();

}  // namespace zududor::crc32c
