// What the codec knows of each message type, built once from the generated descriptors: how
// every defined field is read off the wire, the names that decode errors print, and which
// floating-point fields encoding must normalise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace zududor::network::grpc_service {

// The six wire types, numbered as on the wire, with the names that decode errors print.
enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};
std::string_view wire_type_name(WireType type);

// How a defined field is read off the wire.
enum class FieldShape : std::uint8_t {
  kVarint,         // uint64, uint32, int32, bool, enum, ...: wire type 0
  kFixed64,        // double and other 8-byte scalars: wire type 1
  kFixed32,        // float and other 4-byte scalars: wire type 5
  kBytes,          // wire type 2, any content
  kString,         // wire type 2, content must be UTF-8
  kMessage,        // singular or repeated message: wire type 2
  kPackedVarint,   // repeated varint scalar: a packed run (wire type 2) or one value (wire type 0)
  kPackedFixed64,  // repeated 8-byte scalar: a packed run or one value (wire type 1)
  kPackedFixed32,  // repeated 4-byte scalar: a packed run or one value (wire type 5)
};

struct MessageSchema;

struct FieldSchema {
  std::uint32_t number;
  FieldShape shape;
  std::string_view name;                    // as printed in decode errors
  const MessageSchema* message = nullptr;   // kMessage: the nested type
  std::uint8_t value_bytes = 0;             // kPackedVarint: the size of one value in memory
};

struct MessageSchema {
  const google::protobuf::Descriptor* descriptor;
  std::string_view name;                    // the bare message name, without the package
  std::vector<FieldSchema> fields;          // ascending field number
  std::size_t object_bytes = 0;             // the size of one message object, without what it points to

  // Singular float and double fields without explicit presence: the ones whose -0.0 encoding
  // must leave out like +0.0.
  std::vector<const google::protobuf::FieldDescriptor*> zero_fields;
  // Message fields whose type holds such a field, directly or further down, with that type.
  struct ZeroCarrier {
    const google::protobuf::FieldDescriptor* field;
    const MessageSchema* type;
  };
  std::vector<ZeroCarrier> zero_carriers;

  // The defined field with this number, or nullptr.
  const FieldSchema* find(std::uint32_t number) const;
  bool may_hold_negative_zero() const { return !zero_fields.empty() || !zero_carriers.empty(); }
};

// The schema of a message type, built on first use together with every type it reaches; it
// lives as long as the process. Safe to call from any thread.
const MessageSchema& schema_for(const google::protobuf::Descriptor& type);

}  // namespace zududor::network::grpc_service
