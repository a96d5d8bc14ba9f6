// Decodes arbitrary bytes as any message type of package zududor (the first input byte picks
// the type) and checks the codec's own consistency:
// - the walker and the decoder agree on accepting or refusing the bytes, and a refusal is a
//   decode error of this codec, never a refusal by libprotobuf of something the walker passed;
// - bytes the walker declares readable as they are give libprotobuf's own parse the same
//   message that decode() builds;
// - a decoded message encodes to bytes that decode and encode again to the same bytes.
// Any disagreement aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "network/grpc_service/codec.h"
#include "network/grpc_service/wire_walker.h"
#include "zududor.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::Message;
namespace codec = zududor::network::grpc_service;

const std::vector<const Descriptor*>& message_types() {
  static const std::vector<const Descriptor*> types = [] {
    std::vector<const Descriptor*> all;
    const auto& file = *zududor::GetRequest::descriptor()->file();
    for (int i = 0; i < file.message_type_count(); ++i) all.push_back(file.message_type(i));
    return all;
  }();
  return types;
}

std::unique_ptr<Message> new_message(const Descriptor& type) {
  return std::unique_ptr<Message>(google::protobuf::MessageFactory::generated_factory()->GetPrototype(&type)->New());
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Descriptor& type = *message_types()[data[0] % message_types().size()];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto verdict = codec::walk_message(codec::schema_for(type), bytes);
  auto message = new_message(type);
  const auto decoded = codec::decode_into(bytes, *message);
  check(verdict.has_value() == decoded.has_value());
  if (!decoded) {
    check(decoded.error().description() != "message refused by the protobuf runtime");
    return 0;
  }

  const auto encoded = codec::encode(*message);
  check(encoded.has_value() && encoded->size() == codec::encoded_length(*message));
  if (verdict->parse_as_is) {
    auto direct = new_message(type);
    check(direct->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    check(codec::encode(*direct) == encoded);
  }
  auto again = new_message(type);
  check(codec::decode_into(*encoded, *again).has_value());
  check(codec::encode(*again) == encoded);
  return 0;
}
