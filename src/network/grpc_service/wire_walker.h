// The wire walker: reads an encoded message against its schema, field by field, exactly as this
// system's decoders must accept or refuse it, without building the message.
//
// Rules it enforces (the ones peers rely on):
// - a key is a varint of at most 10 bytes, at most 2^32 - 1, with wire type 0..5 and a field
//   number other than 0; a varint's tenth byte may only be 0 or 1;
// - a defined field must arrive with its own wire type (repeated numbers also packed);
// - lengths must fit in what remains of the whole buffer; the fields of a nested message or
//   packed run must end exactly at its length ("delimited length exceeded" otherwise);
// - strings must be UTF-8;
// - unknown fields are skipped by wire type, groups up to their matching end key, with a depth
//   budget of 100 at the top level that every nested message and group level lowers by one.
// A failure carries the description and the (message, field) path that DecodeError prints.
//
// The walker also tells whether libprotobuf would read the same bytes to the same result. It
// would not when they hold unknown fields (which this system drops), or keys or lengths written
// with more than five varint bytes (which libprotobuf refuses); canonical_form() rewrites such
// input into the form libprotobuf reads.
//
// And it tells what the message will take in memory once libprotobuf has built it, from the
// heap blocks its parts need: the message object, one object per nested message and per string
// or bytes field with its contents, the arrays of repeated fields at up to twice their size (they
// grow by doubling). Small fields cost far more in memory than on the wire (an empty nested
// message is 2 bytes on the wire and some 80 in memory), so a server checks this figure, not
// the length of the bytes, against what it can hold.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "network/grpc_service/decode_error.h"
#include "network/grpc_service/wire_schema.h"

namespace zududor::network::grpc_service {

// The depth budget of a top-level message.
inline constexpr int kRecursionBudget = 100;

struct WalkVerdict {
  // True when libprotobuf parses the bytes as they are to the message they encode; false when
  // they must first go through canonical_form().
  bool parse_as_is;
  // The heap the decoded message will take, an upper estimate for glibc's allocator.
  std::size_t decoded_bytes;
};

// Checks that `bytes` encode one message of `schema`.
std::expected<WalkVerdict, DecodeError> walk_message(const MessageSchema& schema, std::string_view bytes);

// The same message with the unknown fields left out and every key and length in its shortest
// form; defined fields keep their order and their values' bytes. Precondition: walk_message
// accepted `bytes`.
std::string canonical_form(const MessageSchema& schema, std::string_view bytes);

}  // namespace zududor::network::grpc_service
