/*
 * Translates between the key-value messages and the engine's types. The refusals build on one
 * another: the batch check calls the value check, which calls the key check, and each stops at the
 * first fault. The access level they take is the one read from the request's headers.
 */
#include "network/service/kv_messages.h"

#include <fmt/format.h>

#include "engine/shard/reserved_keys.h"
#include "network/service/kv_limits.h"
#include "network/service/kv_ops.h"

namespace zududor::network::service {

grpc::Status internal_error(const DBError& error) { return grpc::Status(grpc::StatusCode::INTERNAL, error.to_string()); }

grpc::Status write_error(const DBError& error) {
  if (error.kind() == DBError::Kind::NoMergeOperator) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, error.to_string());
  }
  return internal_error(error);
}

engine::shard::FrontEndRecords front_end_access(const grpc_service::Metadata& headers) {
  const auto grant = headers.find(std::string(kReservedPrefixGrantHeader));
  return grant != headers.end() && grant->second == kFrontEndReservedPrefix ? engine::shard::FrontEndRecords::Reachable
                                                                            : engine::shard::FrontEndRecords::Hidden;
}

std::optional<grpc::Status> refuse_client_key(std::string_view key, engine::shard::FrontEndRecords access) {
  if (auto refusal = engine::shard::node_key_refusal(key, access)) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(*refusal));
  }
  return std::nullopt;
}

std::optional<grpc::Status> refuse_client_value(std::string_view key, std::string_view value,
                                                engine::shard::FrontEndRecords access) {
  if (auto refused = refuse_client_key(key, access)) return refused;
  // Only a key accepted by the check above gets here, so a reserved key at this point is one that
  // `access` permits. Testing this first would let other reserved keys skip their refusal.
  if (engine::shard::is_reserved_key(key)) return std::nullopt;
  auto refusal = size_refusal(key, value);
  if (!refusal) return std::nullopt;
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(*refusal));
}

std::optional<grpc::Status> refuse_batch(const BatchWriteRequest& request, engine::shard::FrontEndRecords access) {
  for (int i = 0; i < request.entries_size(); ++i) {
    const WriteEntry& entry = request.entries(i);
    if (entry.op() < 0 || entry.op() > 2) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          fmt::format("unknown op {} in entry {}: expected 0 (put), 1 (delete) or 2 (merge)",
                                      entry.op(), i));
    }
    // A delete is checked by its key's prefix alone and not by size, so an oversized key stored
    // before the limits can still be removed.
    auto refused = entry.op() == 1 ? refuse_client_key(entry.key(), access)
                                   : refuse_client_value(entry.key(), entry.value(), access);
    if (refused) return refused;
  }
  return std::nullopt;
}

ScanResponse scan_response(db::ScanResult page) {
  ScanResponse response;
  for (auto& [key, value] : page.entries) {
    ScanEntry* entry = response.add_entries();
    entry->set_key(std::move(key));
    entry->set_value(std::move(value));
  }
  // Must come before the cursor is moved out on the next line, after which its content is
  // unspecified.
  response.set_has_more(!page.next_cursor.empty());
  response.set_next_cursor(std::move(page.next_cursor));
  return response;
}

}  // namespace zududor::network::service
