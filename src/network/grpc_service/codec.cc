/*
 * Turns bytes into messages in two steps, a walk that checks them and a libprotobuf parse, and
 * messages into bytes through libprotobuf's serialiser. Decoding passes the walker's verdict from
 * check_message to build_message, which uses it to choose between the original bytes and a
 * rewritten form. Encoding and measuring both go through serialisable first, so that they agree on
 * the length.
 */
#include "network/grpc_service/codec.h"

#include <cmath>
#include <memory>

#include <fmt/format.h>

namespace zududor::network::grpc_service {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// -0.0 == 0.0 holds, so only the sign bit tells them apart; a NaN fails the comparison, whatever
// its sign.
bool is_negative_zero(double value) { return value == 0.0 && std::signbit(value); }

double floating_value(const Message& message, const FieldDescriptor& field) {
  const auto* reflection = message.GetReflection();
  return field.cpp_type() == FieldDescriptor::CPPTYPE_FLOAT ? reflection->GetFloat(message, &field)
                                                           : reflection->GetDouble(message, &field);
}

// Searches depth first and stops at the first hit. The schema names the fields to test and the
// nested fields to descend into, so other fields are not visited.
bool holds_negative_zero(const Message& message, const MessageSchema& schema) {
  for (const FieldDescriptor* field : schema.zero_fields) {
    if (is_negative_zero(floating_value(message, *field))) return true;
  }
  const auto* reflection = message.GetReflection();
  for (const auto& [field, type] : schema.zero_carriers) {
    if (field->is_repeated()) {
      const int count = reflection->FieldSize(message, field);
      for (int i = 0; i < count; ++i) {
        if (holds_negative_zero(reflection->GetRepeatedMessage(message, field, i), *type)) return true;
      }
    } else if (reflection->HasField(message, field) && holds_negative_zero(reflection->GetMessage(message, field), *type)) {
      return true;
    }
  }
  return false;
}

// Changes the message in place, so serialisable passes its own copy. It follows the same fields as
// holds_negative_zero; the two must stay in step, or a zero that was found would survive.
void clear_negative_zeros(Message& message, const MessageSchema& schema) {
  const auto* reflection = message.GetReflection();
  for (const FieldDescriptor* field : schema.zero_fields) {
    if (!is_negative_zero(floating_value(message, *field))) continue;
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) reflection->SetFloat(&message, field, 0.0f);
    else reflection->SetDouble(&message, field, 0.0);
  }
  for (const auto& [field, type] : schema.zero_carriers) {
    if (field->is_repeated()) {
      const int count = reflection->FieldSize(message, field);
      for (int i = 0; i < count; ++i) clear_negative_zeros(*reflection->MutableRepeatedMessage(&message, field, i), *type);
    } else if (reflection->HasField(message, field)) {
      // Reached only for a nested message that is set: MutableMessage would create an absent one,
      // and the encoding would then gain an empty field.
      clear_negative_zeros(*reflection->MutableMessage(&message, field), *type);
    }
  }
}

// The message to hand to the serialiser: `message` itself, or a copy without -0.0 values.
const Message& serialisable(const Message& message, std::unique_ptr<Message>& copy) {
  const MessageSchema& schema = schema_for(*message.GetDescriptor());
  // The cheap test of the type comes first, then the scan of the values; only a message that
  // really holds a -0.0 pays for a copy.
  if (!schema.may_hold_negative_zero() || !holds_negative_zero(message, schema)) return message;
  // The caller owns the copy because the returned reference points into it; it must live until the
  // serialiser is done.
  copy.reset(message.New());
  copy->CopyFrom(message);
  clear_negative_zeros(*copy, schema);
  return *copy;
}

}  // namespace

std::expected<CheckedMessage, DecodeError> check_message(const MessageSchema& schema, std::string_view bytes) {
  // Checked before the walk, this bound also keeps the cast of the size to int in build_message
  // within range.
  if (bytes.size() > kMaxMessageBytes) {
    return std::unexpected(DecodeError(
        fmt::format("message of {} bytes exceeds the decoder's limit of {} bytes", bytes.size(), kMaxMessageBytes)));
  }
  auto verdict = walk_message(schema, bytes);
  if (!verdict) return std::unexpected(std::move(verdict).error());
  return CheckedMessage{bytes, &schema, *verdict};
}

std::expected<void, DecodeError> build_message(const CheckedMessage& checked, Message& message) {
  const std::string_view bytes = checked.bytes;
  const bool parsed = checked.verdict.parse_as_is ? message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))
                                                  : message.ParseFromString(canonical_form(*checked.schema, bytes));
  // The walker accepts only what libprotobuf reads; a refusal here is a fault of this codec.
  if (!parsed) return std::unexpected(DecodeError("message refused by the protobuf runtime"));
  return {};
}

namespace detail {

std::expected<void, DecodeError> decode_with(const MessageSchema& schema, std::string_view bytes, Message& message) {
  auto checked = check_message(schema, bytes);
  if (!checked) return std::unexpected(std::move(checked).error());
  return build_message(*checked, message);
}

}  // namespace detail

std::expected<void, DecodeError> decode_into(std::string_view bytes, Message& message) {
  return detail::decode_with(schema_for(*message.GetDescriptor()), bytes, message);
}

std::size_t encoded_length(const Message& message) {
  // Measured on the same form that encode writes: a -0.0 in a float field numbered 1 would
  // otherwise add 5 bytes, one of key and four of value.
  std::unique_ptr<Message> copy;
  return serialisable(message, copy).ByteSizeLong();
}

std::expected<std::string, std::string> encode(const Message& message) {
  std::unique_ptr<Message> copy;
  const Message& source = serialisable(message, copy);
  // This call also caches the nested sizes that SerializeWithCachedSizesToArray reads below, so
  // source must not change between the two.
  const std::size_t length = source.ByteSizeLong();
  if (length > kMaxMessageBytes) {
    return std::unexpected(
        fmt::format("message of {} bytes exceeds the encoder's limit of {} bytes", length, kMaxMessageBytes));
  }
  // The serialiser writes through a bare pointer without a bound, so the string must already have
  // the full length.
  std::string bytes(length, '\0');
  source.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(bytes.data()));
  return bytes;
}

}  // namespace zududor::network::grpc_service
