// Test helpers: wire bytes written as hex, and messages of package zududor looked up by name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <google/protobuf/message.h>

#include "zududor.pb.h"

namespace zududor::network::grpc_service::testing {

// "08 05 10 02" -> the four bytes; spaces are ignored.
inline std::string bytes_from_hex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (const char c : hex) {
    if (c == ' ') continue;
    const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<char>(high * 16 + digit));
      high = -1;
    }
  }
  return out;
}

// The bytes as lower-case hex pairs separated by spaces.
inline std::string hex_of(std::string_view bytes) {
  std::string out;
  for (const unsigned char c : bytes) out += fmt::format("{}{:02x}", out.empty() ? "" : " ", c);
  return out;
}

inline const google::protobuf::FileDescriptor& proto_file() { return *GetRequest::descriptor()->file(); }

// A new, empty message of the named type of package zududor.
inline std::unique_ptr<google::protobuf::Message> new_message(std::string_view name) {
  const auto* type = proto_file().FindMessageTypeByName(std::string(name));
  if (type == nullptr) return nullptr;
  return std::unique_ptr<google::protobuf::Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
}

}  // namespace zududor::network::grpc_service::testing
