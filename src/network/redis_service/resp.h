// RESP reply encoders of the Redis endpoint. Each returns one complete RESP2 value.
//
// Error texts often carry client text (a command or option name, a protocol line) or a
// cluster message: resp_error and resp_error_with drop every control byte (CR and LF
// included) from the text, so no text can end the reply early and smuggle in another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zududor::network::redis_service {

inline constexpr std::string_view kNullBulk = "$-1\r\n";
inline constexpr std::string_view kOk = "+OK\r\n";
inline constexpr std::string_view kPong = "+PONG\r\n";
inline constexpr std::string_view kEmptyArray = "*0\r\n";

// "+" s "\r\n"; `s` is one of the endpoint's own fixed texts.
std::string resp_simple(std::string_view s);
// "-ERR " s "\r\n", with the control bytes of `s` dropped.
std::string resp_error(std::string_view s);
// "-" code " " s "\r\n" for the errors whose code is not ERR (NOAUTH, WRONGPASS), with the
// control bytes of `s` dropped.
std::string resp_error_with(std::string_view code, std::string_view s);
std::string resp_integer(std::int64_t n);
std::string resp_bulk(std::string_view b);
// "*" count "\r\n" and the replies, already encoded, in order.
std::string resp_array(std::span<const std::string> replies);
// "*" count "\r\n": the start of an array whose `count` replies the caller appends.
std::string resp_array_header(std::size_t count);
std::string resp_wrongtype();

// `s` without its control bytes (0x00 to 0x1F and 0x7F).
std::string strip_control_bytes(std::string_view s);

}  // namespace zududor::network::redis_service
