#include "util/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>

namespace zududor::crc32 {

std::uint32_t extend(std::uint32_t crc, std::string_view data) {
  // zlib takes a 32-bit length; feed larger inputs in pieces.
  uLong result = crc;
  while (!data.empty()) {
    const std::size_t n = std::min<std::size_t>(data.size(), std::size_t{1} << 30);
    result = ::crc32(result, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n));
    data.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(result);
}

}  // namespace zududor::crc32
