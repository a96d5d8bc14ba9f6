/*
 * Turns protobuf messages into gRPC byte buffers and back, reporting each failure as a gRPC
 * status. On the way out, the length is checked against the limit, then the message is encoded and
 * its bytes are handed to a buffer. On the way in, the buffer is viewed as one contiguous run of
 * bytes, checked against the message's schema, charged to an optional budget and only then built.
 * The decode_message overloads are the same path without a budget, and check_received stops after
 * the check.
 */
#include "network/grpc_service/message_frames.h"

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <grpcpp/support/slice.h>

#include "network/grpc_service/codec.h"
#include "network/grpc_service/rpc_common.h"

namespace zududor::network::grpc_service {

std::expected<std::string, grpc::Status> encode_message_bytes(const google::protobuf::Message& message,
                                                              std::uint64_t limit) {
  // Measured before encoding, so a message over the limit is refused without producing its bytes.
  const std::size_t length = encoded_length(message);
  if (length > limit) return std::unexpected(encoded_too_large(length, limit));
  auto bytes = encode(message);
  if (!bytes) return std::unexpected(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, bytes.error()));
  return std::move(*bytes);
}

std::expected<grpc::ByteBuffer, grpc::Status> encode_message(const google::protobuf::Message& message,
                                                             std::uint64_t limit) {
  auto bytes = encode_message_bytes(message, limit);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return buffer_of(std::move(*bytes));
}

grpc::ByteBuffer buffer_of(std::string bytes) {
  // The string moves to the heap because the slice points into it: its bytes must keep their
  // address until gRPC drops the last reference and runs the deleter. A local string would die on
  // return.
  auto* owned = new std::string(std::move(bytes));
  grpc::Slice slice(owned->data(), owned->size(), [](void* p) { delete static_cast<std::string*>(p); }, owned);
  return grpc::ByteBuffer(&slice, 1);
}

namespace {

// Runs `read` on the bytes of `buffer`: one slice in place; a message that arrived in pieces is
// joined first.
template <class Read>
auto with_bytes(const grpc::ByteBuffer& buffer, Read read) -> decltype(read(std::string_view())) {
  // Owns or shares the bytes that `read` sees, so nothing `read` returns may keep a view of them.
  // `read` must return a std::expected with a grpc::Status error, since the failure below is
  // returned through the same type.
  grpc::Slice slice;
  if (!buffer.TrySingleSlice(&slice).ok() && !buffer.DumpToSingleSlice(&slice).ok()) {
    return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "unreadable message buffer"));
  }
  return read(std::string_view(reinterpret_cast<const char*>(slice.begin()), slice.size()));
}

grpc::Status undecodable(const DecodeError& error) { return {grpc::StatusCode::INTERNAL, error.to_string()}; }

grpc::Status over_budget(std::size_t wire_bytes, std::uint64_t decoded_bytes, const DecodeBudget& budget) {
  // Separates a request that can never fit from one that may fit later. With a capacity of 100 and
  // 60 in use, a request of 120 gets the first text and one of 50 the second.
  if (decoded_bytes > budget.capacity()) {
    return {grpc::StatusCode::RESOURCE_EXHAUSTED,
            fmt::format("a request of {} bytes takes {} bytes of memory once decoded, more than this server's budget "
                        "of {} bytes for decoded requests",
                        wire_bytes, decoded_bytes, budget.capacity())};
  }
  return {grpc::StatusCode::RESOURCE_EXHAUSTED,
          fmt::format("this server holds {} of its {} bytes for decoded requests; a request of {} bytes would take {} "
                      "more: try again later",
                      budget.in_use(), budget.capacity(), wire_bytes, decoded_bytes)};
}

}  // namespace

grpc::Status decode_message(const grpc::ByteBuffer& buffer, google::protobuf::Message& message) {
  // A null budget skips the charge, so the value dropped here holds no room.
  auto decoded = decode_request(buffer, message, nullptr);
  return decoded ? grpc::Status::OK : decoded.error();
}

grpc::Status decode_message(std::string_view bytes, google::protobuf::Message& message) {
  auto decoded = decode_request(bytes, message, nullptr);
  return decoded ? grpc::Status::OK : decoded.error();
}

std::expected<DecodeBudget::Charge, grpc::Status> decode_request(const grpc::ByteBuffer& buffer,
                                                                 google::protobuf::Message& message,
                                                                 DecodeBudget* budget) {
  return with_bytes(buffer, [&](std::string_view bytes) { return decode_request(bytes, message, budget); });
}

std::expected<DecodeBudget::Charge, grpc::Status> decode_request(std::string_view bytes,
                                                                 google::protobuf::Message& message,
                                                                 DecodeBudget* budget) {
  // The check runs first because it yields the decoded size without building anything; the budget
  // can then refuse a request before memory is spent on it.
  auto checked = check_message(schema_for(*message.GetDescriptor()), bytes);
  if (!checked) return std::unexpected(undecodable(checked.error()));
  DecodeBudget::Charge charge;
  if (budget != nullptr) {
    auto taken = budget->take(checked->verdict.decoded_bytes);
    if (!taken) return std::unexpected(over_budget(bytes.size(), checked->verdict.decoded_bytes, *budget));
    charge = std::move(*taken);
  }
  // Building can still fail after a successful check. The charge is then destroyed with this call
  // instead of reaching the caller.
  if (auto built = build_message(*checked, message); !built) return std::unexpected(undecodable(built.error()));
  return charge;
}

// Only the outcome of the walk is kept; its result is dropped, and no message object is needed.
grpc::Status check_received(const grpc::ByteBuffer& buffer, const google::protobuf::Descriptor& type) {
  auto checked = with_bytes(buffer, [&](std::string_view bytes) -> std::expected<void, grpc::Status> {
    auto walked = check_message(schema_for(type), bytes);
    if (!walked) return std::unexpected(undecodable(walked.error()));
    return {};
  });
  return checked ? grpc::Status::OK : checked.error();
}

}  // namespace zududor::network::grpc_service
