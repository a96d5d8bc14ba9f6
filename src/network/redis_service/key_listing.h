// Hexadecimal text of SCAN cursors: the client's cursor is the cluster scan's own cursor
// written as lower-case hexadecimal, "0" standing for the start.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zududor::network::redis_service {

std::string encode_hex(std::string_view bytes);
// The bytes of an even-length run of hexadecimal digit pairs (either case), or nothing.
std::optional<std::string> decode_hex(std::string_view text);

}  // namespace zududor::network::redis_service
