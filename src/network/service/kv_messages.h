// What the key-value handlers of both data-plane services share: the refusals they answer
// before doing anything, the status of an engine error, and the scan page as a message.
#pragma once

#include <optional>
#include <string_view>

#include <grpcpp/support/status.h>

#include "db/db_impl.h"
#include "engine/shard/reserved_keys.h"
#include "network/grpc_service/call_context.h"
#include "error/db_error.h"
#include "zududor.pb.h"

namespace zududor::network::service {

// INTERNAL with the error's display text ("Other: not leader, hint: ...").
grpc::Status internal_error(const DBError& error);
// The status of a refused or failed write: FAILED_PRECONDITION for a merge into a family that
// has no merge operator (the family cannot take merges; retrying does not help), else
// internal_error. Both carry the error's display text.
grpc::Status write_error(const DBError& error);

// Whether the request's headers carry the gateway's front-end grant (kReservedPrefixGrantHeader
// with the value kFrontEndReservedPrefix, service/kv_ops.h): the front ends' records under
// "_redis/" are then Reachable for this request, else Hidden. Any other value grants nothing.
engine::shard::FrontEndRecords front_end_access(const grpc_service::Metadata& headers);

// INVALID_ARGUMENT "key {} is under the reserved prefix \"{}\"" for a write of a key that the
// node refuses with `access` (engine::shard::node_key_refusal).
std::optional<grpc::Status> refuse_client_key(std::string_view key, engine::shard::FrontEndRecords access);

// refuse_client_key for a write of `value` (a value or a merge operand) under `key`, then the
// refusal of a key or value larger than a default client can read back: INVALID_ARGUMENT
// "key of {} bytes exceeds the limit of {} bytes" or "value of {} bytes exceeds ..."
// (kv_limits.h). The front ends' own records, under a reserved prefix, are not bounded.
std::optional<grpc::Status> refuse_client_value(std::string_view key, std::string_view value,
                                                engine::shard::FrontEndRecords access);

// The refusal of a whole batch, before anything is written: INVALID_ARGUMENT "unknown op {} in
// entry {}: expected 0 (put), 1 (delete) or 2 (merge)" for an operation code outside those
// three (the entry counted from 0), the refusal of a reserved key, or that of a put's or a
// merge's key or value by its size.
std::optional<grpc::Status> refuse_batch(const BatchWriteRequest& request, engine::shard::FrontEndRecords access);

// The page's entries in order; has_more exactly when next_cursor is not empty.
ScanResponse scan_response(db::ScanResult page);

}  // namespace zududor::network::service
