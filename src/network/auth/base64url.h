// base64url without padding (the URL-safe alphabet: A-Z a-z 0-9 - _), as JSON Web Tokens
// write their three parts.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace zududor::network::auth {

std::string base64url_encode(std::string_view bytes);

// The decoded bytes, or why the text is not base64url without padding: "Invalid byte {}, offset
// {}." (a byte outside the alphabet, "=" included), "Invalid input length." (a length of 4n + 1)
// or "Invalid last symbol {}, offset {}." (a last symbol whose unused low bits are not zero, so
// that every byte string has exactly one encoding).
std::expected<std::string, std::string> base64url_decode(std::string_view text);

}  // namespace zududor::network::auth
