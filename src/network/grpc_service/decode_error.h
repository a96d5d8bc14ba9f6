// DecodeError: why a received message could not be read, in the text that peers see.
//
// An error is a description ("buffer underflow", "invalid varint", ...) and a location path of
// (message, field) pairs, added innermost first while the failure travels outward from the
// field where it happened. Its text is
//   "failed to decode Protobuf message: " + "{message}.{field}: " per pair + description,
// and it is what a server or client puts into the INTERNAL status of a call whose message does
// not decode.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zududor::network::grpc_service {

class DecodeError {
 public:
  explicit DecodeError(std::string description) : description_(std::move(description)) {}

  // Appends the pair of the enclosing field; call it while unwinding, innermost first.
  void push(std::string_view message, std::string_view field) {
    path_.emplace_back(std::string(message), std::string(field));
  }

  const std::string& description() const { return description_; }
  const std::vector<std::pair<std::string, std::string>>& path() const { return path_; }

  std::string to_string() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;

 private:
  std::string description_;
  std::vector<std::pair<std::string, std::string>> path_;
};

}  // namespace zududor::network::grpc_service
