// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial value and final XOR
// 0xFFFFFFFF), the checksum zlib and gzip use. Computed by zlib.
#pragma once

#include <cstdint>
#include <string_view>

namespace zududor::crc32 {

// CRC of `data` appended to a message whose CRC is `crc` (0 for an empty message).
std::uint32_t extend(std::uint32_t crc, std::string_view data);

inline std::uint32_t value(std::string_view data) { return extend(0, data); }

}  // namespace zududor::crc32
