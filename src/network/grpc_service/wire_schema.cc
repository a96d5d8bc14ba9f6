/*
 * Turns protobuf descriptors into the MessageSchema tables the wire walker reads, and caches them
 * by descriptor. schema_for passes every request to one Registry, which looks the type up under a
 * shared lock and, on a miss, builds it and the types it reaches under an exclusive lock. Message
 * fields that lead to a singular float or double are marked before that lock is released. Nothing
 * here changes a schema afterwards, so callers read the returned reference without locking.
 */
#include "network/grpc_service/wire_schema.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <google/protobuf/message.h>

namespace zududor::network::grpc_service {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Strings, bytes and messages would fall through to kVarint here, so shape_of must deal with them
// first.
FieldShape scalar_shape(const FieldDescriptor& field) {
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_DOUBLE: return FieldShape::kFixed64;
    case FieldDescriptor::CPPTYPE_FLOAT: return FieldShape::kFixed32;
    default: break;
  }
  switch (field.type()) {
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64: return FieldShape::kFixed64;
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32: return FieldShape::kFixed32;
    default: return FieldShape::kVarint;
  }
}

FieldShape packed_shape(FieldShape scalar) {
  switch (scalar) {
    case FieldShape::kFixed64: return FieldShape::kPackedFixed64;
    case FieldShape::kFixed32: return FieldShape::kPackedFixed32;
    default: return FieldShape::kPackedVarint;
  }
}

// The bytes one value of a repeated varint field takes in memory.
std::uint8_t varint_value_bytes(const FieldDescriptor& field) {
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL:
      return 1;
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT64:
      return 8;
    // 32-bit integers and enums. The walker doubles this size per value: a packed run of 10 enums
    // counts as 2 * 10 * 4 = 80 bytes.
    default:
      return 4;
  }
}

FieldShape shape_of(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_STRING: return FieldShape::kString;
    case FieldDescriptor::TYPE_BYTES: return FieldShape::kBytes;
    case FieldDescriptor::TYPE_MESSAGE: return FieldShape::kMessage;
    default: break;
  }
  const FieldShape scalar = scalar_shape(field);
  // Repeated strings, bytes and messages have already returned with their singular shape. The
  // choice rests on is_repeated(), not on the packed option, because the walker accepts both
  // encodings.
  return field.is_repeated() ? packed_shape(scalar) : scalar;
}

class Registry {
 public:
  const MessageSchema& get(const Descriptor& type) {
    {
      std::shared_lock lock(mutex_);
      if (auto it = schemas_.find(&type); it != schemas_.end()) return *it->second;
    }
    // Another thread may have built the type between the two locks; build() looks again, and
    // `created` then stays empty.
    std::unique_lock lock(mutex_);
    std::vector<MessageSchema*> created;
    MessageSchema& schema = build(type, created);
    mark_zero_carriers(created);
    return schema;
  }

 private:
  // Creates the schema of `type` and of every type it reaches that has none yet.
  MessageSchema& build(const Descriptor& type, std::vector<MessageSchema*>& created) {
    if (auto it = schemas_.find(&type); it != schemas_.end()) return *it->second;
    auto owned = std::make_unique<MessageSchema>();
    MessageSchema& schema = *owned;
    // Registered before its fields are visited, so a type that contains itself finds this entry
    // instead of recursing forever. Such a lookup may return an unfinished schema, of which only
    // the address is used.
    schemas_.emplace(&type, std::move(owned));
    created.push_back(&schema);
    schema.descriptor = &type;
    schema.name = type.name();
    // A default instance holds nothing beyond its object.
    if (const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(&type)) {
      // Without a prototype the size stays 0, which the walker still counts as a 32-byte block.
      schema.object_bytes = prototype->SpaceUsedLong();
    }
    for (int i = 0; i < type.field_count(); ++i) {
      const FieldDescriptor& field = *type.field(i);
      // Groups cannot be declared in proto3; a group field is read as unknown and skipped.
      if (field.type() == FieldDescriptor::TYPE_GROUP) continue;
      FieldSchema entry{static_cast<std::uint32_t>(field.number()), shape_of(field), field.name()};
      if (entry.shape == FieldShape::kMessage) entry.message = &build(*field.message_type(), created);
      if (entry.shape == FieldShape::kPackedVarint) entry.value_bytes = varint_value_bytes(field);
      schema.fields.push_back(entry);
      const bool floating = field.cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE ||
                            field.cpp_type() == FieldDescriptor::CPPTYPE_FLOAT;
      // Fields with presence, such as oneof members, are left out, as are repeated ones.
      if (floating && !field.is_repeated() && !field.has_presence()) schema.zero_fields.push_back(&field);
    }
    // Descriptors list fields in declaration order, but find() needs ascending numbers.
    std::sort(schema.fields.begin(), schema.fields.end(),
              [](const FieldSchema& a, const FieldSchema& b) { return a.number < b.number; });
    return schema;
  }

  // A message field is a carrier when its type may hold -0.0 somewhere; repeat until stable,
  // which also settles types that refer to each other.
  static void mark_zero_carriers(const std::vector<MessageSchema*>& created) {
    // If A holds B and B holds C, which has a double, visiting A, B, C marks B's field in pass one
    // and A's in pass two; pass three changes nothing and ends the loop.
    bool changed = true;
    while (changed) {
      changed = false;
      for (MessageSchema* schema : created) {
        for (const FieldSchema& field : schema->fields) {
          if (field.shape != FieldShape::kMessage || !field.message->may_hold_negative_zero()) continue;
          const FieldDescriptor* descriptor = schema->descriptor->FindFieldByNumber(static_cast<int>(field.number));
          auto& carriers = schema->zero_carriers;
          // Without this check every pass would add the field again and the loop would never end.
          const bool known = std::any_of(carriers.begin(), carriers.end(),
                                         [&](const auto& carrier) { return carrier.field == descriptor; });
          if (!known) {
            carriers.push_back({descriptor, field.message});
            changed = true;
          }
        }
      }
    }
  }

  std::shared_mutex mutex_;
  // Schemas are held by pointer so that their addresses survive rehashing; nested fields and
  // callers keep them.
  std::unordered_map<const Descriptor*, std::unique_ptr<MessageSchema>> schemas_;
};

}  // namespace

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "?";
}

// With fields 1, 3 and 7, looking for 4 lands on 7 and gives nullptr, as does 9, which lands on
// the end.
const FieldSchema* MessageSchema::find(std::uint32_t number) const {
  auto it = std::lower_bound(fields.begin(), fields.end(), number,
                             [](const FieldSchema& f, std::uint32_t n) { return f.number < n; });
  return it != fields.end() && it->number == number ? &*it : nullptr;
}

const MessageSchema& schema_for(const Descriptor& type) {
  static Registry* registry = new Registry();  // never destroyed: schemas outlive static teardown
  return registry->get(type);
}

}  // namespace zududor::network::grpc_service
