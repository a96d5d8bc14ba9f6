// HttpReply: what a management handler answers. Success is compact JSON or a bare status;
// every failure is a status with a plain-text body that holds only the message.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zududor::network::gateway_admin {

inline constexpr const char* kJsonType = "application/json";
inline constexpr const char* kTextType = "text/plain; charset=utf-8";

struct HttpReply {
  int status = 200;
  std::string body;
  std::string content_type;  // empty: no body
  std::vector<std::pair<std::string, std::string>> headers;  // more headers, such as Retry-After

  static HttpReply json(std::string text, int status = 200) { return {status, std::move(text), kJsonType, {}}; }
  static HttpReply error(int status, std::string message) { return {status, std::move(message), kTextType, {}}; }
  static HttpReply empty(int status) { return {status, {}, {}, {}}; }
};

// A refusal as a status and message; handlers return it as HttpReply::error.
struct HttpError {
  int status = 500;
  std::string message;
  HttpReply reply() const { return HttpReply::error(status, message); }
};

}  // namespace zududor::network::gateway_admin
