/*
 * Makes the statuses for oversized messages and for shutdown, and reads statuses back, either to
 * decide whether a failed call may go elsewhere or to print it. Making and reading meet in the
 * shutdown text, which both sides take from one constant.
 */
#include "network/grpc_service/rpc_common.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "util/text.h"

namespace zududor::network::grpc_service {

namespace {

// never_sent compares this whole text, so a client built with other wording would take a shutdown
// refusal for a call that may have run.
constexpr std::string_view kServiceShuttingDown = "the service is shutting down";

}  // namespace

grpc::Status decoded_too_large(std::uint64_t found, std::uint64_t limit) {
  return {grpc::StatusCode::OUT_OF_RANGE,
          fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes", found, limit)};
}

grpc::Status encoded_too_large(std::uint64_t found, std::uint64_t limit) {
  return {grpc::StatusCode::OUT_OF_RANGE,
          fmt::format("Error, encoded message length too large: found {} bytes, the limit is: {} bytes", found, limit)};
}

grpc::Status service_shutting_down() { return {grpc::StatusCode::UNAVAILABLE, std::string(kServiceShuttingDown)}; }

bool never_sent(const grpc::Status& status) {
  const std::string& text = status.error_message();
  // Unrecognised text yields false, which keeps a call that may have run from being sent twice.
  if (status.error_code() == grpc::StatusCode::UNKNOWN) return text.starts_with("Service was not ready");
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return false;
  return text.find("failed to connect") != std::string::npos || text.find("Connection refused") != std::string::npos ||
         text == kServiceShuttingDown;
}

std::string status_text(const grpc::Status& status) {
  // Indexed by numeric code, so the order must stay: 14 gives "Unavailable", while 17 falls
  // outside and prints "Code(17)".
  static constexpr std::array<std::string_view, 17> kNames = {
      "Ok",           "Cancelled",         "Unknown",          "InvalidArgument",  "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",        "OutOfRange",
      "Unimplemented", "Internal",         "Unavailable",      "DataLoss",         "Unauthenticated"};
  const auto code = static_cast<std::size_t>(status.error_code());
  const std::string name = code < kNames.size() ? std::string(kNames[code]) : fmt::format("Code({})", code);
  return fmt::format("status: {}, message: {}", name, text::debug_str(status.error_message()));
}

}  // namespace zududor::network::grpc_service
